"""python3 -m tvsplit.batch: the tool's bytes for every good file, one line for each bad one, locally and on
Dask clusters."""
import os
import pty
import shutil
import subprocess
import sys

import pytest

from support import PNGSUITE, REPO

GOOD = {
    "grey": PNGSUITE / "basn0g08.png",
    "rgba": PNGSUITE / "basn6a08.png",
    "deep": PNGSUITE / "basn2c16.png",  # 16 bits per sample
    "scene": REPO / "examples" / "scene.png",
}
LAM = 0.5


@pytest.fixture(scope="module")
def folder(tmp_path_factory, tvsplit_exe):
    """IN_DIR with good files and two broken ones; the tool's outputs for the good ones in EXPECTED/."""
    root = tmp_path_factory.mktemp("batch")
    (root / "in").mkdir()
    (root / "expected").mkdir()
    for name, source in GOOD.items():
        shutil.copy(source, root / "in" / f"{name}.png")
        subprocess.run(
            [tvsplit_exe, source, str(LAM), root / "expected" / f"{name}_cartoon.png",
             root / "expected" / f"{name}_texture.png"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    (root / "in" / "broken.png").write_bytes(b"this is no PNG\n")
    scene = GOOD["scene"].read_bytes()
    (root / "in" / "cut.png").write_bytes(scene[: len(scene) // 3])
    (root / "in" / "notes.txt").write_text("not an image, not a .png name: ignored\n")
    return root


def run_batch(folder, out, *options, **kwargs):
    command = [sys.executable, "-m", "tvsplit.batch", folder / "in", out, "--lam", str(LAM), *options]
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def check_outputs(folder, out, result):
    """The good files have the tool's bytes, the broken ones one line each and no outputs, exit status 1."""
    assert result.returncode == 1, result.stderr
    for name in GOOD:
        for kind in ("cartoon", "texture"):
            made = (out / f"{name}_{kind}.png").read_bytes()
            assert made == (folder / "expected" / f"{name}_{kind}.png").read_bytes(), (name, kind)
    lines = sorted(line for line in result.stderr.splitlines() if "broken.png" in line or "cut.png" in line)
    assert len(lines) == 2, result.stderr
    assert lines[0].startswith(str(folder / "in" / "broken.png") + ": cannot read it:")
    assert lines[1].startswith(str(folder / "in" / "cut.png") + ": cannot read it:")
    assert sorted(p.name for p in out.iterdir()) == sorted(
        f"{name}_{kind}.png" for name in GOOD for kind in ("cartoon", "texture")
    )


@pytest.mark.parametrize(
    "options",
    [
        pytest.param([], id="a pool sized to the machine"),
        pytest.param(["--workers", "2", "--threads", "3"], id="two processes of three threads"),
        pytest.param(["--cluster", "local", "--workers", "2"], id="a local Dask cluster"),
    ],
)
def test_batch_writes_the_tools_bytes_and_names_the_broken_files(folder, tmp_path, options):
    out = tmp_path / "out"
    check_outputs(folder, out, run_batch(folder, out, *options))


def test_batch_on_a_distributed_cluster_of_two_worker_processes(folder, tmp_path):
    from distributed import LocalCluster

    out = tmp_path / "out"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        result = run_batch(folder, out, "--scheduler", cluster.scheduler_address)
        workers = len(cluster.scheduler_info["workers"])
    assert workers == 2
    check_outputs(folder, out, result)


def test_a_failed_write_is_named_and_the_other_output_still_written(folder, tmp_path):
    out = tmp_path / "out"
    (out / "grey_cartoon.png").mkdir(parents=True)  # a folder where the cartoon should go
    result = run_batch(folder, out)
    assert result.returncode == 1
    line = next(line for line in result.stderr.splitlines() if line.startswith(str(folder / "in" / "grey.png")))
    assert line == f"{folder / 'in' / 'grey.png'}: cannot write {out / 'grey_cartoon.png'}: Is a directory"
    assert (out / "grey_texture.png").read_bytes() == (folder / "expected" / "grey_texture.png").read_bytes()


def test_all_good_is_exit_status_0(folder, tmp_path):
    good = tmp_path / "good"
    good.mkdir()
    shutil.copy(GOOD["grey"], good / "one.png")
    shutil.copy(GOOD["rgba"], good / "two.PNG")  # any case of .png
    result = subprocess.run(
        [sys.executable, "-m", "tvsplit.batch", good, tmp_path / "out", "--lam", str(LAM)],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0 and result.stderr == ""
    assert (tmp_path / "out" / "two_texture.png").read_bytes() == (folder / "expected" / "rgba_texture.png").read_bytes()


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["--lam", "-1"], "--lam"),  # λ below 0
        (["--lam", "nan"], "--lam"),
        (["--lam", "x"], "--lam"),
        (["--lam", "٥"], "--lam"),  # a digit to Python's float(), not to the tool
        (["--lam", "1e39"], "too large"),
        (["--lam", "0.5", "--workers", "0"], "--workers"),
        (["--lam", "0.5", "--scheduler", "tcp://127.0.0.1:1", "--cluster", "local"], "not allowed"),
    ],
)
def test_usage_errors_exit_2_before_any_work(folder, tmp_path, arguments, words):
    result = subprocess.run(
        [sys.executable, "-m", "tvsplit.batch", folder / "in", tmp_path / "out", *arguments],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 2 and words in result.stderr
    assert not (tmp_path / "out").exists()


def test_progress_bar_only_on_a_terminal(folder, tmp_path):
    piped = run_batch(folder, tmp_path / "piped")
    assert "image/s" not in piped.stderr and "100%" not in piped.stderr
    leader, follower = pty.openpty()
    try:
        with subprocess.Popen(
            [sys.executable, "-m", "tvsplit.batch", folder / "in", tmp_path / "tty", "--lam", str(LAM)],
            stdout=subprocess.DEVNULL, stderr=follower,
        ) as child:
            os.close(follower)
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal's other end closed: the child is done
                    break
                if not chunk:
                    break
                shown += chunk
            assert child.wait(timeout=600) == 1
    finally:
        os.close(leader)
    assert b"100%" in shown and b"6/6" in shown
