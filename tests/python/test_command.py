"""python -m tvsplit against the tool: the same messages, exit statuses and output files for the same command
lines, the same end of an interrupted run; and the package's console scripts."""
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tvsplit
from processes import wait_until
from support import photo_like

INPUT = "in.png"
DEEP = "deep.png"  # 16-bit grey whose detail lies in a narrow range, lost when cut to 8 bits
INPUTS = (INPUT, DEEP)


def run(command, folder, stdin=None):
    """(status, standard output, standard error, {file name: bytes}) of a run in folder, the timing line's
    figure left out (the solver's time, which differs from run to run)."""
    done = subprocess.run(command, cwd=folder, input=stdin, capture_output=True, timeout=120)
    files = {
        p.name: p.read_bytes() for p in sorted(Path(folder).iterdir()) if p.is_file() and p.name not in INPUTS
    }

    def timeless(output):
        return re.sub(rb"^time : [0-9.e+-]+ s ", b"time : T s ", output, flags=re.M)

    return done.returncode, timeless(done.stdout), timeless(done.stderr), files


@pytest.fixture(scope="module")
def image_bytes(tmp_path_factory):
    path = tmp_path_factory.mktemp("image") / INPUT
    tvsplit.write_png(path, photo_like(36, 28, 3))
    return path.read_bytes()


@pytest.fixture(scope="module")
def deep_bytes(tmp_path_factory):
    path = tmp_path_factory.mktemp("image") / DEEP
    tvsplit.write_png(path, (1000 + photo_like(30, 20, 1, seed=3).astype(np.uint16)).astype(np.uint16))
    return path.read_bytes()


def both(arguments, tvsplit_exe, tmp_path, image_bytes, deep_bytes=None, stdin=None, prefix=()):
    """The tool's run and the package's, each in a folder of its own that holds the inputs."""
    results = []
    for name, command in (("tool", [tvsplit_exe]), ("package", [sys.executable, "-m", "tvsplit"])):
        folder = tmp_path / name
        folder.mkdir()
        (folder / INPUT).write_bytes(image_bytes)
        if deep_bytes is not None:
            (folder / DEEP).write_bytes(deep_bytes)
        results.append(run([*prefix, *command, *arguments], folder, stdin))
    return results


