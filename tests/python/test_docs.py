"""The README's Python section stays true: its example is examples/python_example.py and makes the committed
picture, it names every public function, the version is the project's, every parameter is documented."""
import importlib.metadata
import inspect
import re
import shutil
import subprocess
import sys

import numpy as np

import tvsplit
from support import REPO

README = (REPO / "README.md").read_text(encoding="utf-8")


def python_section():
    return re.search(r"^## Python\n(.*?)^## ", README, flags=re.S | re.M).group(1)


def test_the_readme_example_is_the_example_program():
    blocks = re.findall(r"^```python\n(.*?)^```$", python_section(), flags=re.S | re.M)
    assert blocks == [(REPO / "examples" / "python_example.py").read_text(encoding="utf-8")]


def test_the_example_makes_the_committed_picture(tmp_path):
    (tmp_path / "examples").mkdir()
    shutil.copy(REPO / "examples" / "scene.png", tmp_path / "examples")
    subprocess.run([sys.executable, REPO / "examples" / "python_example.py"], cwd=tmp_path, check=True)
    made = tvsplit.read_png(tmp_path / "examples" / "python_example.png")
    committed = tvsplit.read_png(REPO / "examples" / "python_example.png")
    assert made.shape == committed.shape and np.array_equal(made, committed)
    assert "](examples/python_example.png)" in python_section()


def test_the_python_section_names_every_public_function_and_the_install_command():
    section = python_section()
    for name in tvsplit.__all__:
        assert f"`tvsplit.{name}" in section, name
    command = "python3 -m pip install --no-build-isolation ."
    assert command in section
    assert "pip install --no-build-isolation" in (REPO / "scripts" / "test.sh").read_text(encoding="utf-8")


def test_the_version_is_the_projects():
    cmake = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    project = re.search(r"project\(tvsplit\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert tvsplit.__version__ == project
    assert importlib.metadata.version("tvsplit") == project


def test_every_parameter_is_documented():
    for name in ("split", "cartoon", "read_png", "write_png"):
        function = getattr(tvsplit, name)
        doc = inspect.getdoc(function)
        for parameter in inspect.signature(function).parameters:
            assert re.search(rf"\b{parameter}\b", doc), (name, parameter)
