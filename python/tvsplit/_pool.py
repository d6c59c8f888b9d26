"""The batch runner's local pool: worker processes that each split one file at a time.

A worker that dies costs only the file it had: that file is reported, the temporary files its writes left
in OUT_DIR are removed, and a new worker takes the remaining files. When the pool is closed (at the end, or
because the batch was stopped), every worker is ended and waited for.
"""
import contextlib
import multiprocessing
import signal
from multiprocessing.connection import wait
from pathlib import Path

from tvsplit import _core

STOP_SECONDS = 5  # a worker that does not end when asked to is killed after this
# Ctrl-C and a closing terminal reach the whole process group; the batch process alone decides how its
# workers end, so they are born ignoring both.
QUIET = {signal.SIGINT, signal.SIGHUP}
STOP_SIGNALS = QUIET | {signal.SIGTERM}


def _serve(connection, work, out_dir, options):
    """A worker's loop: files to split come over the connection, reasons (or None) go back."""
    while True:
        try:
            source = connection.recv()
        except EOFError:
            return
        if source is None:
            return
        connection.send(work(source, out_dir, **options))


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


class Worker:
    def __init__(self, context, work, out_dir, options):
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=_serve, args=(theirs, work, out_dir, options), daemon=True)
        self.source = None
        with ignored(QUIET):
            self.process.start()
        theirs.close()

    def give(self, source):
        self.source = source
        try:
            self.connection.send(str(source))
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


def run_local(work, sources, out_dir, workers, options):
    """Yields (source, None or reason) as each file is done by work(source, out_dir, **options) in a pool of
    worker processes (workers of them, by default one per processor, at most one per file)."""
    processors = _core.processor_count()
    workers = workers or min(len(sources), processors)
    if options.get("threads") is None:
        options = {**options, "threads": max(1, processors // workers)}
    # Fresh interpreters rather than forks of this process, which may hold threads.
    context = multiprocessing.get_context("spawn")
    pending = list(reversed(sources))
    pool = []
    try:
        while pending and len(pool) < workers:
            pool.append(Worker(context, work, str(out_dir), options))
            pool[-1].give(pending.pop())
        while any(worker.source is not None for worker in pool):
            busy = [worker for worker in pool if worker.source is not None]
            ready = wait([w.connection for w in busy] + [w.process.sentinel for w in busy])
            for worker in busy:
                if worker.connection not in ready and worker.process.sentinel not in ready:
                    continue
                source = worker.source
                try:
                    reason = worker.answer()
                except (EOFError, OSError):
                    worker.process.join()
                    remove_temporaries(out_dir, worker.process.pid)
                    worker.connection.close()
                    pool.remove(worker)
                    yield source, f"not split: the worker process died ({death(worker.process.exitcode)})"
                    if pending:
                        pool.append(Worker(context, work, str(out_dir), options))
                        pool[-1].give(pending.pop())
                    continue
                worker.source = None
                yield source, reason
                if pending and not worker.process.is_alive():  # it died idle: nothing is lost
                    worker.process.join()
                    worker.connection.close()
                    pool.remove(worker)
                    worker = Worker(context, work, str(out_dir), options)
                    pool.append(worker)
                if pending:
                    worker.give(pending.pop())
    finally:
        # A signal that comes meanwhile waits until every worker is ended.
        with blocked(STOP_SIGNALS):
            stop(pool, out_dir)


def stop(pool, out_dir):
    """Ends every worker: idle ones are told to, busy ones terminated; none is left behind."""
    for worker in pool:
        if worker.source is None:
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
        if worker.source is not None:
            remove_temporaries(out_dir, worker.process.pid)
        worker.connection.close()
