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


# A child that runs one entry point under an address-space limit and prints each call's outcome: "result",
# "MemoryError", or anything else it raised. The process must live to print them.
PRESSURE_SETUP = r"""
import _thread, ctypes, mmap, resource, sys, threading, time
import numpy as np
import tvsplit

entry, megabytes = sys.argv[1], int(sys.argv[2])  # the address space left beyond the child's own
images = [np.ascontiguousarray(np.roll(np.full((300 + i, 400, 3), i * 7 % 256, np.uint8), i, 1)) for i in range(32)]
path = sys.argv[3]
tvsplit.write_png(path, images[5])
CALLS = {
    "split": lambda i, t: tvsplit.split(images[i], 0.5, iterations=30, threads=t),
    "split uint8": lambda i, t: tvsplit.split(images[i], 0.5, iterations=30, threads=t, dtype=np.uint8),
    "cartoon": lambda i, t: tvsplit.cartoon(images[i][:, :, 1], 0.5, iterations=30, threads=t),
    "read_png": lambda i, t: tvsplit.read_png(path),
    "write_png": lambda i, t: tvsplit.write_png(f"{path}.{i}.png", images[i]),
}
call = CALLS[entry]


def limit_address_space(room):
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize() + room
    resource.setrlimit(resource.RLIMIT_AS, (size, size))


OUTCOMES = ("result", "MemoryError", "other")
outcomes = [None] * 64  # codes, set in place, so that noting one takes no memory


def attempt(i, threads):
    try:
        call(i, threads)
        outcomes[i] = 0
    except MemoryError:
        outcomes[i] = 1
    except BaseException:
        outcomes[i] = 2


def report():
    print(" ".join(OUTCOMES[o] for o in outcomes if o is not None))
"""

CROWD_CHILD = (
    PRESSURE_SETUP
    + r"""
# 32 Python threads at once, asking for 1 to 4 threads and for one per processor. They start before the limit
# (one whose start fails for lack of memory can leave Thread.start waiting for ever), and the limit leaves the
# room asked for: with one heap arena (MALLOC_ARENA_MAX=1) no other arena's reserve is there to draw on.
go = threading.Event()


def attempt_when_told(i):
    go.wait()
    attempt(i, [1, 2, 3, 4, None][i % 5])


threads = [threading.Thread(target=attempt_when_told, args=(i,)) for i in range(32)]
for thread in threads:
    thread.start()
limit_address_space(megabytes << 20)
go.set()
for thread in threads:
    thread.join()
report()
"""
)

# Each call from a new thread, whose C++ runtime data has never been used, with the address space used up but
# for a few heap blocks: the call's first allocation fails, and a C++ exception thrown then must not need any
# memory the loader would have to find for the thread (the C library ends the process when it cannot).
EXHAUSTED_CHILD = (
    PRESSURE_SETUP
    + r"""
libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
blocks = np.zeros(1 << 22, np.uint64)  # room to note the heap blocks taken, made before the limit
limit_address_space(256 << 20)  # thread stacks and heap arenas fit, the exhaustion is done below


def exhausted_attempt(trial, slack):
    maps, taken, count, size = [None] * 64, 0, 0, 1 << 30
    while size >= 4096 and taken < len(maps):  # the address space, in halving pieces
        try:
            maps[taken] = mmap.mmap(-1, size)
            taken += 1
        except OSError:
            size //= 2
    for size in (1 << 16, 4096, 512, 128, 32, 16):  # then the heap, down to its smallest blocks
        while count < blocks.size and (block := libc.malloc(size)):
            blocks[count] = block
            count += 1
    for _ in range(min(slack, count)):  # a few blocks given back
        count -= 1
        libc.free(int(blocks[count]))
    attempt(trial, 1)
    for i in range(count):
        libc.free(int(blocks[i]))
    del maps


for trial, slack in enumerate((0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 1024, 4096)):
    thread = threading.Thread(target=exhausted_attempt, args=(trial, slack))
    thread.start()
    thread.join()
report()
"""
)

ENTRY_POINTS = ["split", "split uint8", "cartoon", "read_png", "write_png"]


def run_pressure_child(program, entry, megabytes, folder):
    child = subprocess.run(
        [sys.executable, "-c", program, entry, str(megabytes), str(folder / "input.png")],
        capture_output=True,
        text=True,
        timeout=DEADLINE,
        env={**os.environ, "OMP_WAIT_POLICY": "passive", "MALLOC_ARENA_MAX": "1"},
    )
    return child.returncode, child.stdout.split(), child.stderr[-2000:]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_a_new_thread_out_of_memory_gets_a_memory_error(entry, tmp_path):
    status, outcomes, errors = run_pressure_child(EXHAUSTED_CHILD, entry, 256, tmp_path)
    assert status == 0, errors  # 127 with "cannot allocate memory for thread-local data" where it died
    assert set(outcomes) <= {"result", "MemoryError"} and len(outcomes) == 12, outcomes
    assert outcomes[0] == "MemoryError"  # the address space was used up indeed


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_concurrent_calls_under_address_space_limits_end_in_results_or_memory_errors(entry, tmp_path):
    # Every limit (the address space left beyond the child's own: from 1 MB, where most calls fail, to 3 GB) in
    # one test, two runs each, on concurrent children: the outcomes vary from run to run.
    limits = [1, 4, 16, 64, 256, 3072] * 2
    with ThreadPoolExecutor(4) as pool:
        runs = list(
            pool.map(lambda megabytes: run_pressure_child(CROWD_CHILD, entry, megabytes, tmp_path), limits)
        )
    for megabytes, (status, outcomes, errors) in zip(limits, runs):
        assert status == 0, (megabytes, errors)
        assert outcomes and set(outcomes) <= {"result", "MemoryError"}, (megabytes, outcomes)
