"""tvsplit.split of a dask array on a distributed cluster: the bits of split on the same numpy array, band by
band, for every band layout the rechunking makes, in both memory modes; its checks are split's; its tasks
change none of their inputs; with no client it says so."""
import functools
import logging
import re
import shutil
import subprocess
import sys
import warnings

import dask
import dask.array as da
import distributed
import numpy as np
import pytest

import tvsplit
from tvsplit import _dask_split
from support import REPO, bits, photo_like

HALO = tvsplit._core.BAND_HALO


@pytest.fixture(scope="module")
def client():
    # Two worker processes: the bands' states and halos go between processes, pickled, as on a real cluster.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None, host="127.0.0.1"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(params=["fast", "lean"])
def memory(request, monkeypatch, caplog):
    """tvsplit.split of a dask array run in each memory mode; checks that the mode ran."""
    monkeypatch.setattr(_dask_split, "split", functools.partial(_dask_split.split, memory=request.param))
    with caplog.at_level(logging.INFO, logger=_dask_split.__name__):
        yield request.param
    modes = [r.getMessage() for r in caplog.get_records("call") if r.name == _dask_split.__name__]
    assert modes and all(f"in {request.param} mode" in m for m in modes), modes


def same_results(expected, got):
    """Each of got (dask arrays) computed equals the numpy result of the same place, bit for bit."""
    for want, have in zip(expected, got):
        have = have.compute()
        assert have.dtype == want.dtype and have.shape == want.shape
        if want.dtype == np.float32:
            assert np.array_equal(bits(want), bits(have))
            assert not np.isnan(have).any()
        assert np.array_equal(want, have)


def grey(rows, columns):
    return photo_like(rows, columns, 1)[:, :, 0]


def rgb(rows, columns):
    return photo_like(rows, columns, 3)


@pytest.mark.parametrize(
    "image, chunks, lam, options",
    [
        pytest.param(grey(32, 32), (16, 32), 0.5, {}, id="grey 32x32, two bands"),
        pytest.param(
            rgb(91, 69), ((40, HALO, 40), 69, 3), 0.5, {}, id="RGB 91x69, unequal bands, one of the halo"
        ),
        pytest.param(grey(1, 50), (1, 50), 0.5, {}, id="one row"),
        pytest.param(rgb(1, 40), (1, 40, 3), 2.0, {}, id="one RGB row"),
        pytest.param(rgb(60, 1), (HALO, 1, 3), 0.5, {}, id="one column, bands of the halo, a short last chunk"),
        pytest.param(grey(50, 1), (4, 1), 0.5, {}, id="one grey column in chunks shorter than the halo"),
        pytest.param(rgb(50, 40), (4, 40, 3), 0.3, {}, id="chunks shorter than the halo, rechunked"),
        pytest.param(rgb(64, 48), (20, 10, 1), 0.5, {}, id="chunks of columns and channels, rechunked"),
        pytest.param(grey(HALO, 30), (HALO, 30), 0.5, {}, id="one band exactly the halo"),
        pytest.param(grey(2 * HALO, 30), (HALO, 30), 0.2, {}, id="two bands exactly the halo"),
        pytest.param(photo_like(40, 30, 4), (13, 30, 4), 0.5, {}, id="RGBA: alpha dropped"),
        pytest.param(photo_like(40, 30, 2), (13, 30, 2), 0.5, {}, id="grey with alpha: a 2-D result"),
        pytest.param(photo_like(40, 30, 1), (13, 30, 1), 0.5, {}, id="grey with a channel axis"),
        pytest.param(rgb(70, 50), (24, 50, 3), 0.5, {"iterations": 0}, id="no iteration"),
        pytest.param(rgb(70, 50), (24, 50, 3), 0.5, {"iterations": 7}, id="one short pass"),
        pytest.param(rgb(70, 50), (24, 50, 3), 0.5, {"iterations": 20}, id="20 iterations, never tested"),
        pytest.param(rgb(70, 50), (24, 50, 3), 0.5, {"iterations": 25}, id="25 iterations: tested at 10 and 20"),
        pytest.param(rgb(70, 50), (24, 50, 3), 0.5, {"dtype": np.uint8}, id="stored 8-bit samples"),
        pytest.param(rgb(70, 50), (24, 50, 3), 0.5, {"dtype": np.uint16}, id="stored 16-bit from uint8"),
        pytest.param(
            rgb(70, 50).astype(np.uint16) * 257,
            (24, 50, 3),
            0.5,
            {"dtype": np.uint16},
            id="stored 16-bit from uint16",
        ),
        pytest.param(rgb(70, 50).astype(np.uint16) * 251, (24, 50, 3), 0.5, {}, id="uint16 on its range"),
        pytest.param(
            rgb(70, 50) / np.float32(255), (24, 50, 3), 0.5, {"data_range": 1}, id="float32 on 0..1, mapped back"
        ),
        pytest.param(
            rgb(70, 50) / 255, (24, 50, 3), 0.5, {"data_range": 1, "dtype": np.uint8}, id="float64 stored"
        ),
        pytest.param(rgb(70, 50) > 128, (24, 50, 3), 0.5, {}, id="bool"),
        pytest.param(rgb(70, 50).astype(np.int16), (24, 50, 3), 0.5, {}, id="int16"),
    ],
)
def test_dask_split_has_the_bits_of_split(client, memory, image, chunks, lam, options):
    expected = tvsplit.split(image, lam, return_iterations=True, **options)
    array = da.from_array(image, chunks=chunks)
    got = tvsplit.split(array, lam, return_iterations=True, **options)
    assert got[2] == expected[2]
    same_results(expected[:2], got[:2])
    for result in got[:2]:
        assert isinstance(result, da.Array)
        assert result.chunks[0] == array.chunks[0]  # the input's row chunks, even where bands joined some


