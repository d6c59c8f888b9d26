"""Split every image of a folder: python3 -m tvsplit.batch IN_DIR OUT_DIR --lam 0.5

Each IN_DIR/NAME.png (or another suffix of tvsplit._images.FORMATS, any case) becomes OUT_DIR/NAME_cartoon.png and
OUT_DIR/NAME_texture.png; for a PNG they hold the bytes that `tvsplit IN_DIR/NAME.png λ ...` writes. Locally
the files are shared among a pool of processes sized to the machine; with --scheduler ADDRESS they run on a
Dask cluster (whose workers must see IN_DIR and OUT_DIR at the same paths), with --cluster local on a Dask
cluster of this machine's processes that only this process can reach. A progress bar shows on a terminal;
each file that fails gets one line on standard error naming it and saying why, the others are still done,
and the exit status is 1 if any failed.
"""
import argparse
import contextlib
import logging
import os
import signal
import sys
from pathlib import Path
from urllib.parse import urlsplit

from tqdm import tqdm

import tvsplit
from tvsplit import _core
from tvsplit._images import ImageError, format_names, image_name, read_image
from tvsplit._lambda import LambdaError, parse_lambda
from tvsplit._pool import run_local

ITERATIONS_MAX = 2**31 - 1


def output_paths(source, out_dir):
    """OUT_DIR/NAME_cartoon.png and OUT_DIR/NAME_texture.png for IN_DIR/NAME.png (or another image suffix)."""
    name = image_name(Path(source).name)
    return Path(out_dir) / f"{name}_cartoon.png", Path(out_dir) / f"{name}_texture.png"


def _reason(error, default):
    if isinstance(error, MemoryError):
        return "not enough memory"
    if isinstance(error, OSError):
        return error.strerror or default
    return str(error)


def complete(paths):
    """Whether every file is there and decodes."""
    try:
        for path in paths:
            tvsplit.read_png(path)
    except (OSError, MemoryError):
        return False
    return True


def split_file(source, out_dir, lam, threads=None, iterations=1000, skip_existing=False):
    """Splits one image file as the tool does; returns None, or why it failed. Both outputs are attempted.
    With skip_existing, outputs that are both there and decode are kept as they are."""
    outputs = output_paths(source, out_dir)
    if skip_existing and complete(outputs):
        return None
    try:
        image = read_image(source)
    except (OSError, MemoryError, ImageError) as error:
        return f"cannot read it: {_reason(error, 'not a PNG image that can be read')}"
    try:
        cartoon, texture = tvsplit.split(image, lam, iterations=iterations, threads=threads)
    except MemoryError as error:
        return f"cannot split it: {_reason(error, '')}"
    failures = []
    for path, data in zip(outputs, (cartoon, texture)):
        try:
            tvsplit.write_png(path, data)
        except (OSError, MemoryError) as error:
            failures.append(f"cannot write {path}: {_reason(error, 'the PNG image was not written')}")
    return "; ".join(failures) or None


def _host(address):
    """The host of a Dask address such as tcp://10.0.0.5:40331."""
    return urlsplit(address).hostname


def task_slots_by_host(client):
    """How many tasks the cluster's workers run at once on each machine."""
    slots = {}
    for address, worker in client.scheduler_info()["workers"].items():
        slots[_host(address)] = slots.get(_host(address), 0) + worker["nthreads"]
    return slots


