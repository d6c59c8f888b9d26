"""split of a dask array on a distributed cluster, band by band, with the bits of split on the same numpy array.

The image is cut into bands of rows (the array's row chunks, each at least BAND_HALO rows high). The solver's
state of a band and channel (ubar, py, px of its own rows) lives in the cluster as a future. A pass of at most
PASS_ITERATIONS iterations advances each band in a window of its own rows and BAND_HALO rows of each neighbour:
an iteration at a row reads its two neighbour rows only, so the window loses at most one valid row per
iteration at each inner edge and the band's rows (and the row below it) come out as the whole plane's would.
After a pass that the energy test looks at, each band's energy terms are summed in band order by a chain of
tasks, each continuing the running sum it is handed: the single-precision sum of the whole plane in index
order. The client reads that sum (one round trip per tested pass) and the channel's PassSchedule decides
whether the run goes on; meanwhile the pass after it already runs, as if it does. The channels run side by side.

That "fast" mode holds some 75 bytes per pixel and channel in the cluster at its peak (the workers of a 2048x2048
RGB split grew by 221 to 232 B/px, allocator slack included): the input as float32 windows, up to three states of
each band (the confirmed one and two passes in flight), and the energy terms inside the tested states. The "lean"
mode runs the same passes, with the same bits, in a fraction of that: the channels one after the other, each
channel's state released once its cartoon and texture bands are made (kept as float32 bands, or the stored samples
only); no pass in flight beyond the one being computed, so a band's previous state goes as soon as the pass and its
neighbours' halos have read it; the energy terms a future of their own, gone once the chain task has added them;
and the input kept as its own samples (uint8, uint16: 1 to 2 bytes per pixel), turned into the float32 window on
the 0..255 scale inside each task by the same function as the fast mode (the same image: 51 to 53 B/px, 10 to 30%
slower). It pays one round trip per tested pass and channel, with the cluster idle meanwhile. The lean mode is
chosen when the fast mode's estimate (FAST_BYTES_PER_SAMPLE per pixel and channel) exceeds LEAN_SHARE of the
workers' total memory limit (a worker with no limit: the fast mode), or forced with BandedSplit(..., memory="lean")
(or "fast"), as tvsplit-large may; the mode chosen is logged (logger tvsplit._dask_split, INFO). A lean split
spills well: its futures are a band's state, terms or samples each, and only the current channel's few are read in
each pass.

Every task returns new arrays and changes none of its inputs, so that Dask can compute a lost band again."""
from __future__ import annotations

import logging
import math
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _checks, _core

# The state of a band and channel on the 0..255 scale: ubar, py, px, each (rows, columns) float32; after a tested
# pass also the band's energy terms.
State = Tuple[NDArray[np.float32], ...]

MEMORY_MODES = ("fast", "lean")
FAST_BYTES_PER_SAMPLE = 75  # the fast mode's peak in the workers' memory, bytes per pixel and channel
LEAN_SHARE = 0.5  # the lean mode is chosen when the fast mode's estimate exceeds this share of the workers' memory

logger = logging.getLogger(__name__)


def split(
    image: Any,
    lam: float,
    *,
    data_range: Optional[float],
    iterations: int,
    threads: Optional[int],
    return_iterations: bool,
    dtype: Any,
    memory: Optional[str] = None,
) -> Any:
    """tvsplit.split of a dask array: its arguments checked as for a numpy array, then the banded solve."""
    if any(math.isnan(side) for side in image.shape):
        raise ValueError(
            f"image has rows or columns of unknown size: shape {image.shape} (image.compute_chunk_sizes() "
            f"finds them)"
        )
    array = _checks.checked_image(image)
    lam = _checks.float32_parameter(lam, "lam", minimum=0.0)
    iterations = _checks.whole_count(iterations, "iterations", 0)
    _checks.thread_count(threads)
    stored = _checks.stored_dtype(dtype)
    client = _current_client()
    if array.ndim == 3:
        # alpha is never split: neither looked at nor mapped
        array = array[:, :, : _core.processed_channels(array.shape[2])]
    sample_range = _checks.sample_range(array, data_range, "split", stacklevel=4)
    cartoon, texture, ran = BandedSplit(client, array, sample_range, lam, memory).run(iterations, stored)
    if return_iterations:
        return cartoon, texture, ran
    return cartoon, texture


