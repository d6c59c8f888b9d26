"""The banded split's pieces in tvsplit._core: a split run band by band in pure Python, as a cluster runs it, has
the bits of tvsplit.split; and the pieces refuse arrays they cannot take."""
import numpy as np
import pytest

import tvsplit
from tvsplit import _core
from support import bits, photo_like


def bands_of(rows, band_rows):
    """Bands of band_rows rows, a last one shorter than a halo joined to the one before it."""
    starts = list(range(0, rows, band_rows))
    ends = starts[1:] + [rows]
    if len(starts) > 1 and ends[-1] - starts[-1] < _core.BAND_HALO:
        starts.pop()
        ends.pop(-2)
    return list(zip(starts, ends))


def window(states, k, bands, part):
    """Band k's rows of one part of the state (0: ubar, 1: py, 2: px) with the halo rows its neighbours had."""
    halo = _core.BAND_HALO
    rows = [states[k][part]]
    if k > 0:
        rows.insert(0, states[k - 1][part][-halo:])
    if k + 1 < len(bands):
        rows.append(states[k + 1][part][:halo])
    return np.ascontiguousarray(np.concatenate(rows))


def banded_cartoon(f, lam, band_rows, iterations):
    """One channel's cartoon, each band's state (ubar, py, px) kept apart and advanced in its window pass after
    pass; the energy test's sum continued band after band. Returns the cartoon and the iterations run."""
    halo = _core.BAND_HALO
    bands = bands_of(f.shape[0], band_rows)
    states = [(f[b:e].copy(), np.zeros_like(f[b:e]), np.zeros_like(f[b:e])) for b, e in bands]
    schedule = _core.PassSchedule(iterations, f.size)
    while not schedule.done:
        passed, energy_sum = [], 0.0
        for k, (b, e) in enumerate(bands):
            top = max(0, b - halo)
            f_window = np.ascontiguousarray(f[top : min(f.shape[0], e + halo)])
            ubar, py, px = (window(states, k, bands, part) for part in range(3))
            _core.advance_window(f_window, ubar, py, px, schedule.next_iterations, lam)
            if schedule.next_tested:
                terms = _core.window_energy_terms(f_window, ubar, b - top, e - b, lam)
                energy_sum = _core.continue_ordered_sum(energy_sum, terms)
            passed.append(tuple(plane[b - top : e - top] for plane in (ubar, py, px)))
        states = passed
        schedule.finish(energy_sum)
    return np.concatenate([state[0] for state in states]), schedule.iterations


def texture_of(f, cartoon):
    """The split's texture: ((f + 20) - cartoon) * 6.375 in float32, clamped to 0..255."""
    return np.clip(((f + np.float32(20)) - cartoon) * np.float32(6.375), 0, 255).astype(np.float32)


@pytest.mark.parametrize(
    "image, lam, iterations, band_rows",
    [
        pytest.param(photo_like(70, 50, 3), 0.5, 1000, 11, id="colour, bands of one halo, the test ends the runs"),
        pytest.param(photo_like(70, 50, 3), 0.5, 1000, 30, id="colour, a short last band joined"),
        pytest.param(photo_like(64, 41, 1), 0.3, 35, 20, id="grey, a cap that is no multiple of 10"),
        pytest.param(photo_like(40, 33, 1), 0.8, 1000, 40, id="grey, one band"),
    ],
)
def test_a_banded_split_in_python_has_the_bits_of_split(image, lam, iterations, band_rows):
    cartoon, texture, ran = tvsplit.split(image, lam, iterations=iterations, return_iterations=True)
    if cartoon.ndim == 2:
        cartoon, texture = cartoon[:, :, np.newaxis], texture[:, :, np.newaxis]
    for c in range(image.shape[2]):
        f = np.ascontiguousarray(image[:, :, c], dtype=np.float32)
        banded, banded_ran = banded_cartoon(f, lam, band_rows, iterations)
        assert banded_ran == ran[c]
        assert np.array_equal(bits(banded), bits(cartoon[:, :, c]))
        assert np.array_equal(bits(texture_of(f, banded)), bits(texture[:, :, c]))
    if iterations == 1000:
        assert all(n < iterations for n in ran), "the energy test should end these runs"


