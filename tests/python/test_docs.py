"""The README's Python section, docs/python.md and the package's documentation stay true: the install block has
the steps a fresh Debian 12 needs and runs as written in a copy of the repository; the example is
examples/python_example.py and makes the committed picture in out/; every public function is named, and
docs/python.md gives each one's signature as it is; the version and metadata are the project's; every parameter
is documented; the docstrings' examples run; mypy finds no error."""
import doctest
import importlib
import importlib.metadata
import inspect
import os
import re
import shlex
import shutil
import subprocess
import sys

import numpy as np

import tvsplit
from support import REPO

README = (REPO / "README.md").read_text(encoding="utf-8")
PYTHON_PAGE = (REPO / "docs" / "python.md").read_text(encoding="utf-8")
CHECK = 'python3 -c "import tvsplit; print(tvsplit.__version__)"'


def python_section():
    return re.search(r"^## Python\n(.*?)^## ", README, flags=re.S | re.M).group(1)


def install_block():
    """The section's first sh block as commands: continuation lines joined."""
    block = re.search(r"^```sh\n(.*?)^```$", python_section(), flags=re.S | re.M).group(1)
    return [line for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def setup_packages():
    text = (REPO / "scripts" / "setup.sh").read_text(encoding="utf-8")
    listed = re.search(r"^packages=\((.*?)^\)", text, flags=re.S | re.M).group(1)
    return {word for line in listed.splitlines() for word in line.split("#")[0].split()}


def test_the_install_block_has_every_step_in_order():
    apt, venv, activate, install, check = install_block()
    assert apt.startswith("apt-get update && apt-get install -y ")
    packages = [word for word in shlex.split(apt.split("&&")[1])[3:] if not word.startswith("-")]
    for needed in (
        "g++",
        "cmake",
        "libpng-dev",
        "zlib1g-dev",
        "python3-dev",
        "python3-venv",
        "python3-numpy",
        "python3-skbuild",
        "python3-pybind11",
        "pybind11-dev",
    ):
        assert needed in packages, needed
    assert set(packages) <= setup_packages(), set(packages) - setup_packages()  # setup.sh installs them too
    environment = re.fullmatch(r"/usr/bin/python3 -m venv --system-site-packages (\S+)", venv).group(1)
    assert activate == f". {environment}/bin/activate"
    assert install == "python3 -m pip install --no-build-isolation ."
    assert check == CHECK
    assert "as root" in python_section()


def copy_of_the_repository(destination):
    """The sources as a clone has them: no build folder, no outputs."""
    ignored = shutil.ignore_patterns(".git", "build*", "_skbuild", "out", "*.egg-info", "__pycache__", ".*cache")
    shutil.copytree(REPO, destination, ignore=ignored)
    return destination


def test_the_install_block_and_the_example_run_as_written(tmp_path):
    # The block's commands in a fresh copy and a fresh home, with Debian's Python first on the path; the
    # apt-get line only checks that its packages are installed (nothing is fetched here).
    source = copy_of_the_repository(tmp_path / "tvsplit")
    apt, *steps = install_block()
    packages = [word for word in shlex.split(apt.split("&&")[1])[3:] if not word.startswith("-")]
    missing = subprocess.run(["dpkg-query", "-W", *packages], capture_output=True, text=True)
    assert missing.returncode == 0, missing.stderr
    script = "set -e\n" + "\n".join(steps) + "\npython3 examples/python_example.py\n"
    environment = {
        "HOME": str(tmp_path / "home"),
        "PATH": "/usr/bin:/bin",
        "CMAKE_BUILD_PARALLEL_LEVEL": str(min(8, os.cpu_count() or 1)),
        "OMP_WAIT_POLICY": "passive",
    }
    (tmp_path / "home").mkdir()
    done = subprocess.run(
        ["bash", "-c", script], cwd=source, env=environment, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == tvsplit.__version__  # the check line's output
    made = tvsplit.read_png(source / "out" / "python_example.png")
    assert np.array_equal(made, tvsplit.read_png(REPO / "examples" / "python_example.png"))
    committed = (REPO / "examples" / "python_example.png").read_bytes()
    assert (source / "examples" / "python_example.png").read_bytes() == committed  # not written over


def test_the_readme_example_is_the_example_program():
    blocks = re.findall(r"^```python\n(.*?)^```$", python_section(), flags=re.S | re.M)
    assert blocks == [(REPO / "examples" / "python_example.py").read_text(encoding="utf-8")]


def test_the_example_makes_the_committed_picture_in_out(tmp_path):
    (tmp_path / "examples").mkdir()
    shutil.copy(REPO / "examples" / "scene.png", tmp_path / "examples")
    subprocess.run([sys.executable, REPO / "examples" / "python_example.py"], cwd=tmp_path, check=True)
    assert sorted(p.name for p in (tmp_path / "examples").iterdir()) == ["scene.png"]
    made = tvsplit.read_png(tmp_path / "out" / "python_example.png")
    committed = tvsplit.read_png(REPO / "examples" / "python_example.png")
    assert made.shape == committed.shape and np.array_equal(made, committed)
    assert "](examples/python_example.png)" in python_section()


def test_the_python_section_names_every_public_function_and_the_command_line():
    section = python_section()
    for name in tvsplit.__all__:
        assert f"`tvsplit.{name}" in section, name
    for words in (
        "python3 -m tvsplit [options] image lambda cartoon texture",
        "`tvsplit-batch`",
        "`tvsplit-explore`",
        "data_range",
    ):
        assert words in section, words
    assert "pip install --no-build-isolation" in (REPO / "scripts" / "test.sh").read_text(encoding="utf-8")


def documented_signature(function):
    """The call as docs/python.md writes it: name(positional, *, keyword=default), strings in double quotes."""
    parts, keywords = [], False
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind == parameter.KEYWORD_ONLY and not keywords:
            parts.append("*")
            keywords = True
        default = parameter.default
        if default is parameter.empty:
            parts.append(parameter.name)
        else:
            value = f'"{default}"' if isinstance(default, str) else repr(default)
            parts.append(f"{parameter.name}={value}")
    return f"`tvsplit.{function.__name__}({', '.join(parts)})`"


def test_the_python_page_gives_every_public_function_with_its_signature():
    for name in tvsplit.__all__:
        if name == "__version__":
            assert "`tvsplit.__version__`" in PYTHON_PAGE
            continue
        assert documented_signature(getattr(tvsplit, name)) in PYTHON_PAGE, name
    for words in ("python3 -m tvsplit [options] image lambda cartoon texture", "data_range"):
        assert words in PYTHON_PAGE, words


def test_the_version_and_metadata_are_the_projects():
    cmake = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    project = re.search(r"project\(tvsplit\s+VERSION\s+([0-9.]+)", cmake).group(1)
    assert tvsplit.__version__ == project
    metadata = importlib.metadata.metadata("tvsplit")
    assert (metadata["Name"], metadata["Version"], metadata["License"]) == ("tvsplit", project, "BSD-3-Clause")
    assert metadata["Requires-Python"] == ">=3.9"
    requires = metadata.get_all("Requires-Dist")
    assert "numpy" in requires
    for extra, package in (
        ("batch", "tqdm"),
        ("batch", "distributed"),
        ("batch", "cryptography"),
        ("dask", "dask"),
        ("dask", "distributed"),
        ("images", "pillow"),
    ):
        assert f"{package} ; extra == '{extra}'" in requires, (extra, package)
    assert "License :: OSI Approved :: BSD License" in metadata.get_all("Classifier")
    scripts = {e.name: e.value for e in importlib.metadata.entry_points(group="console_scripts")}
    assert scripts["tvsplit-batch"] == "tvsplit.batch:main"
    assert scripts["tvsplit-explore"] == "tvsplit.explore.__main__:main"
    installed = {str(f) for f in importlib.metadata.files("tvsplit")}
    assert {"tvsplit/py.typed", "tvsplit/_core.pyi"} <= installed


def test_every_parameter_is_documented_in_numpydoc_sections():
    for name in ("split", "cartoon", "read_png", "write_png"):
        function = getattr(tvsplit, name)
        doc = inspect.getdoc(function)
        for section in ("Parameters", "Raises", "Examples"):
            assert f"\n{section}\n{'-' * len(section)}\n" in doc, (name, section)
        parameters = doc.split("\nParameters\n")[1].split("\n\n")[0]
        for parameter in inspect.signature(function).parameters:
            assert re.search(rf"^{parameter}\b|, {parameter}\b", parameters, flags=re.M), (name, parameter)


def test_the_docstrings_examples_run():
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = [t for t in finder.find(tvsplit) if t.examples]
    for test in tests:
        runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.failed == 0
    assert {t.name.split(".")[-1] for t in tests} == {"split", "cartoon", "read_png", "write_png"}


CONSUMER = """
import numpy as np

import tvsplit

image = np.zeros((4, 4), np.uint8)
cartoon, texture = tvsplit.split(image, 0.5)
reveal_type(tvsplit.split(image, 0.5, return_iterations=True))
ran: list[int] = tvsplit.split(image, 0.5, return_iterations=True)[2]
plane: np.ndarray = tvsplit.cartoon(image, 0.5, data_range=255)
tvsplit.write_png("out.png", plane)
"""


def test_mypy_finds_no_error_in_the_package_nor_in_a_typed_caller(tmp_path):
    # The caller sees split's two results, or three with return_iterations=True: the overloads hold.
    (tmp_path / "caller.py").write_text(CONSUMER, encoding="utf-8")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--cache-dir",
            os.devnull,
            "--config-file",
            REPO / "pyproject.toml",
            REPO / "python" / "tvsplit",
            tmp_path / "caller.py",
        ],
        capture_output=True,
        text=True,
        cwd=REPO,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    revealed = re.search(r'caller.py:8: note: Revealed type is "Tuple\[(.*)\]"', done.stdout).group(1)
    assert revealed.count("numpy.floating[numpy._typing._32Bit]") == 2
    assert revealed.endswith("builtins.list[builtins.int]")
    assert done.stdout.splitlines()[-1].startswith("Success: no issues found")