def _current_client() -> Any:
    try:
        import distributed
    except ImportError as error:
        raise ImportError(
            "tvsplit.split of a dask array runs on a distributed cluster: it needs the package distributed "
            "(python3-distributed on Debian)"
        ) from error
    try:
        return distributed.get_client()
    except ValueError:
        raise RuntimeError(
            "tvsplit.split of a dask array runs on the current distributed client, and there is none: make one "
            "first, e.g. distributed.Client(distributed.LocalCluster()) or distributed.Client(address)"
        ) from None


def band_rows(chunks: Sequence[int], least: int) -> Tuple[int, ...]:
    """Row chunks as bands of at least `least` rows: a chunk that is too short joins the chunks after it until
    they make a band, and a short remainder joins the last band (one band for an image shorter than that)."""
    bands: List[int] = []
    pending = 0
    for rows in chunks:
        pending += rows
        if pending >= least:
            bands.append(pending)
            pending = 0
    if pending:
        if bands:
            bands[-1] += pending
        else:
            bands.append(pending)
    return tuple(bands)


def total_memory_limit(client: Any) -> Optional[int]:
    """The sum of the workers' memory limits in bytes; None when a worker has none (or there is no worker)."""
    limits = [worker.get("memory_limit") for worker in client.scheduler_info()["workers"].values()]
    if not limits or not all(limits):
        return None
    return int(sum(limits))


