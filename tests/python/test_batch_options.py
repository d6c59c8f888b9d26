"""tvsplit-batch's options beyond the split: the tool's --depth and --compression (its bytes), --recursive
(subfolders mirrored into OUT_DIR), the entries it skips (each named on standard error), --version, and the
threads of its workers."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tvsplit
from support import PNGSUITE, REPO
from tvsplit._images import NOT_READ
from tvsplit._pool import run_local

SCENE = REPO / "examples" / "scene.png"
GREY = PNGSUITE / "basn0g08.png"
RGBA = PNGSUITE / "basn6a08.png"
DEEP = PNGSUITE / "basn2c16.png"  # RGB, 16 bits per sample
GREY16 = PNGSUITE / "basn0g16.png"
LAM = "0.5"
ITERATIONS = "40"


def batch(in_dir, out, *options):
    command = [sys.executable, "-m", "tvsplit.batch", in_dir, out, "--lam", LAM, "--iterations", ITERATIONS]
    return subprocess.run([*command, *options], capture_output=True, text=True, timeout=600)


def outputs(folder, name):
    return (folder / f"{name}_cartoon.png").read_bytes(), (folder / f"{name}_texture.png").read_bytes()


def bit_depth(png):
    return png[24]  # IHDR's bit depth: 8 signature bytes, the chunk's length and type, width and height


@pytest.mark.parametrize(
    "options, depth, changes_bytes",
    [
        pytest.param([], 8, False, id="8-bit, default compression"),
        pytest.param(["--depth", "16"], 16, True, id="--depth 16"),
        pytest.param(["-d", "8"], 8, False, id="-d 8"),
        pytest.param(["--compression", "fast"], 8, True, id="--compression fast"),
        pytest.param(["--compression", "small"], 8, True, id="--compression small"),
        pytest.param(["-d", "16", "-c", "fast"], 16, True, id="-d 16 -c fast"),
    ],
)
def test_depth_and_compression_give_the_tools_bytes(tmp_path, run_tool, options, depth, changes_bytes):
    """Each output is the tool's with the same options: 16-bit inputs at full precision with --depth 16, a
    16-bit grey TIFF as the 16-bit PNG of its samples. Options that change the tool's bytes change the
    batch's, so none of them is dropped on the way."""
    from PIL import Image

    in_dir, out = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    same_as = {"scene": SCENE, "deep": DEEP, "grey16": GREY16, "grey16_tiff": GREY16}
    for name, source in same_as.items():
        if name != "grey16_tiff":
            shutil.copy(source, in_dir / f"{name}.png")
    Image.fromarray(tvsplit.read_png(GREY16, depth=16)[..., 0]).save(in_dir / "grey16_tiff.tif")
    result = batch(in_dir, out, *options)
    assert (result.returncode, result.stderr) == (0, "")
    differs = False
    for name, source in same_as.items():
        tool = run_tool(source, LAM, "-i", ITERATIONS, *options)
        assert outputs(out, name) == tool, name
        assert [bit_depth(png) for png in tool] == [depth, depth], name
        differs |= tool != run_tool(source, LAM, "-i", ITERATIONS)
    assert differs == changes_bytes


def make_tree(root):
    """IN_DIR with images at three levels (a.png at two of them, of different images), and entries of
    other types: a text file, a FIFO with an image name, a symbolic link to a folder, an empty folder."""
    in_dir = root / "in"
    (in_dir / "sub" / "deeper").mkdir(parents=True)
    (in_dir / "empty").mkdir()
    shutil.copy(SCENE, in_dir / "a.png")
    shutil.copy(GREY, in_dir / "sub" / "a.png")
    shutil.copy(RGBA, in_dir / "sub" / "deeper" / "c.png")
    (in_dir / "notes.txt").write_text("not an image\n")
    (in_dir / "sub" / "notes.md").write_text("not an image either\n")
    os.mkfifo(in_dir / "pipe.png")
    (in_dir / "link").symlink_to(in_dir / "sub")
    return in_dir


def not_an_image_name(path):
    return (
        f"{path}: skipped, its name has none of the image suffixes (.png, .jpg, .jpeg, .tif, .tiff, .webp, .bmp)"
    )


def test_entries_that_are_not_split_are_each_named(tmp_path, run_tool):
    """Without --recursive only IN_DIR's own images are split; every other entry gets a line saying why it
    was skipped, and skipping is no failure."""
    in_dir, out = make_tree(tmp_path), tmp_path / "out"
    result = batch(in_dir, out)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stderr.splitlines()) == [
        f"{in_dir / 'empty'}: skipped, a folder (--recursive splits the images in it)",
        f"{in_dir / 'link'}: skipped, a folder (--recursive splits the images in it)",
        not_an_image_name(in_dir / "notes.txt"),
        f"{in_dir / 'pipe.png'}: skipped, not a regular file",
        f"{in_dir / 'sub'}: skipped, a folder (--recursive splits the images in it)",
    ]
    assert sorted(p.name for p in out.iterdir()) == ["a_cartoon.png", "a_texture.png"]
    assert outputs(out, "a") == run_tool(SCENE, LAM, "-i", ITERATIONS)


