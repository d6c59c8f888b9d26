"""Split every image of a folder: python3 -m tvsplit.batch IN_DIR OUT_DIR --lam 0.5

Each IN_DIR/NAME.png (or another suffix of tvsplit._images.FORMATS, any case) becomes OUT_DIR/NAME_cartoon.png and
OUT_DIR/NAME_texture.png; for a PNG they hold the bytes that `tvsplit IN_DIR/NAME.png λ ...` writes (with
--depth and --compression as the tool's). With --recursive the images of subfolders go to the same subfolders
of OUT_DIR. Locally the files are shared among a pool of processes sized to the machine; with --scheduler
ADDRESS they run on a Dask cluster (whose workers must see IN_DIR and OUT_DIR at the same paths), with
--cluster local on a Dask cluster of this machine's processes that only this process can reach. A progress bar
shows on a terminal; each entry of IN_DIR that is not split gets one line on standard error naming it and
saying why. A file that fails does not stop the others, and the exit status is 1 if any failed; entries
skipped for their type or place (another suffix, a subfolder without --recursive) do not count as failures.
"""
import argparse
import contextlib
import logging
import os
import signal
import sys
from pathlib import Path
from typing import List, NamedTuple, Tuple
from urllib.parse import urlsplit

import numpy as np
from tqdm import tqdm

import tvsplit
from tvsplit import _core
from tvsplit._images import (
    PILLOW_FORMATS,
    SUFFIXES,
    WIDE_GREY_MODES,
    ImageError,
    decoding,
    format_names,
    image_name,
    is_png,
    pillow_samples,
    read_image,
)
from tvsplit._lambda import LambdaError, parse_lambda
from tvsplit._pool import run_local
from tvsplit._sixteen_bit import split_scale, stored
from tvsplit._stopping import Stopped, stop_on_signals

ITERATIONS_MAX = 2**31 - 1
COMPRESSIONS = ("fast", "default", "small")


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


def read_full_depth(source):
    """The samples of an image file as uint16 for --depth 16: a PNG's as `tvsplit --depth 16` reads them,
    16-bit grey of the other formats whole, their 8-bit samples times 257 (as read_png gives 8-bit ones)."""
    if is_png(source):
        return tvsplit.read_png(source, depth=16)
    from PIL import Image, ImageOps

    with decoding():
        image = Image.open(source, formats=PILLOW_FORMATS)
    with image, decoding():
        upright = ImageOps.exif_transpose(image)
        if upright.mode in WIDE_GREY_MODES:
            wide = np.asarray(upright).astype(np.int64)
            return np.clip(wide, 0, 65535).astype(np.uint16)[..., np.newaxis]
        return pillow_samples(upright).astype(np.uint16) * np.uint16(257)


def read_samples(source, depth):
    """The samples that the tool splits at that output depth: 8-bit ones, or on 0..255 from full depth."""
    if depth == 16:
        return split_scale(read_full_depth(source))
    return read_image(source)


def split_samples(image, lam, threads, iterations, depth):
    """The cartoon and the texture of read_samples' image as the samples that the tool stores at that depth."""
    results = tvsplit.split(image, lam, data_range=255, iterations=iterations, threads=threads)
    if depth == 16:
        return [stored(result) for result in results]
    return results


def split_file(
    source, out_dir, lam, threads=None, iterations=1000, skip_existing=False, depth=8, compression="default"
):
    """Splits one image file as the tool does into out_dir (made if missing); returns None, or why it failed.
    Both outputs are attempted. With skip_existing, outputs that are both there and decode are kept as they
    are."""
    outputs = output_paths(source, out_dir)
    if skip_existing and complete(outputs):
        return None
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as error:
        return f"cannot make the folder {out_dir}: {_reason(error, 'not made')}"
    try:
        image = read_samples(source, depth)
    except (OSError, MemoryError, ImageError) as error:
        return f"cannot read it: {_reason(error, 'not a PNG image that can be read')}"
    try:
        results = split_samples(image, lam, threads, iterations, depth)
    except MemoryError as error:
        return f"cannot split it: {_reason(error, '')}"
    failures = []
    for path, data in zip(outputs, results):
        try:
            tvsplit.write_png(path, data, compression=compression)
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