def test_the_schedule_of_a_run_and_its_stop():
    schedule = _core.PassSchedule(35, 100)
    passes = []
    while not schedule.done:
        passes.append((schedule.next_iterations, schedule.next_tested))
        schedule.finish(float("nan"))  # a NaN energy never settles
    assert passes == [(10, True), (10, True), (10, True), (5, False)] and schedule.iterations == 35
    schedule = _core.PassSchedule(1000, 100)
    schedule.finish(7.0)
    schedule.finish(7.0)  # the same mean energy twice: settled
    assert schedule.done and schedule.iterations == 20
    assert _core.PASS_ITERATIONS == 10 and _core.BAND_HALO == 11


def test_continue_ordered_sum_is_the_sequential_loop():
    terms = np.random.default_rng(3).uniform(0, 300, 30000).astype(np.float32)
    for start in (0.0, -0.0, 1234.5, -1e6, 2.0**24):
        want = np.float32(start)
        for t in terms:
            want = np.float32(want + t)
        got = _core.continue_ordered_sum(start, terms)
        assert np.float32(got).tobytes() == want.tobytes(), start


def planes(rows=12, columns=5):
    f = np.arange(rows * columns, dtype=np.float32).reshape(rows, columns)
    return f, f.copy(), np.zeros_like(f), np.zeros_like(f)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f, u, py, px: _core.advance_window(f.astype(np.float64), u, py, px, 10, 0.5), "f must be float32"),
        (
            lambda f, u, py, px: _core.advance_window(f, u[:, :3].copy(), py, px, 10, 0.5),
            "ubar must have f's shape",
        ),
        (lambda f, u, py, px: _core.advance_window(f, u, py.T.copy(), px, 10, 0.5), "py must have f's shape"),
        (lambda f, u, py, px: _core.advance_window(f, u, py, np.asfortranarray(px[:5, :5]), 1, 0.5), "px must"),
        (lambda f, u, py, px: _core.advance_window(f, u, py, f[::-1], 1, 0.5), "px must be C-contiguous"),
        (lambda f, u, py, px: _core.advance_window(f, u, py, px.ravel(), 1, 0.5), "px must be 2-D, not 1-D"),
        (lambda f, u, py, px: _core.advance_window(f, u, u, px, 1, 0.5), "four different arrays"),
        (lambda f, u, py, px: _core.advance_window(f, u, py, px, -1, 0.5), "iterations must be >= 0"),
        (lambda f, u, py, px: _core.advance_window(f.tolist(), u, py, px, 1, 0.5), "f must be a numpy array"),
        (lambda f, u, py, px: _core.window_energy_terms(f, u, 10, 3, 0.5), "must lie in the window's 12 rows"),
        (lambda f, u, py, px: _core.window_energy_terms(f, u, -1, 3, 0.5), "must lie in the window's 12 rows"),
        (lambda f, u, py, px: _core.window_energy_terms(f, u[:6], 0, 3, 0.5), "ubar must have f's shape"),
        (lambda f, u, py, px: _core.continue_ordered_sum(0.0, f), "terms must be 1-D, not 2-D"),
        (lambda f, u, py, px: _core.continue_ordered_sum(0.0, f.ravel()[::2]), "terms must be C-contiguous"),
        (lambda f, u, py, px: _core.PassSchedule(10, 0), "pixels must be >= 1"),
    ],
)
def test_bad_arguments_raise_value_error(call, message):
    f, u, py, px = planes()
    before = [a.copy() for a in (u, py, px)]
    with pytest.raises(ValueError, match=message):
        call(f, u, py, px)
    assert all(np.array_equal(a, b) for a, b in zip((u, py, px), before)), "nothing written"


def test_a_read_only_state_is_refused():
    f, u, py, px = planes()
    u.flags.writeable = False
    with pytest.raises(ValueError, match="ubar must be writable"):
        _core.advance_window(f, u, py, px, 1, 0.5)
