"""Threads: work in a process forked after the package's threads started, and calls from many Python threads at
once sharing one team."""
import multiprocessing
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tvsplit
from support import PNGSUITE, bits, photo_like

IMAGE = photo_like(96, 80, 3, seed=7)
# A child that hangs (waiting for threads it does not have) fails the test after this long instead.
DEADLINE = 120


def every_call(out_dir):
    """split, cartoon, write_png and read_png once each: their results, as arrays of bytes."""
    cartoon, texture = tvsplit.split(IMAGE, 0.6)
    plane = tvsplit.cartoon(IMAGE[:, :, 1].astype(np.float32), 0.6)
    path = os.path.join(out_dir, f"written_{os.getpid()}.png")
    tvsplit.write_png(path, cartoon)
    read = tvsplit.read_png(path)
    suite = tvsplit.read_png(PNGSUITE / "basn2c08.png")
    return [bits(cartoon).tobytes(), bits(texture).tobytes(), bits(plane).tobytes(), read.tobytes(), suite.tobytes()]


def in_child(out_dir, queue):
    queue.put(every_call(out_dir))


@pytest.fixture(scope="module")
def parent_results(tmp_path_factory):
    # The parent's threads start here, before any fork.
    return every_call(str(tmp_path_factory.mktemp("parent")))


def framed(results):
    return b"".join(len(r).to_bytes(8, "little") + r for r in results)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_after_a_split_gets_the_parents_bits(parent_results, tmp_path):
    report = tmp_path / "child_results"
    pid = os.fork()
    if pid == 0:  # the child: report through a file, never return into pytest
        status = 1
        try:
            report.write_bytes(framed(every_call(str(tmp_path))))
            status = 0
        finally:
            os._exit(status)
    end = time.monotonic() + DEADLINE
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hangs")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0
    assert report.read_bytes() == framed(parent_results)


def test_a_fork_pool_works_with_the_parents_bits(parent_results, tmp_path):
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        results = pool.starmap_async(every_call, [(str(tmp_path),)] * 3, chunksize=1).get(timeout=DEADLINE)
    assert all(r == parent_results for r in results)


def thread_count():
    with open("/proc/self/status", encoding="ascii") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def test_concurrent_calls_share_one_team(parent_results):
    callers = 32
    processors = len(os.sched_getaffinity(0))
    images = [photo_like(64, 48 + i, 3, seed=i) for i in range(callers)]
    expected = [tvsplit.split(image, 0.5, threads=1) for image in images]
    before = thread_count()
    peak = [before]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], thread_count())
            stop.wait(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with ThreadPoolExecutor(callers) as pool:
            results = list(pool.map(lambda image: tvsplit.split(image, 0.5), images))
    finally:
        stop.set()
        watcher.join()
    for (cartoon, texture), (want_cartoon, want_texture) in zip(results, expected):
        assert np.array_equal(bits(cartoon), bits(want_cartoon))
        assert np.array_equal(bits(texture), bits(want_texture))
    # The callers themselves and the watcher aside, the package's threads are one per processor at most.
    assert peak[0] - before - callers - 1 <= processors
