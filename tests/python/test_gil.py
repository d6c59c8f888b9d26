"""The GIL is released while the solver and the PNG codec run: another Python thread makes progress."""
import sys
import threading

import numpy as np
import pytest

import tvsplit
from tvsplit import _core
from support import photo_like

PLANE = photo_like(1024, 512, 1)[:, :, 0].astype(np.float32)  # float32, contiguous: no conversion before the call
NOISE = np.random.default_rng(8).integers(0, 256, size=(2048, 1024, 3)).astype(np.uint8)  # encodes slowly


def ran_alongside(call):
    """True when the main thread ran Python code while another thread was inside call.

    Forced GIL switches are put off for the length of the test, so the only way the main thread can run
    while the other is between 'started' and the end of call is that call releases the GIL. The main
    thread waits for the GIL from the moment the other sets 'started'; it only has to be woken within the
    call's length (a fraction of a second)."""
    started, finished = threading.Event(), threading.Event()
    progress, seen = [], []

    def other():
        started.set()
        call()
        seen.append(bool(progress))
        finished.set()

    thread = threading.Thread(target=other)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread.start()
        started.wait()
        progress.append(True)  # Python code: needs the GIL
        finished.wait()
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return seen == [True]


@pytest.mark.parametrize(
    "name",
    ["split", "cartoon", "write_png", "read_png", "advance_window"],
)
def test_another_thread_runs_while_the_work_is_done(name, tmp_path):
    path = tmp_path / "noise.png"
    tvsplit.write_png(path, NOISE)
    state = (PLANE.copy(), np.zeros_like(PLANE), np.zeros_like(PLANE))  # made before, not inside, the call
    calls = {
        "split": lambda: tvsplit.split(PLANE, 0.2, iterations=300, threads=1),
        "cartoon": lambda: tvsplit.cartoon(PLANE, 0.2, iterations=300, threads=1),
        "write_png": lambda: tvsplit.write_png(path, NOISE),
        "read_png": lambda: tvsplit.read_png(path),
        "advance_window": lambda: _core.advance_window(PLANE, *state, 300, 0.2),
    }
    assert ran_alongside(calls[name])


def test_the_check_sees_a_call_that_holds_the_gil():
    # The same check on compiled code that keeps the GIL must say so, or it would prove nothing.
    assert not ran_alongside(lambda: sum(range(20_000_000)))