@pytest.mark.parametrize("channels, lam", [(3, 0.5), (1, 0.2)])
def test_a_photograph_sized_image_stops_where_split_stops(client, memory, channels, lam):
    # Long runs that the energy test ends, the sum of the terms continued over eight bands.
    image = photo_like(512, 512, channels)
    expected = tvsplit.split(image, lam, return_iterations=True)
    assert all(20 < n < 1000 for n in expected[2]), expected[2]
    got = tvsplit.split(da.from_array(image, chunks=(64, 128, channels)), lam, return_iterations=True)
    assert got[2] == expected[2]
    same_results(expected[:2], got[:2])


def test_an_image_from_a_dask_graph(client, memory):
    # Bands computed on the cluster from a graph (not an array held by the client), with uneven chunks.
    image = photo_like(100, 60, 3).astype(np.float32)
    lazy = da.from_array(image, chunks=(17, 60, 3)) * np.float32(2)
    expected = tvsplit.split(image * np.float32(2), 0.5, data_range=510)
    same_results(expected, tvsplit.split(lazy, 0.5, data_range=510))


@pytest.mark.parametrize(
    "image, arguments",
    [
        (np.zeros((4, 4, 5), np.uint8), {}),  # five channels
        (np.zeros((0, 4), np.uint8), {}),  # empty
        (np.zeros((4,), np.uint8), {}),  # 1-D
        (np.zeros((4, 4), np.complex64), {}),  # not real
        (np.zeros((4, 4), np.uint8), {"lam": -1}),
        (np.zeros((4, 4), np.uint8), {"lam": "1"}),
        (np.zeros((4, 4), np.uint8), {"iterations": -1}),
        (np.zeros((4, 4), np.uint8), {"iterations": 2.5}),
        (np.zeros((4, 4), np.uint8), {"threads": 0}),
        (np.zeros((4, 4), np.uint8), {"dtype": np.int32}),
        (np.zeros((4, 4), np.uint8), {"dtype": "no type"}),
        (np.zeros((4, 4), np.uint8), {"data_range": 0}),
    ],
)
def test_bad_arguments_are_refused_as_split_refuses_them(client, image, arguments):
    arguments = {"lam": 0.5, **arguments}
    lam = arguments.pop("lam")
    with pytest.raises((TypeError, ValueError)) as numpy_refusal:
        tvsplit.split(image, lam, **arguments)
    with pytest.raises(numpy_refusal.type) as dask_refusal:
        tvsplit.split(da.from_array(image), lam, **arguments)
    assert str(dask_refusal.value) == str(numpy_refusal.value)


