"""tvsplit-large [--cluster local|ADDRESS] [--band-rows N] [--memory-limit SIZE] [options] image lambda cartoon
texture: the tvsplit tool's split of one PNG too large for one process, on a Dask cluster.

The image is read in bands of rows, each band sent to the cluster as soon as it is read; the banded split
(tvsplit.split of a dask array) keeps the solver's state in the workers, which spill it to a scratch folder
beyond their memory limit; both outputs are then encoded with the rows fetched from the cluster band by band.
No process holds the whole image, and the files have the bytes `tvsplit` writes. The tool's options, its
messages, exit statuses and rules for the outputs (each replaced only once complete) are its own: the tool's
parser reads the command line (tvsplit._core.parse_command_line).
"""
import atexit
import contextlib
import logging
import os
import signal
import sys
import tempfile
import threading
import time
from importlib import metadata
from urllib.parse import urlsplit

import numpy as np

from tvsplit import _core
from tvsplit._stopping import Stopped, stop_on_signals

PROGRAM = "tvsplit-large"
STATE_BYTES = 16  # the solver's state of a sample: f, ubar, py and px, each a float32
BAND_STATE = 64 * 2**20  # the state of a band of one channel, by default
MEMORY_SHARE = 0.6  # of this machine's memory, for the local workers together, by default
MOST_WORKERS = 4  # local worker processes; the solver's threads share the processors among them
INT_MAX = 2**31 - 1

OWN_OPTIONS = ["cluster", "band-rows", "memory-limit"]
USAGE_OPTIONS = "[--cluster local|ADDRESS] [--band-rows N] [--memory-limit SIZE] "
ABOUT = (
    "Splits the PNG file image into a cartoon and a texture as tvsplit does, with the\n"
    "same bytes, on a Dask cluster: the image is read in bands of rows, the solver's\n"
    "state of each band lives in the workers (spilled to disk beyond their memory\n"
    "limit), and the outputs are written band by band, so that no process holds the\n"
    "whole image. lambda, cartoon and texture are tvsplit's; standard input and\n"
    'output ("-") are not supported.\n'
)
OPTIONS_HELP = (
    "  --cluster local|ADDRESS\n"
    "                      local (default): worker processes of this machine that\n"
    "                      talk TLS, for this command alone; ADDRESS: the scheduler\n"
    "                      of a running cluster, tls://HOST:PORT or tcp://HOST:PORT,\n"
    "                      its security from Dask's configuration\n"
    f"  --band-rows N       rows of a band, at least {_core.BAND_HALO} (default: about 64 MiB of the\n"
    "                      solver's state per channel); taller bands recompute fewer\n"
    "                      rows, shorter ones need less memory\n"
    "  --memory-limit SIZE the memory of the local workers together, beyond which\n"
    "                      they spill to disk, in Dask's units (8GiB, 500MB)\n"
    "                      (default 60% of this machine's)\n"
)


class Refused(Exception):
    """A command line that the tool would accept but this command cannot run: a usage error."""


def _versions():
    lines = []
    for package in ("dask", "distributed"):
        try:
            lines.append(f"{package} {metadata.version(package)}\n")
        except metadata.PackageNotFoundError:
            lines.append(f"{package} not installed\n")
    return "".join(lines)


def whole_number(text, low, high):
    """A whole number from low to high, ASCII digits with white space around them, as the tool reads -i."""
    digits = text.strip(" \t\n\v\f\r")
    if not (digits.isascii() and digits.isdigit()) or not low <= int(digits) <= high:
        return None
    return int(digits)


def memory_size(text):
    """Bytes of a SIZE in Dask's units, or None."""
    from dask.utils import parse_bytes

    try:
        size = parse_bytes(text.strip())
    except (ValueError, TypeError):
        return None
    return size if size > 0 else None


def cluster_address(text):
    """ "local", or a scheduler's address tls://HOST:PORT or tcp://HOST:PORT; None for anything else."""
    if text == "local":
        return text
    try:
        parts = urlsplit(text)
        port = parts.port
    except ValueError:
        return None
    if parts.scheme not in ("tls", "tcp") or not parts.hostname or port is None or parts.path not in ("", "/"):
        return None
    return text


def check_own_option(name, value):
    """What a value of the command's own options needs, or None when it is accepted."""
    if name == "band-rows" and whole_number(value, _core.BAND_HALO, INT_MAX) is None:
        return f"a whole number from {_core.BAND_HALO} to {INT_MAX}"
    if name == "memory-limit" and memory_size(value) is None:
        return "a size in Dask's units, such as 8GiB or 500MB"
    if name == "cluster" and cluster_address(value) is None:
        return "local or a scheduler's address, tls://HOST:PORT or tcp://HOST:PORT"
    return None


