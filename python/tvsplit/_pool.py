"""The batch runner's local pool: worker processes that each split one file at a time.

Each worker runs at most its share of the processors as threads, in the solver and in the PNG reader and
writer alike (OMP_THREAD_LIMIT, read by the OpenMP runtime as the worker starts): a pool of one-thread
workers on many small files keeps one thread per processor, where teams of all the processors in every
worker would spin against each other for longer than a small file takes.

A worker that dies costs only the file it had: that file is reported, the temporary files its writes left
in its output folder are removed, and a new worker takes the remaining files. When the pool is closed (at
the end, or because the batch was stopped), every worker is ended and waited for.
"""
import contextlib
import multiprocessing
import os
import signal
from multiprocessing.connection import wait
from pathlib import Path

from tvsplit import _core

STOP_SECONDS = 5  # a worker that does not end when asked to is killed after this
# Ctrl-C and a closing terminal reach the whole process group; the batch process alone decides how its
# workers end, so they are born ignoring both.
QUIET = {signal.SIGINT, signal.SIGHUP}
STOP_SIGNALS = QUIET | {signal.SIGTERM}


def _serve(connection, work, options):
    """A worker's loop: jobs (a file and its output folder) come over the connection, reasons (or None) go
    back."""
    while True:
        try:
            job = connection.recv()
        except EOFError:
            return
        if job is None:
            return
        connection.send(work(*job, **options))


@contextlib.contextmanager
def blocked(signals):
    """Holds the signals back: one that comes meanwhile is handled afterwards."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextlib.contextmanager
def ignored(signals):
    """Ignores the signals in this process, so that a child started meanwhile ignores them from birth; one
    that comes meanwhile waits, blocked, for this process's own handler (as long as no other thread of the
    process takes it: threads started meanwhile keep them blocked)."""
    with blocked(signals):
        handlers = {signum: signal.signal(signum, signal.SIG_IGN) for signum in signals}
        try:
            yield
        finally:
            for signum, handler in handlers.items():
                signal.signal(signum, handler)


@contextlib.contextmanager
def thread_limit(threads):
    """Children started meanwhile run at most that many OpenMP threads (fewer if the environment says so)."""
    before = os.environ.get("OMP_THREAD_LIMIT")
    limit = threads
    if before is not None and before.isdigit() and int(before) > 0:
        limit = min(limit, int(before))
    os.environ["OMP_THREAD_LIMIT"] = str(limit)
    try:
        yield
    finally:
        if before is None:
            del os.environ["OMP_THREAD_LIMIT"]
        else:
            os.environ["OMP_THREAD_LIMIT"] = before


class Worker:
    def __init__(self, context, work, options):
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=_serve, args=(theirs, work, options), daemon=True)
        self.job = None  # (source, output folder)
        with ignored(QUIET), thread_limit(options["threads"]):
            self.process.start()
        theirs.close()

    def give(self, job):
        self.job = job
        try:
            self.connection.send((str(job[0]), str(job[1])))
        except OSError:  # it died already: its sentinel tells
            pass

    def answer(self):
        """The worker's answer for its file, or raises EOFError when it died first."""
        if not self.connection.poll():
            raise EOFError
        return self.connection.recv()


def death(exitcode):
    if exitcode is not None and exitcode < 0:
        return f"killed by {signal.Signals(-exitcode).name}"
    return f"exit status {exitcode}"


def remove_temporaries(out_dir, pid):
    """The temporary files that a writer of that process leaves beside its targets: .NAME.PID-N.tmp."""
    for path in Path(out_dir).glob(f".*.{pid}-*.tmp"):
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def run_local(work, jobs, workers, options):
    """Yields (source, None or reason) as each job (source, output folder) is done by work(source, folder,
    **options) in a pool of worker processes (workers of them, by default one per processor, at most one per
    job)."""
    processors = _core.processor_count()
    workers = workers or min(len(jobs), processors)
    if options.get("threads") is None:
        options = {**options, "threads": max(1, processors // workers)}
    # Fresh interpreters rather than forks of this process, which may hold threads.
    context = multiprocessing.get_context("spawn")
    pending = list(reversed(jobs))
    pool = []
    try:
        while pending and len(pool) < workers:
            pool.append(Worker(context, work, options))
            pool[-1].give(pending.pop())
        while any(worker.job is not None for worker in pool):
            busy = [worker for worker in pool if worker.job is not None]
            ready = wait([w.connection for w in busy] + [w.process.sentinel for w in busy])
            for worker in busy:
                if worker.connection not in ready and worker.process.sentinel not in ready:
                    continue
                source, folder = worker.job
                try:
                    reason = worker.answer()
                except (EOFError, OSError):
                    worker.process.join()
                    remove_temporaries(folder, worker.process.pid)
                    worker.connection.close()
                    pool.remove(worker)
                    yield source, f"not split: the worker process died ({death(worker.process.exitcode)})"
                    if pending:
                        pool.append(Worker(context, work, options))
                        pool[-1].give(pending.pop())
                    continue
                worker.job = None
                yield source, reason
                if pending and not worker.process.is_alive():  # it died idle: nothing is lost
                    worker.process.join()
                    worker.connection.close()
                    pool.remove(worker)
                    worker = Worker(context, work, options)
                    pool.append(worker)
                if pending:
                    worker.give(pending.pop())
    finally:
        # A signal that comes meanwhile waits until every worker is ended.
        with blocked(STOP_SIGNALS):
            stop(pool)


def stop(pool):
    """Ends every worker: idle ones are told to, busy ones terminated; none is left behind."""
    for worker in pool:
        if worker.job is None:
            try:
                worker.connection.send(None)
            except OSError:
                pass
        else:
            worker.process.terminate()
    for worker in pool:
        worker.process.join(STOP_SECONDS)
        if worker.process.exitcode is None:
            worker.process.kill()
            worker.process.join()
        if worker.job is not None:
            remove_temporaries(worker.job[1], worker.process.pid)
        worker.connection.close()
