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

Every task returns new arrays and changes none of its inputs, so that Dask can compute a lost band again."""
from __future__ import annotations

import math
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _checks, _core

# The state of a band and channel on the 0..255 scale: ubar, py, px, each (rows, columns) float32; after a tested
# pass also the band's energy terms.
State = Tuple[NDArray[np.float32], ...]


def split(
    image: Any,
    lam: float,
    *,
    data_range: Optional[float],
    iterations: int,
    threads: Optional[int],
    return_iterations: bool,
    dtype: Any,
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
    cartoon, texture, ran = BandedSplit(client, array, sample_range, lam).run(iterations, stored)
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


class BandedSplit:
    """The solve of one image's bands and channels on a client's cluster."""

    def __init__(self, client: Any, array: Any, sample_range: float, lam: float) -> None:
        self.client = client
        self.lam = lam
        self.sample_range = sample_range
        self.row_chunks = tuple(array.chunks[0])
        self.rows = band_rows(self.row_chunks, _core.BAND_HALO)
        self.columns = int(array.shape[1])
        self.channels = 1 if array.ndim == 2 else int(array.shape[2])
        self.run_id = uuid.uuid4().hex[:12]
        chunks = (self.rows, -1) if array.ndim == 2 else (self.rows, -1, -1)
        self.blocks = client.compute(list(array.rechunk(chunks).to_delayed().ravel()))

    def key(self, what: str, *where: int) -> str:
        return f"tvsplit-{what}-{self.run_id}-" + "-".join(str(w) for w in where)

    def submit(self, function: Any, *args: Any, key: str) -> Any:
        return self.client.submit(function, *args, key=key, pure=False)

    def run(self, iterations: int, stored: Optional[np.dtype]) -> Tuple[Any, Any, List[int]]:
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
        import dask.array as da
        from distributed import wait

        dtype = np.dtype(np.float32) if stored is None else stored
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
                    key=self.key("texture", b),
                )
            )
        wait(cartoons + textures)
        for future in cartoons + textures:
            if future.status == "error":
                future.result()  # raises the task's exception
        trailing: Tuple[int, ...] = (self.columns,) if self.channels == 1 else (self.columns, 3)

        def image(futures: List[Any]) -> Any:
            bands = [da.from_delayed(f, (rows,) + trailing, dtype=dtype) for f, rows in zip(futures, self.rows)]
            whole = da.concatenate(bands, axis=0)
            return whole if self.rows == self.row_chunks else whole.rechunk({0: self.row_chunks})

        return image(cartoons), image(textures)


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


def initial_state(f_window: NDArray[np.float32], own: Tuple[int, int]) -> State:
    """The solver's start on a band: ubar the input, the dual field zero."""
    f = f_window[own[0] : own[1]].copy()
    return f, np.zeros_like(f), np.zeros_like(f)


def advance_band(
    f_window: NDArray[np.float32],
    state: State,
    above: Optional[State],
    below: Optional[State],
    own: Tuple[int, int],
    iterations: int,
    lam: float,
    tested: bool,
) -> State:
    """A band's state after a pass: its window (the halos around its rows) advanced, its own rows kept; after a
    tested pass also the energy terms of its rows, which the window's next row (when there is one) completes."""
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
    f_windows: List[NDArray[np.float32]],
    states: List[State],
    own: Tuple[int, int],
    sample_range: float,
    stored: Optional[np.dtype],
) -> NDArray[Any]:
    planes = np.stack([_core.texture(f[own[0] : own[1]], state[0]) for f, state in zip(f_windows, states)])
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