def test_recursive_mirrors_subfolders_into_out_dir(tmp_path, run_tool):
    """--recursive: each subfolder's images go to the same subfolder of OUT_DIR, made as needed (none for a
    folder without images); a symbolic link to a folder is not followed, and OUT_DIR inside IN_DIR is not
    read again by a second run."""
    in_dir = make_tree(tmp_path)
    out = in_dir / "out"
    expected = {
        out: {"a": run_tool(SCENE, LAM, "-i", ITERATIONS)},
        out / "sub": {"a": run_tool(GREY, LAM, "-i", ITERATIONS)},
        out / "sub" / "deeper": {"c": run_tool(RGBA, LAM, "-i", ITERATIONS)},
    }
    skipped = [
        f"{in_dir / 'link'}: skipped, a symbolic link to a folder",
        not_an_image_name(in_dir / "notes.txt"),
        f"{in_dir / 'pipe.png'}: skipped, not a regular file",
        not_an_image_name(in_dir / "sub" / "notes.md"),
    ]
    for again in (False, True):
        result = batch(in_dir, out, "--recursive")
        assert result.returncode == 0, result.stderr
        assert sorted(result.stderr.splitlines()) == sorted(
            skipped + ([f"{out}: skipped, the output folder"] if again else [])
        )
        made = sorted(str(p.relative_to(out)) for p in out.rglob("*"))
        assert made == [
            "a_cartoon.png",
            "a_texture.png",
            "sub",
            "sub/a_cartoon.png",
            "sub/a_texture.png",
            "sub/deeper",
            "sub/deeper/c_cartoon.png",
            "sub/deeper/c_texture.png",
        ]
        for folder, files in expected.items():
            for name, tool in files.items():
                assert outputs(folder, name) == tool, (folder, name)


def test_a_subfolder_whose_output_folder_cannot_be_made_fails_alone(tmp_path, run_tool):
    in_dir, out = tmp_path / "in", tmp_path / "out"
    (in_dir / "sub").mkdir(parents=True)
    shutil.copy(SCENE, in_dir / "a.png")
    shutil.copy(GREY, in_dir / "sub" / "b.png")
    out.mkdir()
    (out / "sub").write_text("a file where the folder would go\n")
    result = batch(in_dir, out, "-r")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"{in_dir / 'sub' / 'b.png'}: cannot make the folder {out / 'sub'}: File exists"
    ]
    assert outputs(out, "a") == run_tool(SCENE, LAM, "-i", ITERATIONS)


@pytest.mark.parametrize(
    "command",
    [
        pytest.param([str(Path(sys.executable).with_name("tvsplit-batch"))], id="tvsplit-batch"),
        pytest.param([sys.executable, "-m", "tvsplit.batch"], id="python -m tvsplit.batch"),
    ],
)
@pytest.mark.parametrize("option", ["--version", "-V"])
def test_version_is_the_tools_first_line_in_form(tvsplit_exe, command, option):
    tool = subprocess.run([tvsplit_exe, "-V"], capture_output=True, text=True, check=True).stdout
    name, version = tool.splitlines()[0].split(" ")
    assert name == "tvsplit"
    result = subprocess.run([*command, option], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"tvsplit-batch {version}\n", "")


def threads_of_a_worker(source, folder, threads):
    """Work for the pool: splits and writes a small image as the batch does, then tells the thread limit
    the worker was started with and how many threads its process has."""
    cartoon, _ = tvsplit.split(np.arange(48, dtype=np.uint8).reshape(6, 8), 0.5, threads=threads)
    tvsplit.write_png(os.path.join(folder, f"{source}.png"), cartoon)
    return os.environ.get("OMP_THREAD_LIMIT"), len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("workers, threads", [(1, 1), (2, None), (1, None)])
def test_workers_run_at_most_their_share_of_threads(tmp_path, workers, threads):
    """A worker's reads and writes run on its share of the processors too, not on a team of all of them:
    besides its main thread and the module's team of one thread (started at import), the team of its reads and
    writes and the team of its splits, `share` threads each."""
    share = threads or max(1, tvsplit._core.processor_count() // workers)
    jobs = [(f"job{number}", tmp_path) for number in range(3)]
    answers = dict(run_local(threads_of_a_worker, jobs, workers, {"threads": threads}))
    assert sorted(answers) == [source for source, _ in jobs]
    for limit, count in answers.values():
        assert limit == str(share)
        assert count <= 2 + 2 * share, (count, share)
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"{source}.png" for source, _ in jobs]


def test_a_local_dask_cluster_takes_the_options_and_files_in_tasks_of_several(tmp_path, run_tool):
    """One worker and thirteen files: tasks of three files each (one with a broken file among good ones),
    every good file with the tool's bytes for the options given, the broken one with its line alone."""
    in_dir, out = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    sources = {
        f"{kind}_{copy}": source for copy in range(3) for kind, source in (("scene", SCENE), ("deep", DEEP))
    }
    sources.update({f"grey_{copy}": GREY for copy in range(3)})
    sources.update({f"rgba_{copy}": RGBA for copy in range(3)})
    for name, source in sources.items():
        shutil.copy(source, in_dir / f"{name}.png")
    (in_dir / "grey_1x.png").write_bytes(b"no PNG")  # between grey_1 and grey_2 by name
    options = ["--depth", "16", "--compression", "fast"]
    result = batch(in_dir, out, "--cluster", "local", "--workers", "1", *options)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"{in_dir / 'grey_1x.png'}: cannot read it: {NOT_READ}"]
    tool = {source: run_tool(source, LAM, "-i", ITERATIONS, *options) for source in set(sources.values())}
    for name, source in sources.items():
        assert outputs(out, name) == tool[source], name
