"""Builds the tvsplit Python package: python/tvsplit plus tvsplit._core, compiled from python/_core by the top
CMake project (only the libraries and the module: the tool and the examples are left out). pyproject.toml
holds the package's metadata; this file adds the version and what scikit-build needs to know.

Install with: python3 -m pip install --no-build-isolation .
"""
import re
from pathlib import Path

from skbuild import setup


def project_version():
    """The version of the top CMakeLists.txt's project(), the one place it is written."""
    text = (Path(__file__).resolve().parent / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(tvsplit\s+VERSION\s+([0-9.]+)", text).group(1)


setup(
    version=project_version(),
    packages=["tvsplit", "tvsplit.explore"],
    package_dir={"": "python"},
    package_data={"tvsplit": ["py.typed", "*.pyi"], "tvsplit.explore": ["static/*"]},
    # The build's notes go beside the package (python/tvsplit.egg-info), not into the top folder.
    options={"egg_info": {"egg_base": "python"}},
    # python/_core/CMakeLists.txt installs the module into tvsplit/ under this folder: python/tvsplit.
    cmake_install_dir="python",
    cmake_args=[
        "-DTVSPLIT_PYTHON=ON",
        "-DTVSPLIT_TESTS=OFF",
        "-DTVSPLIT_INSTALL=OFF",
        "-DTVSPLIT_TOOL=OFF",
        "-DTVSPLIT_EXAMPLES=OFF",
    ],
)