@pytest.mark.parametrize(
    "arguments, written",
    [
        pytest.param([], {}, id="no operand"),
        pytest.param([INPUT, "0.5", "c.png"], {}, id="three operands"),
        pytest.param(["--", "-q"], {}, id="an option after --"),
        pytest.param([INPUT, "0.5", "c.png", "t.png", "b.png"], {}, id="extra operand"),
        pytest.param([INPUT, "0.5", "c.png", "t.png", "-q"], {}, id="an option after the operands"),
        pytest.param(["-h"], {}, id="help"),
        pytest.param(["--he"], {}, id="help, abbreviated"),
        pytest.param(["-qh", "-x"], {}, id="help before a bad option"),
        pytest.param(["-i", "x", "-h"], {}, id="a bad value before help"),
        pytest.param(["-x"], {}, id="unknown short option"),
        pytest.param(["-:"], {}, id="the colon of the option letters"),
        pytest.param(["--foo=3", "a"], {}, id="unknown long option"),
        pytest.param(["--=3"], {}, id="empty long option"),
        pytest.param(["--quiet=1"], {}, id="a value for an option that takes none"),
        pytest.param(["--it"], {}, id="long option without its value"),
        pytest.param(["-qi"], {}, id="short option without its value"),
        pytest.param(["-i", "5x"], {}, id="not a number"),
        pytest.param(["-i", "-5"], {}, id="negative iterations"),
        pytest.param(["--iterations=2147483648"], {}, id="iterations beyond int"),
        pytest.param(["--thr=0"], {}, id="no thread"),
        pytest.param(["-t", "1025"], {}, id="too many threads"),
        pytest.param([INPUT, "-1", "c.png", "t.png"], {}, id="negative lambda"),
        pytest.param([INPUT, "nan", "c.png", "t.png"], {}, id="NaN lambda"),
        pytest.param([INPUT, "1e39", "c.png", "t.png"], {}, id="lambda beyond single precision"),
        pytest.param([INPUT, "0,5", "c.png", "t.png"], {}, id="decimal comma"),
        pytest.param(["missing.png", "0.5", "c.png", "t.png"], {}, id="missing input"),
        pytest.param(["c.png", "0.5", "c.png", "t.png"], {}, id="input not there yet"),
        pytest.param([INPUT, "0.5", "no/c.png", "no/t.png"], {}, id="neither output can be made"),
        pytest.param([INPUT, "0.5", "no/c.png", "t.png"], {"t.png": 8}, id="the cartoon cannot be made"),
        pytest.param([INPUT, "0.5", "c.png", "."], {"c.png": 8}, id="the texture is a folder"),
        pytest.param([INPUT, " 0.5 ", "c.png", "t.png"], {"c.png": 8, "t.png": 8}, id="split"),
        pytest.param(
            ["-q", "--iter", "30", "-t2", INPUT, "2", "c.png", "t.png"],
            {"c.png": 8, "t.png": 8},
            id="split, options apart",
        ),
        pytest.param(
            ["-qi30", "--threads=1", "--", INPUT, "5e-1", "c.png", "t.png"],
            {"c.png": 8, "t.png": 8},
            id="split, options attached",
        ),
        pytest.param([INPUT, "0.5", "same.png", "same.png"], {}, id="both outputs one file"),
        pytest.param([INPUT, "0.5", "-", "t.png"], {"t.png": 8}, id="the cartoon on standard output"),
        pytest.param(["-q", INPUT, "0.5", "c.png", "-"], {"c.png": 8}, id="the texture on standard output, quiet"),
        pytest.param(
            ["-d", "16", DEEP, "0.5", "c.png", "t.png"],
            {"c.png": 16, "t.png": 16},
            id="16-bit outputs of a 16-bit input",
        ),
        pytest.param(
            ["--depth=16", "-q", INPUT, "0.5", "c.png", "t.png"],
            {"c.png": 16, "t.png": 16},
            id="16-bit outputs of an 8-bit input",
        ),
        pytest.param(
            ["-qd016", "--", DEEP, "2", "c.png", "-"], {"c.png": 16}, id="16-bit, texture on standard output"
        ),
        pytest.param(
            ["--dep", " 8 ", "-t1", DEEP, "0.5", "c.png", "t.png"],
            {"c.png": 8, "t.png": 8},
            id="depth 8, abbreviated: a 16-bit input cut to 8 bits",
        ),
        pytest.param(["-d", "12"], {}, id="depth neither 8 nor 16"),
        pytest.param(["--depth", "+16"], {}, id="depth with a sign"),
        pytest.param(["-d16.0"], {}, id="depth with a decimal point"),
        pytest.param(["-d", "99999999999999999999", "-h"], {}, id="depth beyond long, before help"),
        pytest.param(["-qd"], {}, id="depth without its value"),
        pytest.param(["--depth"], {}, id="depth without its value, long"),
        pytest.param(
            ["-c", "fast", INPUT, "0.5", "c.png", "t.png"], {"c.png": 8, "t.png": 8}, id="the brief match search"
        ),
        pytest.param(
            ["-q", "--compression=small", "-d16", DEEP, "0.5", "c.png", "t.png"],
            {"c.png": 16, "t.png": 16},
            id="the thorough match search, 16-bit",
        ),
        pytest.param(
            ["--comp", "default", INPUT, "0.5", "c.png", "t.png"],
            {"c.png": 8, "t.png": 8},
            id="the default match search, abbreviated",
        ),
        pytest.param(["--compression", "best"], {}, id="compression unknown"),
        pytest.param(["-cFAST"], {}, id="compression in capitals"),
    ],
)
def test_the_package_runs_as_the_tool(arguments, written, tvsplit_exe, tmp_path, image_bytes, deep_bytes):
    tool, package = both(arguments, tvsplit_exe, tmp_path, image_bytes, deep_bytes)
    assert package == tool
    # the files written and the bit depth in each one's header
    assert {name: data[24] for name, data in tool[3].items()} == written
    if "-" in arguments[-2:]:
        assert tool[1].startswith(b"\x89PNG")


