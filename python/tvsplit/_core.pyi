# The compiled module's interface (python/_core/core.cpp). It trusts its arguments: the package's functions
# check them first. Images come back as planes, (channels, rows, columns).
from typing import Any, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
io_png_info: str

def processor_count() -> int: ...
def split(
    image: NDArray[Any], lam: float, iterations: int, threads: int
) -> Tuple[NDArray[np.float32], NDArray[np.float32], List[int]]: ...
def cartoon(
    plane: NDArray[Any], iterations: int, tau: float, sigma: float, lam: float, theta: float, threads: int
) -> NDArray[np.float32]: ...
def read_png(path: Union[str, bytes], depth: int) -> Tuple[Optional[NDArray[Any]], int]: ...
def write_png(path: Union[str, bytes], image: NDArray[Any], compression: int) -> Tuple[int, int]: ...
def quantise(samples: ArrayLike) -> NDArray[np.uint8]: ...
def quantise_16(samples: ArrayLike) -> NDArray[np.uint16]: ...

# The tvsplit tool's whole run in this process (process-wide signal handlers): for python -m tvsplit only.
def run_tool(argv: List[Union[str, bytes]]) -> int: ...

# A PNG's signature (png_signature_bytes long) and IHDR from a file's first png_header_bytes bytes: (status,
# width, height, bit depth, colour type, interlace), status "ok", "not-png", "short", "no-ihdr" or "invalid".
png_signature_bytes: int
png_header_bytes: int

def png_header(head: bytes) -> Tuple[str, int, int, int, int, int]: ...
