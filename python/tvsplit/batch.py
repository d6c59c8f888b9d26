"""Split every PNG of a folder: python3 -m tvsplit.batch IN_DIR OUT_DIR --lam 0.5

Each IN_DIR/NAME.png becomes OUT_DIR/NAME_cartoon.png and OUT_DIR/NAME_texture.png, with the bytes that
`tvsplit IN_DIR/NAME.png λ ...` writes. Locally the files are shared among a pool of processes sized to the
machine; with --scheduler ADDRESS they run on a Dask cluster (whose workers must see IN_DIR and OUT_DIR at
the same paths), with --cluster local on a Dask cluster of this machine's processes. A progress bar shows on
a terminal; each file that fails gets one line on standard error naming it and saying why, the others are
still done, and the exit status is 1 if any failed.
"""
import argparse
import contextlib
import multiprocessing
import sys
from concurrent.futures import ProcessPoolExecutor, as_completed
from pathlib import Path
from urllib.parse import urlsplit

from tqdm import tqdm

import tvsplit
from tvsplit import _core
from tvsplit._lambda import LambdaError, parse_lambda


def output_paths(source, out_dir):
    """OUT_DIR/NAME_cartoon.png and OUT_DIR/NAME_texture.png for IN_DIR/NAME.png."""
    name = Path(source).name[: -len(".png")]
    return Path(out_dir) / f"{name}_cartoon.png", Path(out_dir) / f"{name}_texture.png"


def _reason(error, default):
    if isinstance(error, MemoryError):
        return "not enough memory"
    if isinstance(error, OSError):
        return error.strerror or default
    return str(error)


def split_file(source, out_dir, lam, threads=None):
    """Splits one PNG file as the tool does; returns None, or why it failed. Both outputs are attempted."""
    try:
        image = tvsplit.read_png(source)
    except (OSError, MemoryError) as error:
        return f"cannot read it: {_reason(error, 'not a PNG image that can be read')}"
    try:
        cartoon, texture = tvsplit.split(image, lam, threads=threads)
    except MemoryError as error:
        return f"cannot split it: {_reason(error, '')}"
    failures = []
    for path, data in zip(output_paths(source, out_dir), (cartoon, texture)):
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


def _split_file_on_worker(source, out_dir, lam, threads, slots_by_host):
    """split_file on a Dask worker: by default all task slots of the worker's machine share its processors."""
    if threads is None:
        from distributed import get_worker

        worker = get_worker()
        slots = slots_by_host.get(_host(worker.address), worker.state.nthreads)
        threads = max(1, _core.processor_count() // max(1, slots))
    return split_file(source, out_dir, lam, threads)


def find_inputs(in_dir):
    """The PNG files of a folder (by name, any case of .png), in name order."""
    return sorted(p for p in Path(in_dir).iterdir() if p.name.lower().endswith(".png") and p.is_file())


def run_local(sources, out_dir, lam, workers, threads):
    """Yields (source, None or reason) as each file is done by a local process pool."""
    processors = _core.processor_count()
    workers = workers or min(len(sources), processors)
    threads = threads or max(1, processors // workers)
    # Fresh interpreters rather than forks: a forked child cannot use the parent's OpenMP threads.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = {pool.submit(split_file, str(s), str(out_dir), lam, threads): s for s in sources}
        for future in as_completed(futures):
            try:
                yield futures[future], future.result()
            except Exception as error:  # the worker process itself died
                yield futures[future], f"the worker process failed: {error!r}"


@contextlib.contextmanager
def dask_client(scheduler, workers, sources):
    """A client of the scheduler at that address, or of a new cluster of local processes (scheduler None)."""
    from distributed import Client, LocalCluster

    if scheduler is not None:
        with Client(scheduler) as client:
            yield client
        return
    workers = workers or min(len(sources), _core.processor_count())
    with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            yield client


def run_dask(client, sources, out_dir, lam, threads):
    """Yields (source, None or reason) as each file is done on the client's Dask cluster."""
    from distributed import as_completed as dask_completed

    futures = client.map(
        _split_file_on_worker,
        [str(s) for s in sources],
        out_dir=str(out_dir),
        lam=lam,
        threads=threads,
        slots_by_host=task_slots_by_host(client),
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


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m tvsplit.batch",
        description="Split every PNG of IN_DIR into OUT_DIR/NAME_cartoon.png and OUT_DIR/NAME_texture.png.",
    )
    parser.add_argument("in_dir", metavar="IN_DIR", type=Path, help="folder of PNG files")
    parser.add_argument("out_dir", metavar="OUT_DIR", type=Path, help="folder for the outputs (made if missing)")
    parser.add_argument(
        "--lam", type=lambda_argument, required=True, help="λ, the weight of the data term (e.g. 0.5)"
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


def report(results, count, failed):
    """Shows the progress and one line per failed file; returns the number of failures."""
    with tqdm(total=count, unit="image", disable=not sys.stderr.isatty()) as bar:
        for source, reason in results:
            if reason is not None:
                failed += 1
                bar.write(f"{source}: {reason}", file=sys.stderr)
            bar.update()
    return failed


def main(argv=None):
    arguments = parse_arguments(argv)
    sources = [p.resolve() for p in find_inputs(arguments.in_dir)]
    out_dir = arguments.out_dir.resolve()
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"cannot make the folder {out_dir}: {error.strerror}", file=sys.stderr)
        return 1
    if not sources:
        print(f"no PNG files in {arguments.in_dir}", file=sys.stderr)
        return 0

    # Two inputs whose names differ only in the case of ".png" would write the same outputs.
    failed = 0
    owners = {}
    todo = []
    for source in sources:
        first = owners.setdefault(output_paths(source, out_dir), source)
        if first is source:
            todo.append(source)
        else:
            print(f"{source}: not split, its outputs would replace those of {first}", file=sys.stderr)
            failed += 1

    if arguments.scheduler is None and arguments.cluster is None:
        results = run_local(todo, out_dir, arguments.lam, arguments.workers, arguments.threads)
        failed = report(results, len(todo), failed)
    else:
        with contextlib.ExitStack() as stack:
            try:
                client = stack.enter_context(dask_client(arguments.scheduler, arguments.workers, todo))
            except (OSError, TimeoutError) as error:
                print(f"cannot reach the Dask scheduler {arguments.scheduler}: {error}", file=sys.stderr)
                return 1
            failed = report(run_dask(client, todo, out_dir, arguments.lam, arguments.threads), len(todo), failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
