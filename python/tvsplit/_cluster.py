"""--cluster local of the batch runner and of tvsplit-large: a Dask cluster of this machine's processes that
only this process can use.

Its scheduler, nannies and workers talk TLS with a key and certificate made for this cluster alone
(distributed's Security.temporary(), kept in memory and handed to the worker processes through their pipes):
a connection must present that certificate, so another user of the machine can neither submit work nor talk
in the clear. Everything listens on 127.0.0.1 only, and there is no dashboard: the HTTP servers that
distributed starts anyway serve no route at all.
"""
import contextlib
import logging
import os
import signal

from tvsplit._pool import thread_limit

LOOPBACK = "127.0.0.1"


def cluster_options(security):
    """The options shared by the scheduler and the nannies (which pass them on to their workers)."""
    return dict(
        host=LOOPBACK,
        protocol="tls://",
        security=security,
        dashboard=False,
        dashboard_address=f"{LOOPBACK}:0",
    )


def dask_setup(worker):
    """Run by each worker process once it has started (the cluster's preload): Ctrl-C and a closing
    terminal reach the whole process group, but the batch process alone ends its workers, as in the local
    pool."""
    for signum in (signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)


@contextlib.contextmanager
def private_cluster(workers, solver_threads=None, memory_limit=None, spill_directory=None):
    """Yields (cluster, security) for a cluster of that many one-task worker processes, each of them running
    at most solver_threads OpenMP threads when given (as the local pool's workers do); the client needs the
    security to connect. With memory_limit (bytes, each worker's) a worker spills what it holds beyond Dask's
    share of it to spill_directory (Dask's own temporary folder otherwise)."""
    import dask
    from distributed import Nanny, Scheduler, SpecCluster
    from distributed.security import Security

    security = Security.temporary()
    common = cluster_options(security)
    no_routes = {"distributed.scheduler.http.routes": [], "distributed.worker.http.routes": []}
    worker_options = {
        "nthreads": 1,
        "silence_logs": logging.WARN,
        "preload": [__name__],  # dask_setup below
    }
    if memory_limit is not None:
        worker_options["memory_limit"] = memory_limit
    if spill_directory is not None:
        worker_options["local_directory"] = str(spill_directory)
    # The worker processes read it as they start: they keep quiet on standard error but for critical
    # messages (what becomes of each file is the batch's to tell), a stop included.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    with contextlib.ExitStack() as stack:
        if solver_threads is not None:
            # The worker processes, spawned meanwhile (and again if one dies), inherit it from this process:
            # their OpenMP runtime reads it as the worker starts, before Dask would set its own variables.
            stack.enter_context(thread_limit(solver_threads))
        with dask.config.set(no_routes):
            cluster = SpecCluster(
                scheduler={"cls": Scheduler, "options": common},
                workers={i: {"cls": Nanny, "options": {**common, **worker_options}} for i in range(workers)},
                security=security,
                silence_logs=logging.WARN,
            )
        with cluster:
            yield cluster, security