def usage_line():
    return f"usage: {PROGRAM} {USAGE_OPTIONS}image lambda cartoon texture "


def parse(argv):
    """The command line read by the tool's parser: the options (a dict), or the exit status when the command is
    not to run (help, version, or a refusal, all printed)."""
    parsed = _core.parse_command_line(
        [PROGRAM, *argv], PROGRAM, OWN_OPTIONS, USAGE_OPTIONS, ABOUT, OPTIONS_HELP, _versions(), check_own_option
    )
    if isinstance(parsed, int):
        return parsed
    own = dict(parsed.pop("own"))  # the last of an option given twice counts, as for the tool's
    parsed["cluster"] = own.get("cluster", "local")
    parsed["band_rows"] = None if "band-rows" not in own else whole_number(own["band-rows"], 0, INT_MAX)
    parsed["memory_limit"] = None if "memory-limit" not in own else memory_size(own["memory-limit"])
    try:
        refuse_unsupported(parsed)
    except Refused as refusal:
        print(f"{PROGRAM}: {refusal}", file=sys.stderr)
        print(usage_line(), file=sys.stderr)
        return 1
    return parsed


def refuse_unsupported(parsed):
    if "-" in (parsed["image"], parsed["cartoon"], parsed["texture"]):
        raise Refused('standard input and output ("-") are not supported: name the files')
    if parsed["cluster"] != "local":
        if parsed["memory_limit"] is not None:
            raise Refused("--memory-limit is for --cluster local: a running cluster has its own workers")
        if parsed["threads"]:
            raise Refused("--threads is for --cluster local: a running cluster has its own workers")


class Progress:
    """The progress line on standard error when it is a terminal, as the tool draws it: from one second after
    the start, a few times a second by a thread of its own, erased before any other message and at the end.
    Given a stream, it draws there whatever it is, with no thread: the caller ticks it (for tests)."""

    QUIET_START = 1.0
    PERIOD = 0.25

    def __init__(self, wanted, stream=None, start=None):
        self.stream = stream if stream is not None else sys.stderr if wanted and sys.stderr.isatty() else None
        self.start = time.monotonic() if start is None else start
        self.text = "reading"
        self.shown = self.hidden = False
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.ticker = None
        if self.stream is not None and stream is None:
            self.ticker = threading.Thread(target=self._run_ticker, daemon=True)
            self.ticker.start()

    def show(self, text):
        with self.lock:
            self.text = text
            self.hidden = False

    def hide(self):
        with self.lock:
            self.hidden = True
            if self.shown:
                self.stream.write("\r\033[K")
                self.stream.flush()
                self.shown = False

    def close(self):
        self.stopping.set()
        if self.ticker is not None:
            self.ticker.join()
        self.hide()

    def tick(self, now):
        """Draws the line as it stands at `now`: not while hidden, nor in the run's first second."""
        with self.lock:
            if self.stream is not None and not self.hidden and now - self.start >= self.QUIET_START:
                self.stream.write(f"\r\033[K{PROGRAM}: {self.text}")
                self.stream.flush()
                self.shown = True

    def _run_ticker(self):
        while not self.stopping.wait(self.PERIOD):
            self.tick(time.monotonic())