def _split_file_on_worker(source, out_dir, lam, threads, slots_by_host, iterations, skip_existing):
    """split_file on a Dask worker: by default all task slots of the worker's machine share its processors."""
    if threads is None:
        from distributed import get_worker

        worker = get_worker()
        slots = slots_by_host.get(_host(worker.address), worker.state.nthreads)
        threads = max(1, _core.processor_count() // max(1, slots))
    return split_file(source, out_dir, lam, threads, iterations, skip_existing)


def find_inputs(in_dir):
    """The image files of a folder (by name, any case of the suffix), in name order, and the entries with
    an image name that are symbolic links to nothing."""
    sources, dangling = [], []
    for entry in sorted(Path(in_dir).absolute().iterdir()):
        if image_name(entry.name) is None:
            continue
        if entry.is_file():
            sources.append(entry)
        elif entry.is_symlink() and not entry.exists():
            dangling.append(entry)
    return sources, dangling


@contextlib.contextmanager
def dask_client(scheduler, workers, sources):
    """A client of the scheduler at that address, or of a new cluster of local processes (scheduler None)."""
    from distributed import Client

    if scheduler is not None:
        # A cluster of the user's: its security comes from Dask's configuration (DASK_DISTRIBUTED__COMM__...).
        with Client(scheduler) as client:
            yield client
        return
    from tvsplit._cluster import private_cluster

    workers = workers or min(len(sources), _core.processor_count())
    with private_cluster(workers) as (cluster, security):
        with Client(cluster, security=security) as client:
            try:
                yield client
            except Stopped:
                # What Dask says of the tasks that it drops on the way out is no news.
                logging.getLogger("distributed").setLevel(logging.CRITICAL)
                raise


def run_dask(client, sources, out_dir, lam, threads, iterations, skip_existing):
    """Yields (source, None or reason) as each file is done on the client's Dask cluster."""
    from distributed import as_completed as dask_completed

    futures = client.map(
        _split_file_on_worker,
        [str(s) for s in sources],
        out_dir=str(out_dir),
        lam=lam,
        threads=threads,
        slots_by_host=task_slots_by_host(client),
        iterations=iterations,
        skip_existing=skip_existing,
        pure=False,
    )
    source_of = dict(zip((f.key for f in futures), sources))
    for future in dask_completed(futures):
        try:
            yield source_of[future.key], future.result()
        except Exception as error:  # the task or its worker died
            yield source_of[future.key], f"the worker failed: {error!r}"


def lambda_argument(text):
    """--lam as the tool reads its λ argument."""
    try:
        return parse_lambda(text)
    except LambdaError as error:
        raise argparse.ArgumentTypeError(f"invalid value {text!r}: {error}")


def iterations_argument(text):
    """--iterations as the tool reads it: a whole number from 0 to 2147483647, in ASCII digits."""
    if not (text.isascii() and text.isdigit()) or int(text) > ITERATIONS_MAX:
        raise argparse.ArgumentTypeError(f"invalid value {text!r}: need a whole number from 0 to {ITERATIONS_MAX}")
    return int(text)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m tvsplit.batch",
        description=f"Split every image of IN_DIR ({format_names(last=None)}) into OUT_DIR/NAME_cartoon.png "
        "and OUT_DIR/NAME_texture.png.",
    )
    parser.add_argument("in_dir", metavar="IN_DIR", type=Path, help="folder of images")
    parser.add_argument("out_dir", metavar="OUT_DIR", type=Path, help="folder for the outputs (made if missing)")
    parser.add_argument(
        "--lam", type=lambda_argument, required=True, help="λ, the weight of the data term (e.g. 0.5)"
    )
    parser.add_argument(
        "--iterations", type=iterations_argument, default=1000, help="most solver iterations (default 1000)"
    )
    parser.add_argument(
        "--skip-existing",
        action="store_true",
        help="keep the outputs of a file when both are there and decode (resumes a batch that stopped)",
    )
    parser.add_argument("--workers", type=int, help="processes (default: one per processor, at most one per file)")
    parser.add_argument(
        "--threads", type=int, help="solver threads per file (default: the processors shared among the workers)"
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler")
    where.add_argument("--cluster", choices=["local"], help="run on a Dask cluster of this machine's processes")
    arguments = parser.parse_args(argv)
    for name in ("workers", "threads"):
        value = getattr(arguments, name)
        if value is not None and value < 1:
            parser.error(f"--{name} must be at least 1")
    if not arguments.in_dir.is_dir():
        parser.error(f"{arguments.in_dir} is not a folder")
    return arguments


def plan(sources, out_dir):
    """(files to split, lines for the files not split because their outputs would replace another's, lines
    for outputs that would replace an input). The last must stop the run before anything is written."""
    owners, todo, clashes = {}, [], []
    for source in sources:
        first = owners.setdefault(output_paths(source, out_dir), source)
        if first is source:
            todo.append(source)
        else:
            clashes.append(f"{source}: not split, its outputs would replace those of {first}")
    inputs = {os.path.realpath(source): source for source in sources}
    identities = {_identity(source): source for source in sources}
    identities.pop(None, None)  # an input gone meanwhile
    overwrites = []
    for source in todo:
        for output in output_paths(source, out_dir):
            replaced = inputs.get(os.path.realpath(output)) or identities.get(_identity(output))
            if replaced is not None:
                overwrites.append(
                    f"{replaced}: an input that the output of {source} would replace "
                    f"(an earlier output? choose another OUT_DIR)"
                )
    return todo, clashes, overwrites


def _identity(path):
    """The device and inode of a file (a link followed), or None when there is none."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def report(results, count, failed):
    """Shows the progress and one line per failed file; returns the number of failures."""
    with tqdm(total=count, unit="image", disable=not sys.stderr.isatty()) as bar:
        for source, reason in results:
            if reason is not None:
                failed += 1
                bar.write(f"{source}: {reason}", file=sys.stderr)
            bar.update()
    return failed


class Stopped(BaseException):
    """SIGINT, SIGTERM or SIGHUP asked the batch to stop."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _stop(signum, frame, stopping=[]):
    # The first signal stops the batch; it ends its workers on the way out, so later ones are not needed.
    if not stopping:
        stopping.append(signum)
        raise Stopped(signum)


def run(arguments, todo, out_dir, failed):
    options = dict(
        lam=arguments.lam,
        threads=arguments.threads,
        iterations=arguments.iterations,
        skip_existing=arguments.skip_existing,
    )
    if arguments.scheduler is None and arguments.cluster is None:
        with contextlib.closing(run_local(split_file, todo, out_dir, arguments.workers, options)) as results:
            return report(results, len(todo), failed)
    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(dask_client(arguments.scheduler, arguments.workers, todo))
        except (OSError, TimeoutError) as error:
            print(f"cannot reach the Dask scheduler {arguments.scheduler}: {error}", file=sys.stderr)
            return failed + 1
        return report(run_dask(client, todo, out_dir, **options), len(todo), failed)


def main(argv=None):
    arguments = parse_arguments(argv)
    sources, dangling = find_inputs(arguments.in_dir)
    out_dir = arguments.out_dir.absolute()
    todo, clashes, overwrites = plan(sources, out_dir)
    if overwrites:
        for line in overwrites:
            print(line, file=sys.stderr)
        print("nothing was written", file=sys.stderr)
        return 1
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"cannot make the folder {out_dir}: {error.strerror}", file=sys.stderr)
        return 1
    for link in dangling:
        print(f"{link}: not split, a symbolic link to nothing ({os.readlink(link)})", file=sys.stderr)
    for line in clashes:
        print(line, file=sys.stderr)
    failed = len(dangling) + len(clashes)
    if not sources:
        print(f"no image files in {arguments.in_dir}", file=sys.stderr)
        return 1 if failed else 0

    for signum in STOP_SIGNALS:
        signal.signal(signum, _stop)
    try:
        failed = run(arguments, todo, out_dir, failed)
    except Stopped as stop:
        print(
            f"stopped by {signal.Signals(stop.signum).name}: the files not done are not written", file=sys.stderr
        )
        return 128 + stop.signum
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