def test_a_masked_dask_array_is_refused(client):
    masked = da.ma.masked_equal(da.from_array(np.arange(16, dtype=np.uint8).reshape(4, 4)), 3)
    with pytest.raises(TypeError, match="masked array"):
        tvsplit.split(masked, 0.5)


def test_unknown_chunk_sizes_are_refused(client):
    array = da.from_array(np.arange(40, dtype=np.uint8).reshape(8, 5))
    with pytest.raises(ValueError, match="unknown size.*compute_chunk_sizes"):
        tvsplit.split(array[array[:, 0] > 10], 0.5)


def test_floats_in_0_1_warn_from_the_callers_line_and_nothing_else_does(client):
    image = photo_like(30, 20, 3) / 255
    with pytest.warns(UserWarning, match=r"tvsplit.split: .*data_range=1\b") as caught:
        cartoon, _ = tvsplit.split(da.from_array(image, chunks=(15, 20, 3)), 0.5)
    assert len(caught) == 1 and caught[0].filename == __file__
    same_results(tvsplit.split(image, 0.5, data_range=255), (cartoon,))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tvsplit.split(da.from_array(image), 0.5, data_range=1)


@pytest.mark.parametrize("samples", [np.float32, np.uint8, np.uint16])
def test_the_pass_task_changes_none_of_its_inputs(samples):
    # A lost band is computed again from the same inputs: the tasks must leave them as they were. The lean mode
    # hands the task the input's own samples, which it puts on the 0..255 scale as split does.
    rng = np.random.default_rng(5)
    rows, columns = 15, 9
    scale = 255 if samples != np.uint16 else 65535
    f = (rng.random((HALO + rows + HALO, columns)) * scale).astype(samples)
    full_scale = tvsplit._checks.to_full_scale(f, scale).astype(np.float32)

    def state(n):
        return tuple((rng.random((n, columns)) * s).astype(np.float32) for s in (255, 1, 1))

    inputs = (f, state(rows), state(HALO), state(HALO))
    f_before = f.copy()
    before = [np.copy(a) for a in (*inputs[1], *inputs[2], *inputs[3])]
    own = (HALO, HALO + rows)
    first = _dask_split.advance_band(*inputs, own, 10, 0.5, True, scale)
    after = [*inputs[1], *inputs[2], *inputs[3]]
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(before, after))
    assert f.dtype == samples and np.array_equal(f.view(np.uint8), f_before.view(np.uint8))
    again = _dask_split.advance_band(*inputs, own, 10, 0.5, True, scale)
    assert len(first) == 4 and all(np.array_equal(bits(a), bits(b)) for a, b in zip(first, again))
    assert all(a.shape == (rows, columns) for a in first[:3]) and first[3].shape == (rows * columns,)
    on_full_scale = _dask_split.advance_band(full_scale, *inputs[1:], own, 10, 0.5, True)
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(first, on_full_scale))


@pytest.mark.parametrize(
    "chunks, bands",
    [
        ((HALO, HALO, HALO), (HALO, HALO, HALO)),  # kept
        ((30, 5), (35,)),  # a short last chunk joins the band before it
        ((4, 4, 4, 30), (12, 30)),  # short chunks join the ones after them until they make a band
        ((4, 4), (8,)),  # an image shorter than the halo is one band
        ((20, 0, 20), (20, 20)),  # empty chunks vanish
        ((5, 30, 3, 3), (41,)),  # both at once
    ],
)
def test_row_chunks_become_bands_of_at_least_the_halo(chunks, bands):
    assert _dask_split.band_rows(chunks, HALO) == bands


