# The compiled module's interface (python/_core/core.cpp). It trusts its arguments: the package's functions
# check them first. Images come back as planes, (channels, rows, columns).
import os
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
io_png_info: str

def processor_count() -> int: ...
def split(
    image: NDArray[Any], lam: float, iterations: int, threads: int
) -> Tuple[NDArray[np.float32], NDArray[np.float32], List[int]]: ...
def processed_channels(channels: int) -> int: ...
def split_stored_8(
    image: NDArray[Any], lam: float, iterations: int, threads: int
) -> Tuple[NDArray[np.uint8], NDArray[np.uint8], List[int]]: ...
def split_stored_16(
    image: NDArray[Any], lam: float, iterations: int, threads: int
) -> Tuple[NDArray[np.uint16], NDArray[np.uint16], List[int]]: ...
def cartoon(
    plane: NDArray[Any], iterations: int, tau: float, sigma: float, lam: float, theta: float, threads: int
) -> NDArray[np.float32]: ...
def read_png(path: Union[str, bytes], depth: int) -> Tuple[Optional[NDArray[Any]], int]: ...
def write_png(path: Union[str, bytes], image: NDArray[Any], compression: int) -> Tuple[int, int]: ...
def quantise(samples: ArrayLike) -> NDArray[np.uint8]: ...
def quantise_16(samples: ArrayLike) -> NDArray[np.uint16]: ...
def texture(input: NDArray[np.float32], cartoon: NDArray[np.float32]) -> NDArray[np.float32]: ...

# The tvsplit tool's whole run in this process (process-wide signal handlers): for python -m tvsplit only.
def run_tool(argv: List[Union[str, bytes]]) -> int: ...

# The tool's command line read for a command built around it (tvsplit-large), with its own long options
# (each taking a value, checked by check: None or what the value needs): the exit status when the command is
# not to run (all printed), or the tool's options and operands with "own", the (name, value) pairs given.
def parse_command_line(
    argv: List[Union[str, bytes]],
    program: str,
    own_options: List[str],
    usage_options: str,
    about: str,
    options_help: str,
    versions: str,
    check: Callable[[str, str], Optional[str]],
) -> Union[int, Dict[str, Any]]: ...

# 0 when an output file could be created at path, as the tool creates its outputs, else the errno value.
def output_error(path: Union[str, bytes]) -> int: ...

# A PNG's signature (png_signature_bytes long) and IHDR from a file's first png_header_bytes bytes: (status,
# width, height, bit depth, colour type, interlace), status "ok", "not-png", "short", "no-ihdr" or "invalid".
png_signature_bytes: int
png_header_bytes: int

def png_header(head: bytes) -> Tuple[str, int, int, int, int, int]: ...

# The pieces of a split run band by band (bands.cpp); unlike the functions above they check their arguments
# (arrays float32 and C-contiguous, of one shape) and raise ValueError.
PASS_ITERATIONS: int
BAND_HALO: int

class PassSchedule:
    def __init__(self, iterations: int, pixels: int) -> None: ...
    @property
    def done(self) -> bool: ...
    @property
    def next_iterations(self) -> int: ...
    @property
    def next_tested(self) -> bool: ...
    def finish(self, energy_sum: float) -> None: ...
    @property
    def iterations(self) -> int: ...

def advance_window(
    f: NDArray[np.float32],
    ubar: NDArray[np.float32],
    py: NDArray[np.float32],
    px: NDArray[np.float32],
    iterations: int,
    lam: float,
) -> None: ...
def window_energy_terms(
    f: NDArray[np.float32], ubar: NDArray[np.float32], first: int, count: int, lam: float
) -> NDArray[np.float32]: ...
def continue_ordered_sum(start: float, terms: NDArray[np.float32]) -> float: ...

# A PNG read a band of rows at a time as the tool reads its input (colours, alpha dropped, 1 or 3 channels):
# read(rows) gives the next rows as (n, width, channels) float32 on 0..255, n == 0 once all were read.
class PngRowReader:
    def __init__(self, path: Union[str, bytes, "os.PathLike[Any]"], depth: int = 8) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def channels(self) -> int: ...
    def read(self, rows: int) -> NDArray[np.float32]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "PngRowReader": ...
    def __exit__(self, *args: Any) -> None: ...

# The PNG write_png writes, its rows pulled from fetch(first_row, end_row, step), which returns rows first_row,
# first_row + step, ... < end_row as a (n, width, channels) uint8 (depth 8) or uint16 (depth 16) array.
def write_png_rows(
    path: Union[str, bytes, "os.PathLike[Any]"],
    width: int,
    height: int,
    channels: int,
    depth: int,
    fetch: Callable[[int, int, int], NDArray[Any]],
    compression: str = "default",
) -> None: ...