class BandedSplit:
    """The solve of one image's bands and channels on a client's cluster; memory "fast" (channels side by side,
    passes ahead), "lean" (channels one by one, the least held) or None (lean when the fast mode would not fit
    in LEAN_SHARE of the workers' memory)."""

    def __init__(
        self, client: Any, array: Any, sample_range: float, lam: float, memory: Optional[str] = None
    ) -> None:
        self.client = client
        self.lam = lam
        self.sample_range = sample_range
        self.row_chunks = tuple(array.chunks[0])
        self.rows = band_rows(self.row_chunks, _core.BAND_HALO)
        self.columns = int(array.shape[1])
        self.channels = 1 if array.ndim == 2 else int(array.shape[2])
        self.run_id = uuid.uuid4().hex[:12]
        self.memory = self.memory_mode(memory)
        # The lean mode keeps the input's own samples where they are no wider than float32, and each task puts
        # them on the 0..255 scale; the fast mode's windows are already on it.
        self.samples_kept = self.memory == "lean" and np.dtype(array.dtype).itemsize <= 4
        self.window_range = sample_range if self.samples_kept else 255.0
        chunks = (self.rows, -1) if array.ndim == 2 else (self.rows, -1, -1)
        self.blocks = client.compute(list(array.rechunk(chunks).to_delayed().ravel()))

    def memory_mode(self, memory: Optional[str]) -> str:
        limit = total_memory_limit(self.client)
        estimate = FAST_BYTES_PER_SAMPLE * self.channels * self.columns * sum(self.rows)
        if memory is None:
            memory = "lean" if limit and estimate > LEAN_SHARE * limit else "fast"
        elif memory not in MEMORY_MODES:
            raise ValueError(f"memory must be one of {MEMORY_MODES} or None, not {memory!r}")
        logger.info(
            "tvsplit: banded split of %d bands, %d channel(s), in %s mode (fast mode estimate %d bytes, workers' "
            "memory limit %s)",
            len(self.rows),
            self.channels,
            memory,
            estimate,
            limit,
        )
        return memory

    def key(self, what: str, *where: int) -> str:
        return f"tvsplit-{what}-{self.run_id}-" + "-".join(str(w) for w in where)

    def submit(self, function: Any, *args: Any, key: str) -> Any:
        return self.client.submit(function, *args, key=key, pure=False)

    def run(self, iterations: int, stored: Optional[np.dtype]) -> Tuple[Any, Any, List[int]]:
        if self.memory == "lean":
            return self.run_lean(iterations, stored)
        windows, states = self.start()
        runs = [ChannelRun(states[c], iterations, self.columns * sum(self.rows)) for c in range(self.channels)]
        while not all(run.schedule.done for run in runs):
            for c, run in enumerate(runs):
                while run.may_submit():
                    n, tested = run.ahead.next_iterations, run.ahead.next_tested
                    advanced = self.advance(windows[c], run.latest(), n, tested, c, run.submitted)
                    run.submit(advanced, self.energy_sum(advanced, c, run.submitted) if tested else None)
            waiting = {c: run.awaited() for c, run in enumerate(runs) if run.awaited() is not None}
            sums = dict(zip(waiting, self.client.gather(list(waiting.values())))) if waiting else {}
            for c, run in enumerate(runs):
                run.confirm(sums.get(c))
        cartoon, texture = self.results(windows, [run.states for run in runs], stored)
        from distributed import wait

        wait([f for run in runs for bands, energy in run.discarded for f in bands + [energy] if f is not None])
        return cartoon, texture, [run.schedule.iterations for run in runs]

    def start(self) -> Tuple[List[List[Any]], List[List[Any]]]:
        """The futures of the bands' windows of the input and of their states before the first pass, by channel
        and band."""
        workers = sorted(self.client.scheduler_info()["workers"])
        planes = [
            # Neighbouring bands on one worker where they can be: the energy sum's chain then seldom moves.
            self.client.submit(
                full_scale_planes,
                block,
                self.sample_range,
                key=self.key("planes", b),
                pure=False,
                workers=workers[b * len(workers) // len(self.rows)] if workers else None,
                allow_other_workers=True,
            )
            for b, block in enumerate(self.blocks)
        ]
        del self.blocks
        windows = [[self.f_window(planes, b, c) for b in self.bands] for c in range(self.channels)]
        states = [
            [
                self.submit(initial_state, windows[c][b], self.own(b), key=self.key("start", c, b))
                for b in self.bands
            ]
            for c in range(self.channels)
        ]
        return windows, states

    @property
    def bands(self) -> range:
        return range(len(self.rows))

    def own(self, b: int) -> Tuple[int, int]:
        """Band b's rows in its window: after the halo above it, which the first band has not."""
        above = 0 if b == 0 else _core.BAND_HALO
        return above, above + self.rows[b]

    def f_window(self, planes: List[Any], b: int, c: int) -> Any:
        """The future of channel c's samples of band b's window: its own rows between its neighbours' halos."""
        halo = _core.BAND_HALO
        above = (
            None
            if b == 0
            else self.submit(plane_rows, planes[b - 1], c, -halo, None, key=self.key("f-above", c, b))
        )
        below = None
        if b < len(self.rows) - 1:
            below = self.submit(plane_rows, planes[b + 1], c, 0, halo, key=self.key("f-below", c, b))
        return self.submit(window_plane, above, planes[b], c, below, key=self.key("f", c, b))

    def advance(
        self, windows: List[Any], states: List[Any], iterations: int, tested: bool, c: int, k: int
    ) -> List[Any]:
        """The futures of channel c's bands after a pass of that many iterations, pass k of the run."""
        halo = _core.BAND_HALO
        last = len(self.rows) - 1
        bottoms = [
            self.submit(state_rows, s, -halo, None, key=self.key("bottom-rows", c, b, k))
            for b, s in enumerate(states[:-1])
        ]
        tops = [
            self.submit(state_rows, s, 0, halo, key=self.key("top-rows", c, b, k))
            for b, s in enumerate(states)
            if b > 0
        ]
        return [
            self.submit(
                advance_band,
                windows[b],
                states[b],
                None if b == 0 else bottoms[b - 1],
                None if b == last else tops[b],
                self.own(b),
                iterations,
                self.lam,
                tested,
                self.window_range,
                key=self.key("pass", c, b, k),
            )
            for b in self.bands
        ]

    def energy_sum(self, states: List[Any], c: int, k: int) -> Any:
        """The future of the ordered sum of the energy terms of channel c's bands after tested pass k."""
        running: Any = 0.0
        for b, state in enumerate(states):
            running = self.submit(continue_energy_sum, running, state, key=self.key("energy", c, b, k))
        return running

    def results(
        self, windows: List[List[Any]], states: List[List[Any]], stored: Optional[np.dtype]
    ) -> Tuple[Any, Any]:
        """The cartoon and the texture as dask arrays of the input's row chunks, their bands computed."""
        cartoons, textures = [], []
        for b in self.bands:
            band_states = [states[c][b] for c in range(self.channels)]
            band_windows = [windows[c][b] for c in range(self.channels)]
            cartoons.append(
                self.submit(cartoon_band, band_states, self.sample_range, stored, key=self.key("cartoon", b))
            )
            textures.append(
                self.submit(
                    texture_band,
                    band_windows,
                    band_states,
                    self.own(b),
                    self.sample_range,
                    stored,
                    self.window_range,
                    key=self.key("texture", b),
                )
            )
        computed(cartoons + textures)
        return self.image(cartoons, stored), self.image(textures, stored)

    def image(self, futures: List[Any], stored: Optional[np.dtype]) -> Any:
        """A result as a dask array of the input's row chunks, from the futures of its bands."""
        import dask.array as da

        dtype = np.dtype(np.float32) if stored is None else stored
        trailing: Tuple[int, ...] = (self.columns,) if self.channels == 1 else (self.columns, self.channels)
        bands = [da.from_delayed(f, (rows,) + trailing, dtype=dtype) for f, rows in zip(futures, self.rows)]
        whole = da.concatenate(bands, axis=0)
        return whole if self.rows == self.row_chunks else whole.rechunk({0: self.row_chunks})

    # The lean mode.

    def run_lean(self, iterations: int, stored: Optional[np.dtype]) -> Tuple[Any, Any, List[int]]:
        """The channels one after the other, each run to its end with no pass ahead, and only its results kept."""
        blocks = self.sample_blocks()
        cartoons: List[List[Any]] = []
        textures: List[List[Any]] = []
        ran = []
        for c in range(self.channels):
            windows = [self.sample_window(blocks, b, c) for b in self.bands]
            states, ran_c = self.solve_lean(windows, iterations, c)
            cartoons.append(
                [
                    self.submit(cartoon_band, [s], self.sample_range, stored, key=self.key("cartoon", c, b))
                    for b, s in enumerate(states)
                ]
            )
            textures.append(
                [
                    self.submit(
                        texture_band,
                        [windows[b]],
                        [s],
                        self.own(b),
                        self.sample_range,
                        stored,
                        self.window_range,
                        key=self.key("texture", c, b),
                    )
                    for b, s in enumerate(states)
                ]
            )
            del windows, states
            # The next channel starts once this one's state is gone.
            computed(cartoons[c] + textures[c])
            ran.append(ran_c)
        del blocks
        if self.channels == 1:
            return self.image(cartoons[0], stored), self.image(textures[0], stored), ran
        return (
            self.image(self.stacked(cartoons, "cartoon"), stored),
            self.image(self.stacked(textures, "texture"), stored),
            ran,
        )

    def sample_blocks(self) -> List[Any]:
        """The futures of the bands of the input as the lean mode keeps them: its own samples, or float32 on the
        0..255 scale for samples wider than that."""
        blocks = self.blocks
        del self.blocks
        if self.samples_kept:
            return blocks
        return [
            self.submit(full_scale_block, block, self.sample_range, key=self.key("samples", b))
            for b, block in enumerate(blocks)
        ]

    def sample_window(self, blocks: List[Any], b: int, c: int) -> Any:
        """The future of channel c's samples of band b's window, as the lean mode keeps them."""
        halo = _core.BAND_HALO
        above = None
        if b > 0:
            above = self.submit(channel_rows, blocks[b - 1], c, -halo, None, key=self.key("f-above", c, b))
        below = None
        if b < len(self.rows) - 1:
            below = self.submit(channel_rows, blocks[b + 1], c, 0, halo, key=self.key("f-below", c, b))
        return self.submit(window_channel, above, blocks[b], c, below, key=self.key("f", c, b))

    def solve_lean(self, windows: List[Any], iterations: int, c: int) -> Tuple[List[Any], int]:
        """The futures of channel c's bands at the end of its run, and the iterations it ran: one pass at a time,
        the client reading each tested pass's energy sum before the next."""
        states = [
            self.submit(initial_state, w, self.own(b), self.window_range, key=self.key("start", c, b))
            for b, w in enumerate(windows)
        ]
        schedule = _core.PassSchedule(iterations, self.columns * sum(self.rows))
        k = 0
        while not schedule.done:
            tested = schedule.next_tested
            passed = self.advance(windows, states, schedule.next_iterations, tested, c, k)
            if not tested:
                states = passed
                schedule.finish(0.0)  # the sum is not read
            else:
                # The state and the energy terms apart: each is released (or spilled) on its own.
                states = [
                    self.submit(state_planes, p, key=self.key("state", c, b, k)) for b, p in enumerate(passed)
                ]
                terms = [
                    self.submit(energy_terms, p, key=self.key("terms", c, b, k)) for b, p in enumerate(passed)
                ]
                del passed
                running: Any = 0.0
                for b, band_terms in enumerate(terms):
                    running = self.submit(continue_terms_sum, running, band_terms, key=self.key("energy", c, b, k))
                del terms, band_terms
                schedule.finish(running.result())
            k += 1
        return states, schedule.iterations

    def stacked(self, channels: List[List[Any]], what: str) -> List[Any]:
        """The futures of the bands of a result with its channels side by side, from those of each channel."""
        bands = [
            self.submit(stacked_channels, *[channel[b] for channel in channels], key=self.key(what, b))
            for b in self.bands
        ]
        channels.clear()
        computed(bands)
        return bands


def computed(futures: List[Any]) -> None:
    """Waits for the futures; raises the first failed task's exception."""
    from distributed import wait

    wait(futures)
    for future in futures:
        if future.status == "error":
            future.result()  # raises the task's exception


class ChannelRun:
    """The passes of one channel, submitted ahead of the energy tests: while the client waits for a tested
    pass's sum, the pass after it (as if the test goes on) already runs. `schedule` follows the passes confirmed;
    `ahead` those submitted, fed NaN sums, with which no test ends a run."""

    LOOKAHEAD = 2  # tested passes in flight: the one whose sum is awaited and the one after it

    def __init__(self, states: List[Any], iterations: int, pixels: int) -> None:
        self.schedule = _core.PassSchedule(iterations, pixels)
        self.ahead = _core.PassSchedule(iterations, pixels)
        self.states = states  # the bands' states after the passes confirmed
        self.in_flight: List[Tuple[List[Any], Any]] = []  # (states, energy sum future or None), in order
        self.discarded: List[Tuple[List[Any], Any]] = []  # passes after the run's end, still running
        self.submitted = 0

    def may_submit(self) -> bool:
        tested = sum(1 for _, energy in self.in_flight if energy is not None)
        return not self.schedule.done and not self.ahead.done and tested < self.LOOKAHEAD

    def latest(self) -> List[Any]:
        return self.in_flight[-1][0] if self.in_flight else self.states

    def submit(self, states: List[Any], energy: Any) -> None:
        self.in_flight.append((states, energy))
        self.ahead.finish(math.nan)
        self.submitted += 1

    def awaited(self) -> Any:
        """The first energy sum in flight, which the next confirmation needs (None if none)."""
        return next((energy for _, energy in self.in_flight if energy is not None), None)

    def confirm(self, energy_sum: Optional[float]) -> None:
        """Confirms the passes in flight up to the first tested one, whose sum is energy_sum; once the schedule is
        done, the passes after it are discarded."""
        while self.in_flight and not self.schedule.done:
            states, energy = self.in_flight[0]
            if energy is None:
                self.schedule.finish(0.0)  # an untested pass: the sum is not read
            elif energy_sum is not None:
                self.schedule.finish(energy_sum)
                energy_sum = None  # the next tested pass waits for its own
            else:
                break
            self.states = states
            self.in_flight.pop(0)
        if self.schedule.done:
            # Released only once the split has its results: a future dropped while its dependents start makes
            # their workers log errors.
            self.discarded.extend(self.in_flight)
            self.in_flight.clear()


# The tasks. Each returns new arrays and changes none of its inputs.


def full_scale(samples: NDArray[Any], sample_range: float) -> NDArray[np.float32]:
    """Samples as float32 on the split's 0..255 scale, as split hands them to the solver (float32 windows on
    that scale, range 255, pass untouched)."""
    return np.ascontiguousarray(_checks.to_full_scale(samples, sample_range), dtype=np.float32)


def full_scale_block(block: NDArray[Any], sample_range: float) -> NDArray[np.float32]:
    return full_scale(block, sample_range)


def channel_rows(block: NDArray[Any], c: int, start: Optional[int], stop: Optional[int]) -> NDArray[Any]:
    """Rows of channel c of a band of the image (rows, columns[, channels])."""
    rows = block[start:stop]
    return np.ascontiguousarray(rows if rows.ndim == 2 else rows[:, :, c])


def window_channel(
    above: Optional[NDArray[Any]], block: NDArray[Any], c: int, below: Optional[NDArray[Any]]
) -> NDArray[Any]:
    return stacked_rows(above, channel_rows(block, c, None, None), below)


def state_planes(passed: State) -> State:
    return passed[:3]


def energy_terms(passed: State) -> NDArray[np.float32]:
    return passed[3]


def continue_terms_sum(start: float, terms: NDArray[np.float32]) -> float:
    return _core.continue_ordered_sum(start, terms)


def stacked_channels(*channels: NDArray[Any]) -> NDArray[Any]:
    return np.stack(channels, axis=-1)


def full_scale_planes(block: NDArray[Any], sample_range: float) -> NDArray[np.float32]:
    """A band of the image (rows, columns[, channels]) as float32 planes (channels, rows, columns) on the split's
    0..255 scale, as split hands them to the solver."""
    samples = _checks.to_full_scale(block, sample_range)
    if samples.ndim == 2:
        samples = samples[:, :, np.newaxis]
    return np.ascontiguousarray(np.moveaxis(samples, 2, 0), dtype=np.float32)


def plane_rows(
    planes: NDArray[np.float32], c: int, start: Optional[int], stop: Optional[int]
) -> NDArray[np.float32]:
    return planes[c, start:stop].copy()


def stacked_rows(*parts: Optional[NDArray[np.float32]]) -> NDArray[np.float32]:
    return np.concatenate([part for part in parts if part is not None], axis=0)


def window_plane(
    above: Optional[NDArray[np.float32]], planes: NDArray[np.float32], c: int, below: Optional[NDArray[np.float32]]
) -> NDArray[np.float32]:
    return stacked_rows(above, planes[c], below)


def state_rows(state: State, start: Optional[int], stop: Optional[int]) -> State:
    """Rows of a band's ubar, py and px: the halo a neighbour's window takes."""
    return tuple(plane[start:stop].copy() for plane in state[:3])


def initial_state(f_window: NDArray[Any], own: Tuple[int, int], window_range: float = 255.0) -> State:
    """The solver's start on a band: ubar the input, the dual field zero."""
    f = np.array(full_scale(f_window[own[0] : own[1]], window_range))
    return f, np.zeros_like(f), np.zeros_like(f)


def advance_band(
    f_window: NDArray[Any],
    state: State,
    above: Optional[State],
    below: Optional[State],
    own: Tuple[int, int],
    iterations: int,
    lam: float,
    tested: bool,
    window_range: float = 255.0,
) -> State:
    """A band's state after a pass: its window (the halos around its rows) advanced, its own rows kept; after a
    tested pass also the energy terms of its rows, which the window's next row (when there is one) completes.
    f_window: the window's input samples on window_range."""
    f_window = full_scale(f_window, window_range)
    window = [
        stacked_rows(None if above is None else above[i], state[i], None if below is None else below[i])
        for i in range(3)
    ]
    _core.advance_window(f_window, window[0], window[1], window[2], iterations, lam)
    start, stop = own
    advanced = tuple(plane[start:stop] for plane in window)  # views: the window is new, no copy needed
    if tested:
        return advanced + (_core.window_energy_terms(f_window, window[0], start, stop - start, lam),)
    return advanced


def continue_energy_sum(start: float, state: State) -> float:
    return _core.continue_ordered_sum(start, state[3])


def cartoon_band(states: List[State], sample_range: float, stored: Optional[np.dtype]) -> NDArray[Any]:
    return _result_band(np.stack([state[0] for state in states]), sample_range, stored)


def texture_band(
    f_windows: List[NDArray[Any]],
    states: List[State],
    own: Tuple[int, int],
    sample_range: float,
    stored: Optional[np.dtype],
    window_range: float = 255.0,
) -> NDArray[Any]:
    planes = np.stack(
        [
            _core.texture(full_scale(f[own[0] : own[1]], window_range), state[0])
            for f, state in zip(f_windows, states)
        ]
    )
    return _result_band(planes, sample_range, stored)


def _result_band(planes: NDArray[np.float32], sample_range: float, stored: Optional[np.dtype]) -> NDArray[Any]:
    """Planes on the 0..255 scale as split returns them: on the caller's range, or the stored samples."""
    if stored is None:
        result: NDArray[Any] = _checks.from_full_scale(planes, sample_range)
    elif stored == np.uint16:
        result = _core.quantise_16(planes)
    else:
        result = _core.quantise(planes)
    return _checks.image_view(result, keep_channel_axis=False)
