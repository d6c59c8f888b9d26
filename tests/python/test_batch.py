"""python3 -m tvsplit.batch: the tool's bytes for every good file, one line for each bad one, locally and on
Dask clusters."""
import os
import pty
import shutil
import subprocess
import sys

import numpy as np
import pytest

from support import PNGSUITE, REPO, decode_png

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
            [
                tvsplit_exe,
                source,
                str(LAM),
                root / "expected" / f"{name}_cartoon.png",
                root / "expected" / f"{name}_texture.png",
            ],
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
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0 and result.stderr == ""
    assert (tmp_path / "out" / "two_texture.png").read_bytes() == (
        folder / "expected" / "rgba_texture.png"
    ).read_bytes()


@pytest.mark.parametrize(
    "arguments, words",
    [
        (["--lam", "-1"], "--lam"),  # λ below 0
        (["--lam", "nan"], "--lam"),
        (["--lam", "x"], "--lam"),
        (["--lam", "٥"], "--lam"),  # a digit to Python's float(), not to the tool
        (["--lam", "1e39"], "too large"),
        (["--lam", "0.5", "--workers", "0"], "--workers"),
        (["--lam", "0.5", "--iterations", "-1"], "--iterations"),
        (["--lam", "0.5", "--iterations", "2147483648"], "--iterations"),
        (["--lam", "0.5", "--iterations", "٥"], "--iterations"),
        (["--lam", "0.5", "--scheduler", "tcp://127.0.0.1:1", "--cluster", "local"], "not allowed"),
        (["--lam", "0.5", "--depth", "12"], "--depth"),
        (["--lam", "0.5", "--compression", "best"], "--compression"),
    ],
)
def test_usage_errors_exit_2_before_any_work(folder, tmp_path, arguments, words):
    result = subprocess.run(
        [sys.executable, "-m", "tvsplit.batch", folder / "in", tmp_path / "out", *arguments],
        capture_output=True,
        text=True,
        timeout=60,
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
            stdout=subprocess.DEVNULL,
            stderr=follower,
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


def tool_outputs(tvsplit_exe, source, folder, *options):
    """The bytes of the tool's cartoon and texture for a PNG file."""
    cartoon, texture = folder / "tool_cartoon.png", folder / "tool_texture.png"
    subprocess.run(
        [tvsplit_exe, *options, source, str(LAM), cartoon, texture], check=True, stdout=subprocess.DEVNULL
    )
    return cartoon.read_bytes(), texture.read_bytes()


def pillow_copy(source, target, **save):
    """Saves a PNG's samples in another format with Pillow (16-bit grey as 16 bits)."""
    from PIL import Image

    pixels, info = decode_png(source)
    if info["bitdepth"] == 16:
        image = Image.fromarray(pixels[..., 0].astype(np.uint16))
    else:
        image = Image.fromarray(
            pixels.astype(np.uint8).squeeze(axis=2) if pixels.shape[2] == 1 else pixels.astype(np.uint8)
        )
    image.save(target, **save)
    return target


def test_other_formats_give_the_tools_bytes_for_the_same_samples(tmp_path, tvsplit_exe):
    """Lossless files hold the samples of a PNG: their outputs are the tool's for that PNG (16-bit grey cut
    to its high bytes, alpha ignored, the EXIF orientation applied); a JPEG's are the tool's for a PNG of
    the pixels Pillow decodes; a damaged file and one that is no image get a line each."""
    from PIL import Image

    in_dir, out = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    scene, grey16, rgba = GOOD["scene"], PNGSUITE / "basn0g16.png", GOOD["rgba"]
    same_as = {
        "scene_tiff": (pillow_copy(scene, in_dir / "scene_tiff.tif"), scene),
        "grey16": (pillow_copy(grey16, in_dir / "grey16.TIFF"), grey16),
        "rgba_tiff": (pillow_copy(rgba, in_dir / "rgba_tiff.tiff"), rgba),
        "scene_webp": (pillow_copy(scene, in_dir / "scene_webp.webp", lossless=True), scene),
        "scene_bmp": (pillow_copy(scene, in_dir / "scene_bmp.bmp"), scene),
        "png_named_jpg": (shutil.copy(scene, in_dir / "png_named_jpg.jpg"), scene),
        "plain_png": (shutil.copy(scene, in_dir / "plain_png.png"), scene),
    }
    # turned upside down in the file, shown upright through its orientation tag (3: rotated by 180°)
    upright = tmp_path / "upright.png"
    Image.open(scene).save(upright)
    orientation = Image.Exif()
    orientation[0x0112] = 3
    Image.open(scene).rotate(180).save(in_dir / "turned.webp", lossless=True, exif=orientation.tobytes())
    same_as["turned"] = (in_dir / "turned.webp", upright)
    photo = pillow_copy(scene, in_dir / "photo.jpeg", quality=90)
    decoded = tmp_path / "decoded.png"
    Image.open(photo).save(decoded)
    same_as["photo"] = (photo, decoded)
    (in_dir / "cut.jpg").write_bytes(photo.read_bytes()[:300])
    (in_dir / "junk.tif").write_bytes(b"II*\0 not really a TIFF")

    result = run_batch(tmp_path, out, "--workers", "2")
    assert result.returncode == 1, result.stderr
    for name, (_, source) in same_as.items():
        made = (out / f"{name}_cartoon.png").read_bytes(), (out / f"{name}_texture.png").read_bytes()
        assert made == tool_outputs(tvsplit_exe, source, tmp_path), name
    lines = sorted(result.stderr.splitlines())
    assert len(lines) == 2, result.stderr
    assert lines[0].startswith(f"{in_dir / 'cut.jpg'}: cannot read it: a damaged image")
    assert lines[1].startswith(f"{in_dir / 'junk.tif'}: cannot read it: ")


def test_iterations_are_the_tools(folder, tmp_path, tvsplit_exe):
    out = tmp_path / "out"
    result = run_batch(folder, out, "--iterations", "7")
    assert result.returncode == 1  # the two broken files
    for name in ("scene", "deep"):
        made = (out / f"{name}_cartoon.png").read_bytes(), (out / f"{name}_texture.png").read_bytes()
        assert made == tool_outputs(tvsplit_exe, GOOD[name], tmp_path, "-i", "7"), name
        assert made != tuple(
            (folder / "expected" / f"{name}_{k}.png").read_bytes() for k in ("cartoon", "texture")
        )


def listing(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


@pytest.mark.parametrize(
    "why, names, out_name, refused",
    [
        ("an input named as another's output", ["x.png", "x_cartoon.png"], "in", "x_cartoon.png"),
        ("a texture of another format's input", ["x.jpg", "x_texture.png"], "in", "x_texture.png"),
        ("OUT_DIR a link to IN_DIR", ["x.png", "x_cartoon.png"], "link", "x_cartoon.png"),
    ],
)
def test_outputs_that_would_replace_inputs_are_refused_before_anything_is_written(
    tmp_path, why, names, out_name, refused
):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    for name in names:
        shutil.copy(GOOD["grey"], in_dir / name)
    (tmp_path / "link").symlink_to(in_dir)
    before = listing(in_dir)
    result = subprocess.run(
        [sys.executable, "-m", "tvsplit.batch", in_dir, tmp_path / out_name, "--lam", "0.5"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1
    first, last = result.stderr.splitlines()
    assert first.startswith(f"{in_dir / refused}: an input that the output of ")
    assert last == "nothing was written"
    assert listing(in_dir) == before


def test_out_dir_equal_to_in_dir_works_when_nothing_collides(folder, tmp_path):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    shutil.copy(GOOD["grey"], in_dir / "grey.png")
    result = run_batch(tmp_path, in_dir)
    assert (result.returncode, result.stderr) == (0, "")
    assert sorted(p.name for p in in_dir.iterdir()) == ["grey.png", "grey_cartoon.png", "grey_texture.png"]
    assert (in_dir / "grey_cartoon.png").read_bytes() == (folder / "expected" / "grey_cartoon.png").read_bytes()


def test_clashing_names_and_dangling_links_are_reported(folder, tmp_path):
    """x.png and x.jpg would write the same outputs: the first by name is split, the other named; a link to
    nothing with an image name gets a line too. The run goes on and ends with status 1."""
    in_dir, out = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    shutil.copy(GOOD["grey"], in_dir / "x.jpg")
    shutil.copy(GOOD["rgba"], in_dir / "x.png")
    (in_dir / "gone.png").symlink_to(tmp_path / "nowhere.png")
    result = run_batch(tmp_path, out)
    assert result.returncode == 1
    assert sorted(result.stderr.splitlines()) == [
        f"{in_dir / 'gone.png'}: not split, a symbolic link to nothing ({tmp_path / 'nowhere.png'})",
        f"{in_dir / 'x.png'}: not split, its outputs would replace those of {in_dir / 'x.jpg'}",
    ]
    assert (out / "x_cartoon.png").read_bytes() == (folder / "expected" / "grey_cartoon.png").read_bytes()
    assert sorted(p.name for p in out.iterdir()) == ["x_cartoon.png", "x_texture.png"]


def test_names_with_several_dots_keep_all_but_the_suffix(folder, tmp_path):
    """a.b.png and a.c.png are two images with two pairs of outputs, not one pair written twice."""
    in_dir, out = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    shutil.copy(GOOD["grey"], in_dir / "a.b.png")
    shutil.copy(GOOD["rgba"], in_dir / "a.c.png")
    result = run_batch(tmp_path, out)
    assert (result.returncode, result.stderr) == (0, "")
    assert sorted(p.name for p in out.iterdir()) == [
        "a.b_cartoon.png",
        "a.b_texture.png",
        "a.c_cartoon.png",
        "a.c_texture.png",
    ]
    assert (out / "a.b_cartoon.png").read_bytes() == (folder / "expected" / "grey_cartoon.png").read_bytes()
    assert (out / "a.c_cartoon.png").read_bytes() == (folder / "expected" / "rgba_cartoon.png").read_bytes()
