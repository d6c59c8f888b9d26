"""Shared fixtures of the Python package's tests.

The package under test is the installed one (scripts/test.sh installs it into a fresh virtual environment);
the tvsplit binary whose bytes it must match comes from TVSPLIT_EXE, or from PATH.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# The helpers the tests import by name (support, processes) live with the other suites' helpers.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))


@pytest.fixture(scope="session")
def tvsplit_exe():
    exe = os.environ.get("TVSPLIT_EXE") or shutil.which("tvsplit")
    if not exe or not os.access(exe, os.X_OK):
        pytest.fail("set TVSPLIT_EXE to the tvsplit binary the package is compared with")
    return exe


@pytest.fixture
def run_tool(tvsplit_exe, tmp_path):
    """Runs tvsplit (with options, if given, such as "--depth", "16") on an image at λ and returns the bytes of
    its cartoon and texture files."""

    def run(image, lam, *options):
        cartoon, texture = tmp_path / "tool_cartoon.png", tmp_path / "tool_texture.png"
        subprocess.run(
            [tvsplit_exe, *options, str(image), str(lam), str(cartoon), str(texture)],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return cartoon.read_bytes(), texture.read_bytes()

    return run