def _split_files_on_worker(jobs, lam, threads, slots_by_host, **options):
    """split_file on a Dask worker for each (source, output folder) of a task, their reasons in that order: by
    default all task slots of the worker's machine share its processors."""
    if threads is None:
        from distributed import get_worker

        worker = get_worker()
        slots = slots_by_host.get(_host(worker.address), worker.state.nthreads)
        threads = max(1, _core.processor_count() // max(1, slots))
    return [split_file(source, folder, lam, threads, **options) for source, folder in jobs]


class Inputs(NamedTuple):
    """What find_inputs found: the files to split with their output folders, in name order (a folder's
    files before its subfolders'), and lines for the entries not split."""

    jobs: List[Tuple[Path, Path]]
    dangling: List[Path]  # links to nothing with an image name: failures
    unlisted: List[str]  # folders that could not be listed: failures
    skipped: List[str]  # entries of another type or place: not failures


SKIPPED_NAME = f"skipped, its name has none of the image suffixes ({', '.join(SUFFIXES)})"


def find_inputs(in_dir, out_dir, recursive=False):
    """The image files of a folder (by name, any case of the suffix), each with the folder for its outputs:
    OUT_DIR, or with recursive the same subfolder of OUT_DIR as the file's of IN_DIR. Symbolic links to
    folders are not followed, and OUT_DIR inside IN_DIR is not read."""
    found = Inputs([], [], [], [])
    out_identity = _identity(out_dir)
    folders = [(Path(in_dir).absolute(), Path(out_dir).absolute())]
    while folders:
        folder, out_folder = folders.pop()
        try:
            entries = sorted(folder.iterdir())
        except OSError as error:
            found.unlisted.append(f"{folder}: not split, the folder cannot be listed: {_reason(error, '')}")
            continue
        subfolders = []
        for entry in entries:
            if entry.is_dir():
                if out_identity is not None and _identity(entry) == out_identity:
                    found.skipped.append(f"{entry}: skipped, the output folder")
                elif not recursive:
                    found.skipped.append(f"{entry}: skipped, a folder (--recursive splits the images in it)")
                elif entry.is_symlink():
                    found.skipped.append(f"{entry}: skipped, a symbolic link to a folder")
                else:
                    subfolders.append((entry, out_folder / entry.name))
            elif image_name(entry.name) is None:
                found.skipped.append(f"{entry}: {SKIPPED_NAME}")
            elif entry.is_file():
                found.jobs.append((entry, out_folder))
            elif entry.is_symlink() and not entry.exists():
                found.dangling.append(entry)
            else:
                found.skipped.append(f"{entry}: skipped, not a regular file")
        folders.extend(reversed(subfolders))
    return found


@contextlib.contextmanager
def dask_client(scheduler, workers, threads, jobs):
    """A client of the scheduler at that address, or of a new cluster of local processes (scheduler None)."""
    from distributed import Client

    if scheduler is not None:
        # A cluster of the user's: its security comes from Dask's configuration (DASK_DISTRIBUTED__COMM__...).
        with Client(scheduler) as client:
            yield client
        return
    from tvsplit._cluster import private_cluster

    processors = _core.processor_count()
    workers = workers or min(len(jobs), processors)
    with private_cluster(workers, threads or max(1, processors // workers)) as (cluster, security):
        with Client(cluster, security=security) as client:
            try:
                yield client
            except Stopped:
                # What Dask says of the tasks that it drops on the way out is no news.
                logging.getLogger("distributed").setLevel(logging.CRITICAL)
                raise


TASKS_PER_SLOT = 4  # tasks of several files each, enough of them for the slots to finish together


def run_dask(client, jobs, lam, threads, **options):
    """Yields (source, None or reason) as each file is done on the client's Dask cluster. The files go in
    tasks of several, so that a small file does not wait for the scheduler as long as it takes to split."""
    from distributed import as_completed as dask_completed

    slots_by_host = task_slots_by_host(client)
    per_task = max(1, len(jobs) // (TASKS_PER_SLOT * max(1, sum(slots_by_host.values()))))
    tasks = [[(str(s), str(f)) for s, f in jobs[i : i + per_task]] for i in range(0, len(jobs), per_task)]
    futures = client.map(
        _split_files_on_worker,
        tasks,
        lam=lam,
        threads=threads,
        slots_by_host=slots_by_host,
        pure=False,
        **options,
    )
    task_of = dict(zip((f.key for f in futures), tasks))
    for future in dask_completed(futures):
        sources = [source for source, _ in task_of[future.key]]
        try:
            reasons = future.result()
        except Exception as error:  # the task or its worker died
            reasons = [f"the worker failed: {error!r}"] * len(sources)
        for source, reason in zip(sources, reasons):
            yield source, reason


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
        "-d",
        "--depth",
        type=int,
        choices=(8, 16),
        default=8,
        metavar="8|16",
        help="bits per output sample, 8 (default) or 16; 16 also reads 16-bit inputs at full precision",
    )
    parser.add_argument(
        "-c",
        "--compression",
        choices=COMPRESSIONS,
        default="default",
        metavar="|".join(COMPRESSIONS),
        help="how hard the PNG writer compresses, as the tool's: fast, about twice as fast for files a few per "
        "cent larger; small, the thorough search everywhere (the pixels are the same)",
    )
    parser.add_argument(
        "-r",
        "--recursive",
        action="store_true",
        help="also split the images of subfolders, their outputs in the same subfolders of OUT_DIR",
    )
    parser.add_argument(
        "--skip-existing",
        action="store_true",
        help="keep the outputs of a file when both are there and decode (resumes a batch that stopped)",
    )
    parser.add_argument("--workers", type=int, help="processes (default: one per processor, at most one per file)")
    parser.add_argument(
        "--threads",
        type=int,
        help="threads per process, in the solver and the PNG reader and writer (default: the processors shared "
        "among the workers)",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler")
    where.add_argument("--cluster", choices=["local"], help="run on a Dask cluster of this machine's processes")
    parser.add_argument(
        "-V",
        "--version",
        action="version",
        version=f"tvsplit-batch {tvsplit.__version__}",
        help="print the " "version and exit",
    )
    arguments = parser.parse_args(argv)
    for name in ("workers", "threads"):
        value = getattr(arguments, name)
        if value is not None and value < 1:
            parser.error(f"--{name} must be at least 1")
    if not arguments.in_dir.is_dir():
        parser.error(f"{arguments.in_dir} is not a folder")
    return arguments


def plan(jobs):
    """(jobs to run, lines for the files not split because their outputs would replace another's, lines
    for outputs that would replace an input). The last must stop the run before anything is written."""
    owners, todo, clashes = {}, [], []
    for source, folder in jobs:
        first = owners.setdefault(output_paths(source, folder), source)
        if first is source:
            todo.append((source, folder))
        else:
            clashes.append(f"{source}: not split, its outputs would replace those of {first}")
    sources = [source for source, _ in jobs]
    inputs = {os.path.realpath(source): source for source in sources}
    identities = {_identity(source): source for source in sources}
    identities.pop(None, None)  # an input gone meanwhile
    overwrites = []
    for source, folder in todo:
        for output in output_paths(source, folder):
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


def run(arguments, todo, failed):
    options = dict(
        lam=arguments.lam,
        threads=arguments.threads,
        iterations=arguments.iterations,
        skip_existing=arguments.skip_existing,
        depth=arguments.depth,
        compression=arguments.compression,
    )
    if arguments.scheduler is None and arguments.cluster is None:
        with contextlib.closing(run_local(split_file, todo, arguments.workers, options)) as results:
            return report(results, len(todo), failed)
    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(
                dask_client(arguments.scheduler, arguments.workers, arguments.threads, todo)
            )
        except (OSError, TimeoutError) as error:
            print(f"cannot reach the Dask scheduler {arguments.scheduler}: {error}", file=sys.stderr)
            return failed + 1
        return report(run_dask(client, todo, **options), len(todo), failed)


def main(argv=None):
    arguments = parse_arguments(argv)
    out_dir = arguments.out_dir.absolute()
    found = find_inputs(arguments.in_dir, out_dir, arguments.recursive)
    todo, clashes, overwrites = plan(found.jobs)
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
    for line in found.skipped + found.unlisted:
        print(line, file=sys.stderr)
    for link in found.dangling:
        print(f"{link}: not split, a symbolic link to nothing ({os.readlink(link)})", file=sys.stderr)
    for line in clashes:
        print(line, file=sys.stderr)
    failed = len(found.unlisted) + len(found.dangling) + len(clashes)
    if not found.jobs:
        print(f"no image files in {arguments.in_dir}", file=sys.stderr)
        return 1 if failed else 0

    stop_on_signals()
    try:
        failed = run(arguments, todo, failed)
    except Stopped as stop:
        print(
            f"stopped by {signal.Signals(stop.signum).name}: the files not done are not written", file=sys.stderr
        )
        return 128 + stop.signum
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
