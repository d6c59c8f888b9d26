"""The batch runner's processes: a worker that dies costs only its file, a stopped batch leaves no process
and no temporary file behind, and --skip-existing resumes a batch that was stopped."""
import os
import shutil
import signal
import subprocess
import sys

import pytest

import tvsplit
from processes import descendants, running, spawned_workers, wait_until
from support import PNGSUITE, REPO, photo_like

SMALL = {
    "b_grey": PNGSUITE / "basn0g08.png",
    "c_rgba": PNGSUITE / "basn6a08.png",
    "d_deep": PNGSUITE / "basn2c16.png",
    "e_scene": REPO / "examples" / "scene.png",
}
LAM = "0.5"


@pytest.fixture(scope="module")
def expected(tmp_path_factory, tvsplit_exe):
    """The tool's outputs for the small files, by output name."""
    folder = tmp_path_factory.mktemp("expected")
    outputs = {}
    for name, source in SMALL.items():
        cartoon, texture = folder / f"{name}_cartoon.png", folder / f"{name}_texture.png"
        subprocess.run([tvsplit_exe, source, LAM, cartoon, texture], check=True, stdout=subprocess.DEVNULL)
        outputs[cartoon.name], outputs[texture.name] = cartoon.read_bytes(), texture.read_bytes()
    return outputs


@pytest.fixture(scope="module")
def big_image(tmp_path_factory):
    """An image whose split takes a good part of a second, far longer than a test needs to act."""
    path = tmp_path_factory.mktemp("big") / "big.png"
    tvsplit.write_png(str(path), photo_like(600, 800, 3))
    return path


def make_inputs(folder, big_image, big_names):
    folder.mkdir()
    for name in big_names:
        shutil.copy(big_image, folder / f"{name}.png")
    for name, source in SMALL.items():
        shutil.copy(source, folder / f"{name}.png")
    return folder


def start_batch(in_dir, out, *options):
    return subprocess.Popen(
        [sys.executable, "-m", "tvsplit.batch", in_dir, out, "--lam", LAM, *options],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


def check_small_outputs(out, expected):
    for name, data in expected.items():
        assert (out / name).read_bytes() == data, name


def test_a_killed_worker_costs_only_its_file(tmp_path, big_image, expected):
    """One worker: the first file (the big one) goes to it at once; killed, it loses that file alone, a new
    worker splits the others, and the temporary file it was writing is removed, no other."""
    in_dir = make_inputs(tmp_path / "in", big_image, ["a_big"])
    out = tmp_path / "out"
    out.mkdir()
    batch = start_batch(in_dir, out, "--workers", "1")
    (worker,) = wait_until(lambda: spawned_workers(batch.pid), what="the worker")
    # what the writer leaves beside its target while it writes, and one of another process
    (out / f".a_big_cartoon.png.{worker}-1.tmp").write_bytes(b"half a PNG")
    (out / ".other.png.1-1.tmp").write_bytes(b"not the batch's")
    os.kill(worker, signal.SIGKILL)
    _, errors = batch.communicate(timeout=600)
    assert batch.returncode == 1, errors
    assert errors.splitlines() == [
        f"{in_dir / 'a_big.png'}: not split: the worker process died (killed by SIGKILL)"
    ]
    check_small_outputs(out, expected)
    assert sorted(p.name for p in out.iterdir()) == sorted([*expected, ".other.png.1-1.tmp"])


@pytest.mark.parametrize(
    "how, where",
    [
        pytest.param(signal.SIGTERM, [], id="SIGTERM, local pool"),
        pytest.param(signal.SIGINT, [], id="Ctrl-C, local pool"),
        pytest.param(signal.SIGHUP, [], id="SIGHUP, local pool"),
        pytest.param(signal.SIGTERM, ["--cluster", "local"], id="SIGTERM, local Dask cluster"),
        pytest.param(signal.SIGINT, ["--cluster", "local"], id="Ctrl-C, local Dask cluster"),
    ],
)
def test_a_stopped_batch_leaves_no_process_and_no_temporary_file(tmp_path, big_image, how, where):
    in_dir = make_inputs(tmp_path / "in", big_image, ["a_big", "b_big"])
    out = tmp_path / "out"
    batch = start_batch(in_dir, out, "--workers", "2", *where)
    wait_until(lambda: len(spawned_workers(batch.pid)) == 2, what="two workers")
    if where:  # Dask's workers: once they have started, when one has split a file
        wait_until(lambda: any(out.glob("*.png")), what="a first output")
    started = descendants(batch.pid)
    if how == signal.SIGTERM:
        batch.send_signal(how)
    else:
        os.killpg(batch.pid, how)  # as a terminal sends Ctrl-C and its hangup: to the whole process group
    _, errors = batch.communicate(timeout=120)
    assert batch.returncode == 128 + how, errors
    assert errors.splitlines() == [f"stopped by {how.name}: the files not done are not written"]
    wait_until(lambda: not any(running(pid) for pid in started), timeout=60, what="the workers to end")
    assert not [p for p in out.iterdir() if p.name.endswith(".tmp")]


def test_skip_existing_resumes_a_stopped_batch(tmp_path, big_image, expected, tvsplit_exe):
    """A batch stopped after its first file; outputs then broken by hand: a rerun with --skip-existing keeps
    the complete pairs as they are and makes the others."""
    in_dir = make_inputs(tmp_path / "in", big_image, ["z_big"])
    out = tmp_path / "out"
    batch = start_batch(in_dir, out, "--workers", "1")
    first = [out / "b_grey_cartoon.png", out / "b_grey_texture.png"]
    wait_until(lambda: all(path.exists() for path in first), what="the first file's outputs")
    batch.send_signal(signal.SIGTERM)
    _, errors = batch.communicate(timeout=120)
    assert batch.returncode == 128 + signal.SIGTERM, errors
    (out / "c_rgba_cartoon.png").write_bytes(b"no PNG")  # undecodable: made again
    (out / "d_deep_texture.png").unlink(missing_ok=True)  # half a pair: made again
    kept = {path: os.stat(path) for path in first}

    batch = start_batch(in_dir, out, "--workers", "1", "--skip-existing")
    _, errors = batch.communicate(timeout=600)
    assert batch.returncode == 0, errors
    check_small_outputs(out, expected)
    for path, before in kept.items():
        after = os.stat(path)
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), path
    big = [out / "z_big_cartoon.png", out / "z_big_texture.png"]
    subprocess.run(
        [tvsplit_exe, big_image, LAM, tmp_path / "c.png", tmp_path / "t.png"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    assert [p.read_bytes() for p in big] == [(tmp_path / n).read_bytes() for n in ("c.png", "t.png")]