@pytest.mark.parametrize(
    "limit, mode",
    [("1MB", "lean"), ("8GB", "fast"), (0, "fast")],  # 0: no limit, the memory is unknown
)
def test_the_lean_mode_is_chosen_when_the_fast_one_would_not_fit(caplog, limit, mode):
    # 128x100 RGB: about 1.9 MB in the fast mode, more than half of two workers of 1 MB each.
    image = rgb(128, 100)
    expected = tvsplit.split(image, 0.5, dtype=np.uint8, return_iterations=True)
    # The workers share this process, far above such a limit: they must neither spill nor pause for it.
    never = {f"distributed.worker.memory.{what}": False for what in ("target", "spill", "pause", "terminate")}
    with dask.config.set(never), distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=False, memory_limit=limit, dashboard_address=None
    ) as cluster, distributed.Client(cluster):
        with caplog.at_level(logging.INFO, logger=_dask_split.__name__):
            got = tvsplit.split(
                da.from_array(image, chunks=(32, 100, 3)), 0.5, dtype=np.uint8, return_iterations=True
            )
        assert got[2] == expected[2]
        same_results(expected[:2], got[:2])
    (message,) = [r.getMessage() for r in caplog.records if r.name == _dask_split.__name__]
    assert f"in {mode} mode" in message, message


def test_an_unknown_memory_mode_is_refused(client):
    with pytest.raises(ValueError, match="memory must be one of"):
        _dask_split.BandedSplit(client, da.from_array(grey(20, 20)), 255.0, 0.5, memory="small")


NO_CLIENT = """
import sys
import numpy as np
import tvsplit
assert "dask" not in sys.modules and "distributed" not in sys.modules, "importing tvsplit imported dask"
tvsplit.split(np.zeros((3, 3), np.uint8), 0.5)
assert "dask" not in sys.modules, "the numpy split imported dask"
import dask
import dask.array as da
try:
    tvsplit.split(da.zeros((30, 30), dtype=np.uint8, chunks=15), 0.5)
except RuntimeError as error:
    print(error)
"""


def test_with_no_client_the_error_says_to_make_one():
    done = subprocess.run([sys.executable, "-c", NO_CLIENT], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "no" in done.stdout and "distributed.Client(" in done.stdout, done.stdout


@pytest.mark.parametrize("rows, band", [(70, HALO), (45, 15)])
def test_the_energy_sum_over_bands_has_the_bits_of_the_whole_planes(client, rows, band):
    # The bands' terms summed in band order, each band's last row with the row below it from its window, after
    # passes that moved the dual field away from zero.
    from tvsplit import _core

    image = photo_like(rows, 40, 1)[:, :, 0]
    banded = _dask_split.BandedSplit(client, da.from_array(image, chunks=(band, 40)), 255.0, 0.5)
    windows, states = banded.start()
    f = image.astype(np.float32)
    ubar, py, px = f.copy(), np.zeros_like(f), np.zeros_like(f)
    sums, wholes = [], []
    for k in range(8):
        states[0] = banded.advance(windows[0], states[0], 10, True, 0, k)
        sums.append(banded.energy_sum(states[0], 0, k))
        _core.advance_window(f, ubar, py, px, 10, 0.5)
        wholes.append(_core.continue_ordered_sum(0.0, _core.window_energy_terms(f, ubar, 0, rows, 0.5)))
    got = np.array(client.gather(sums), dtype=np.float32)
    assert np.array_equal(got.view(np.uint32), np.array(wholes, dtype=np.float32).view(np.uint32))


def test_the_documented_example_writes_the_tools_texture(run_tool, tmp_path):
    page = (REPO / "docs" / "python.md").read_text(encoding="utf-8")
    section = page[page.index("## Dask arrays") :]
    example = re.search(r"^```python\n(.*?)^```$", section, flags=re.S | re.M).group(1)
    shutil.copy(REPO / "examples" / "scene.png", tmp_path / "scene.png")
    (tmp_path / "example.py").write_text(example, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "texture.png").read_bytes() == run_tool(tmp_path / "scene.png", 0.5)[1]