def default_band_rows(width):
    """Rows of a band holding about BAND_STATE bytes of one channel's state, at least a halo's."""
    return max(_core.BAND_HALO, BAND_STATE // (STATE_BYTES * width))


def band_bounds(height, rows):
    """(first, end) of each band: rows high, the last one taking a remainder shorter than a halo."""
    bounds = []
    first = 0
    while first < height:
        end = min(height, first + rows)
        if height - end < _core.BAND_HALO:
            end = height
        bounds.append((first, end))
        first = end
    return bounds


def worker_layout(threads):
    """(workers, solver threads of each) whose product is the threads: up to MOST_WORKERS processes."""
    workers = max(w for w in range(1, MOST_WORKERS + 1) if threads % w == 0)
    return workers, threads // workers


def machine_memory():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


@contextlib.contextmanager
def cluster_client(options):
    """A distributed client: of a private cluster of this machine's processes spilling to a scratch folder
    removed at the end, or of the scheduler at the address given."""
    from distributed import Client

    # What Dask says of its workers' comings and goings (an interrupted run's included) is no news: a failure
    # that matters reaches the split as an exception.
    quiet_dask()
    if options["cluster"] != "local":
        # A cluster of the user's: its security comes from Dask's configuration (DASK_DISTRIBUTED__COMM__...).
        with Client(options["cluster"]) as client:
            yield client
        return
    from tvsplit._cluster import private_cluster

    workers, threads = worker_layout(options["threads"] or _core.processor_count())
    memory = options["memory_limit"] or int(machine_memory() * MEMORY_SHARE)
    with tempfile.TemporaryDirectory(prefix="tvsplit-large-") as scratch:
        with private_cluster(workers, threads, max(1, memory // workers), scratch) as (cluster, security):
            with Client(cluster, security=security) as client:
                yield client


def quiet_dask():
    """Dask's loggers (each of which a cluster may have given a level of its own) report critical messages
    only."""
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name == "distributed" or name.startswith("distributed."):
            logging.getLogger(name).setLevel(logging.CRITICAL)


def processor_seconds(client):
    """The processor seconds the cluster's worker processes have used, all of them summed."""
    return sum(client.run(time.process_time).values())


def stored_dtype(depth):
    return np.uint16 if depth == 16 else np.uint8


class Unreadable(Exception):
    """The input's rows could not all be read (a file broken after its first rows)."""


def read_bands(client, reader, options, progress):
    """The image as a dask array of bands, each scattered to the cluster as soon as it is read: the samples the
    tool splits (8 or 16 bits, as the depth says), alpha dropped."""
    import dask.array as da

    height, width, channels = reader.height, reader.width, reader.channels
    rows = options["band_rows"] or default_band_rows(width)
    bands = []
    for first, end in band_bounds(height, rows):
        progress.show(f"reading row {first} of {height}")
        try:
            samples = reader.read(end - first)
        except (OSError, ValueError, MemoryError) as error:
            raise Unreadable(error)
        if samples.shape[0] != end - first:
            raise Unreadable(f"{samples.shape[0]} rows instead of {end - first}")
        stored = stored_samples(samples, options["depth"])
        del samples
        future = client.scatter(stored, hash=False)
        del stored  # the client keeps no more than the band it reads
        bands.append(da.from_delayed(future, (end - first, width, channels), dtype=stored_dtype(options["depth"])))
    return da.concatenate(bands, axis=0)


def stored_samples(samples, depth):
    """A band's floats as the integer samples they came from (v, or v / 257 at depth 16), which the split puts
    back on 0..255 with the same floats: a quarter or half of the memory in the cluster."""
    if depth == 16:
        return np.rint(samples * np.float32(257)).astype(np.uint16)
    return samples.astype(np.uint8)


def sample_range(depth):
    """The data range of the stored samples of that depth."""
    return 65535.0 if depth == 16 else 255.0


def solve(image, options, progress):
    """The cartoon and the texture as dask arrays of the stored samples, computed in the cluster."""
    from tvsplit import _dask_split

    class ShownSplit(_dask_split.BandedSplit):
        """The banded split, its passes shown on the progress line."""

        def __init__(self, *args):
            super().__init__(*args)
            self.done = [0] * self.channels

        def advance(self, windows, states, iterations, tested, c, k):
            self.done[c] += iterations
            ran = ", ".join(str(n) for n in self.done)
            progress.show(f"pass {k + 1}, iterations {ran}" + (", energy test" if tested else ""))
            return super().advance(windows, states, iterations, tested, c, k)

    split = ShownSplit(_dask_split._current_client(), image, sample_range(options["depth"]), options["lam"])
    # The split holds the bands it was given until their planes are made: the cluster then lets them go.
    del image
    stored = np.dtype(stored_dtype(options["depth"]))
    cartoon, texture, _ = split.run(options["iterations"], stored)
    return cartoon, texture


def row_fetcher(result, channels, progress, name):
    """write_png_rows' fetch: rows first, first + step, ... < end of a result, computed in the cluster."""
    height = result.shape[0]

    def fetch(first, end, step):
        progress.show(f"writing the {name}, row {first} of {height}")
        rows = result[first:end:step].compute()
        return np.ascontiguousarray(rows.reshape(rows.shape[0], rows.shape[1], channels))

    return fetch


def report_failed_save(path, error):
    print(f"... failed to save png image {path}: {os.strerror(error)}")


def write_outputs(outputs, width, channels, options, progress):
    """Writes each (path, result) that could be created, in order; True when every one was saved."""
    saved = True
    for name, path, result in outputs:
        if result is None:
            saved = False
            continue
        fetch = row_fetcher(result, channels, progress, name)
        error = write_rows(path, width, result.shape[0], channels, options, fetch)
        if error:
            progress.hide()
            report_failed_save(path, error)
            saved = False
    return saved


def write_rows(path, width, height, channels, options, fetch):
    """0 when the file was written, else the errno value of the failure (the target then keeps its bytes)."""
    try:
        _core.write_png_rows(
            os.fsencode(path),
            width,
            height,
            channels,
            options["depth"],
            fetch,
            options["compression"],
        )
    except OSError as error:
        return error.errno or 5  # EIO
    return 0


def open_reader(path, depth):
    """The input's row reader, or None with the tool's message printed."""
    try:
        return _core.PngRowReader(os.fsencode(path), depth)
    except MemoryError:
        print(f"error :: not enough memory for {path}")
    except (OSError, ValueError):
        print(f"error :: {path} not found  or not a correct png image ")
    return None


def run(options):
    """The split of the command line's image, as the tool runs it; returns the exit status."""
    progress = Progress(not options["quiet"])
    try:
        return run_shown(options, progress)
    finally:
        progress.close()


def run_shown(options, progress):
    reader = open_reader(options["image"], options["depth"])
    progress.hide()
    if reader is None:
        return 1
    # As the tool does before the split: an output that cannot be created is reported now, and when neither
    # can, the split is not worth running.
    errors = {path: _core.output_error(os.fsencode(path)) for path in (options["cartoon"], options["texture"])}
    for path in (options["cartoon"], options["texture"]):
        if errors[path]:
            report_failed_save(path, errors[path])
    sys.stdout.flush()
    if all(errors.values()):
        return 1
    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(cluster_client(options))
        except (OSError, TimeoutError, RuntimeError) as error:  # refused, silent, or not speaking its protocol
            progress.hide()
            print(f"{PROGRAM}: cannot reach the Dask scheduler {options['cluster']}: {error}", file=sys.stderr)
            return 1
        try:
            return split_and_write(client, reader, errors, options, progress)
        except Exception as error:  # a task or a worker of the cluster failed
            progress.hide()
            print(f"{PROGRAM}: the split failed on the cluster: {error!r}{failure_hint(error)}", file=sys.stderr)
            return 1


def failure_hint(error):
    """What to try when the cluster's workers died under the split (their memory limit, most often)."""
    from concurrent.futures import CancelledError

    from distributed.scheduler import KilledWorker

    if isinstance(error, (KilledWorker, CancelledError)):
        return (
            " (workers died: beyond their memory limit? a larger --memory-limit or fewer --band-rows needs less)"
        )
    return ""


def split_and_write(client, reader, errors, options, progress):
    width, channels = reader.width, reader.channels
    try:
        bands = [read_bands(client, reader, options, progress)]
    except Unreadable:
        progress.hide()
        print(f"error :: {options['image']} not found  or not a correct png image ")
        return 1
    finally:
        reader.close()
    progress.show("solving")
    before = processor_seconds(client)
    # Handed over, not kept here: the cluster lets the bands go once the split has made its planes of them.
    cartoon, texture = solve(bands.pop(), options, progress)
    seconds = np.float32(processor_seconds(client) - before)
    progress.hide()
    if not options["quiet"]:
        print(f"time : {float(seconds):g} s   lambda =  {float(np.float32(options['lam'])):g}")
        sys.stdout.flush()
    outputs = [
        ("cartoon", options["cartoon"], None if errors[options["cartoon"]] else cartoon),
        ("texture", options["texture"], None if errors[options["texture"]] else texture),
    ]
    saved = write_outputs(outputs, width, channels, options, progress)
    sys.stdout.flush()
    return 0 if saved else 1


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    if isinstance(options, int):
        return options
    # A signal ignored from the start stays ignored, as for the tool (nohup, a job in the background).
    stop_on_signals(keep_ignored=True)
    try:
        return run(options)
    except Stopped as stop:
        # The cluster, its scratch folder and the output being written are gone: the process ends as the
        # tool's does, by the signal itself, once the interpreter has shut down (its last step, so that
        # multiprocessing first releases what the system holds for the worker processes' queues).
        end_by_signal(stop.signum)
        return 128 + stop.signum


def end_by_signal(signum):
    """Has the process end by the signal, with its default action, once the interpreter has shut down."""

    def end():
        sys.stdout.flush()
        sys.stderr.flush()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    if "multiprocessing.util" in sys.modules:
        # Its exit function, registered before this, runs after this: call it first.
        sys.modules["multiprocessing.util"]._exit_function()
    atexit.register(end)


if __name__ == "__main__":
    sys.exit(main())
