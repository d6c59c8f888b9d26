"""Threads: work in a process forked after the package's threads started, and calls from many Python threads at
once sharing one team."""
import multiprocessing
import os
import signal
import subprocess
import sys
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
    return [
        bits(cartoon).tobytes(),
        bits(texture).tobytes(),
        bits(plane).tobytes(),
        read.tobytes(),
        suite.tobytes(),
    ]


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


SWEEP_CHILD = r"""
import resource, sys, threading
import numpy as np
import tvsplit

images = [np.full((400 + i, 300, 3), i * 7 % 256, dtype=np.uint8) for i in range(32)]
images = [np.ascontiguousarray(np.roll(image, i, axis=1)) for i, image in enumerate(images)]
limit = int(sys.argv[1]) << 20
with open("/proc/self/statm") as statm:
    size = max(limit, int(statm.read().split()[0]) * resource.getpagesize() + (8 << 20))
resource.setrlimit(resource.RLIMIT_AS, (size, size))
outcomes = [None] * len(images)

def call(i):
    try:
        cartoon, texture = tvsplit.split(images[i], 0.5, iterations=30)
        outcomes[i] = "result" if cartoon.shape == images[i].shape else "wrong shape"
    except MemoryError:
        outcomes[i] = "MemoryError"
    except BaseException as error:
        outcomes[i] = repr(error)

threads = [threading.Thread(target=call, args=(i,)) for i in range(len(images))]
started = 0
for thread in threads:
    try:
        thread.start()
        started += 1
    except RuntimeError:  # a Python thread that cannot start is the caller's own matter
        break
for thread in threads[:started]:
    thread.join()
print(" ".join(sorted(set(o for o in outcomes[:started]))))
"""


@pytest.mark.parametrize("megabytes", [400, 700, 1000, 1500, 3000])
def test_concurrent_splits_under_an_address_space_limit_end_in_results_or_memory_errors(megabytes):
    child = subprocess.run(
        [sys.executable, "-c", SWEEP_CHILD, str(megabytes)], capture_output=True, text=True, timeout=600
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert set(child.stdout.split()) <= {"result", "MemoryError"}, child.stdout