def test_standard_input(tvsplit_exe, tmp_path, image_bytes):
    tool, package = both(["-", "0.7", "c.png", "t.png"], tvsplit_exe, tmp_path, image_bytes, stdin=image_bytes)
    assert package == tool and set(tool[3]) == {"c.png", "t.png"}


def test_a_file_size_limit_fails_both_writes(tvsplit_exe, tmp_path, image_bytes):
    # Beyond the limit a write fails (and is reported) instead of the signal ending the process.
    tool, package = both(
        ["-q", INPUT, "0.5", "c.png", "t.png"],
        tvsplit_exe,
        tmp_path,
        image_bytes,
        prefix=["prlimit", "--fsize=200"],
    )
    assert package == tool
    assert tool[:3] == (
        1,
        b"... failed to save png image c.png: File too large\n"
        b"... failed to save png image t.png: File too large\n",
        b"",
    )


def test_file_names_that_are_no_utf8_reach_the_tool_as_bytes(tvsplit_exe, tmp_path, image_bytes):
    # Python decodes such a name with surrogates; the tool must get the system's bytes back.
    arguments = [b"in\xff.png", "0.5", b"c\xe9.png", "t.png"]
    results = []
    for name, command in (("tool", [tvsplit_exe]), ("package", [sys.executable, "-m", "tvsplit"])):
        folder = tmp_path / name
        folder.mkdir()
        (folder / os.fsdecode(b"in\xff.png")).write_bytes(image_bytes)
        results.append(run([*command, *arguments], folder))
    tool, package = results
    assert package == tool
    assert tool[0] == 0 and set(tool[3]) == {os.fsdecode(b"in\xff.png"), os.fsdecode(b"c\xe9.png"), "t.png"}


def test_a_terminated_run_removes_its_temporary_file_and_keeps_the_old_one(tvsplit_exe, tmp_path):
    # The cartoon goes to a pipe that is not read: its write blocks once the pipe is full (noise at a large
    # λ makes a cartoon far larger than a pipe holds), while the texture's temporary file waits beside
    # t.png. SIGTERM then must remove that file, leave t.png as it was and end the process by the signal.
    noise = np.random.default_rng(5).integers(0, 256, size=(256, 256, 3), dtype=np.uint8)
    ends = []
    for name, command in (("tool", [tvsplit_exe]), ("package", [sys.executable, "-m", "tvsplit"])):
        folder = tmp_path / name
        folder.mkdir()
        tvsplit.write_png(folder / INPUT, noise)
        (folder / "t.png").write_bytes(b"old texture")
        child = subprocess.Popen(
            [*command, "-q", "-i", "10", INPUT, "1000", "-", "t.png"],
            cwd=folder,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        try:
            wait_until(lambda: list(folder.glob(".t.png.*.tmp")), what="the texture's temporary file")
            child.send_signal(signal.SIGTERM)
            child.stdout.close()
            ends.append(child.wait(timeout=120))
        finally:
            child.kill()
            child.wait()
        assert sorted(p.name for p in folder.iterdir()) == [INPUT, "t.png"], name
        assert (folder / "t.png").read_bytes() == b"old texture", name
    assert ends == [-signal.SIGTERM, -signal.SIGTERM]


def test_the_version_lines(tvsplit_exe):
    tool = subprocess.run([tvsplit_exe, "--version"], capture_output=True, text=True, check=True)
    package = subprocess.run([sys.executable, "-m", "tvsplit", "-V"], capture_output=True, text=True, check=True)
    assert package.stdout == tool.stdout
    assert package.stdout.splitlines()[0] == f"tvsplit {tvsplit.__version__}"


@pytest.mark.parametrize(
    "script, words",
    [
        ("tvsplit-batch", "IN_DIR OUT_DIR"),
        ("tvsplit-explore", "--max-megapixels"),
    ],
)
def test_console_scripts_answer_help(script, words):
    # The scripts pip installs beside this Python (the virtual environment's bin folder).
    path = Path(sys.executable).parent / script
    assert path.exists() or shutil.which(script), script
    done = subprocess.run(
        [str(path if path.exists() else shutil.which(script)), "--help"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert words in done.stdout
