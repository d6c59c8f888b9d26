"""python -m tvsplit: the tvsplit tool's command line on the package's own read_png, split and write_png.

    python -m tvsplit [-q] [-d N] [-i N] [-t N] [--] image lambda cartoon texture
    python -m tvsplit -h | -V

The arguments, messages and exit statuses are the tool's: options are read as getopt_long reads them
(clustered short options, values attached or apart, long names abbreviated, "--" ending the options) and
stop at the first operand; the outputs hold the bytes the tool writes. The timing line gives the time of the
whole split, where the tool gives its solver's.
"""
from __future__ import annotations

import errno
import os
import sys
import tempfile
import time
from typing import IO, List, NoReturn, Optional, Sequence, Tuple

import numpy as np

from . import _core, read_png, split, write_png
from ._sixteen_bit import split_scale, stored
from ._lambda import BLANKS, LambdaError, parse_lambda

# The tool's limit on threads.
MAX_THREADS = 1024
_INT_MAX = 2**31 - 1

USAGE = "usage: tvsplit image lambda cartoon texture "

HELP = f"""
Splits the PNG file image into a cartoon, the TV-L1 minimiser of each colour
channel (flat regions, sharp edges), and a texture, the input minus the cartoon
mapped onto 0..255, and writes them as the PNG files cartoon and texture; "-"
reads standard input or writes standard output. lambda, a number >= 0, weighs
the distance to the input: details narrower than about 2/lambda pixels go to
the texture. 0.3 to 1 suits most images.

Each kind of PNG is split as the colours it shows: grey (1 to 16 bits, 1-, 2-
and 4-bit samples stretched to 0..255) gives grey outputs; RGB, and a palette
(its entries' colours), give RGB outputs, but a palette of greys gives grey.
Alpha and transparency are dropped. Samples are split on the 0..255 scale:
16-bit ones are cut to 8 bits, or with --depth 16 taken whole (v / 257).

options, before image:
  -c, --compression fast|default|small
                      how hard the PNG writer compresses: fast, about twice
                      as fast for files a few per cent larger; small, the
                      thorough search everywhere (the pixels are the same)
  -d, --depth N       bits per output sample, 8 (default) or 16; 16 also reads
                      16-bit inputs at full precision
  -i, --iterations N  run at most N solver iterations (default 1000)
  -t, --threads N     use N threads, 1 to {MAX_THREADS} (default one per processor);
                      the results are the same for every N
  -q, --quiet         print no timing line
  -h, --help          print this help and exit
  -V, --version       print the versions of tvsplit and its libraries, and exit
  --                  end the options (before an image whose name starts with -)
"""

LONG_OPTIONS = {
    "compression": "c",
    "depth": "d",
    "iterations": "i",
    "threads": "t",
    "quiet": "q",
    "help": "h",
    "version": "V",
}
TAKES_VALUE = "cdit"


class Stop(Exception):
    """The command line ends the run before any file is read: with status, after its messages."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class Options:
    def __init__(self) -> None:
        self.compression = "default"
        self.depth = 8
        self.iterations = 1000
        self.threads: Optional[int] = None
        self.quiet = False


def usage_error(message: str) -> NoReturn:
    print(message, file=sys.stderr)
    print(USAGE, file=sys.stderr)
    raise Stop(1)


def whole_number(text: str, name: str, low: int, high: int) -> int:
    """An option's value: digits only, white space around them allowed, from low to high."""
    digits = text.strip(BLANKS)
    if digits.isdigit() and digits.isascii() and low <= int(digits) <= high:
        return int(digits)
    usage_error(f"tvsplit: invalid value '{text}' for --{name}: need a whole number from {low} to {high}")


def depth_value(text: str) -> int:
    """The value of --depth: a whole number as whole_number reads it, 8 or 16."""
    digits = text.strip(BLANKS)
    if digits.isdigit() and digits.isascii() and int(digits) in (8, 16):
        return int(digits)
    usage_error(f"tvsplit: invalid value '{text}' for --depth: need 8 or 16")


def compression_value(text: str) -> str:
    """The value of --compression: fast, default or small, exactly."""
    if text in ("fast", "default", "small"):
        return text
    usage_error(f"tvsplit: invalid value '{text}' for --compression: need fast, default or small")


def take(letter: str, value: Optional[str], options: Options) -> None:
    """Acts on one option, as the tool does the moment it reads it."""
    if letter == "c":
        options.compression = compression_value(value or "")
    elif letter == "d":
        options.depth = depth_value(value or "")
    elif letter == "i":
        options.iterations = whole_number(value or "", "iterations", 0, _INT_MAX)
    elif letter == "t":
        options.threads = whole_number(value or "", "threads", 1, MAX_THREADS)
    elif letter == "q":
        options.quiet = True
    elif letter == "h":
        print(USAGE)
        print(HELP, end="")
        raise Stop(0)
    else:
        print(f"tvsplit {_core.__version__}\n{_core.io_png_info}")
        print(f"python {sys.version.split()[0]}\nnumpy {np.__version__}")
        raise Stop(0)


def long_option(word: str, following: List[str], options: Options) -> None:
    """--name, --name=value or --name value; a name may be cut to any prefix (every name has its own first
    letter). Takes the value from following when it is apart."""
    written, equals, value = word.partition("=")
    name = written[2:]
    matches = [long for long in LONG_OPTIONS if long.startswith(name)]
    if len(matches) != 1:
        usage_error(f"tvsplit: unknown option '{written}'")
    letter = LONG_OPTIONS[matches[0]]
    if letter not in TAKES_VALUE:
        if equals:
            usage_error(f"tvsplit: option '{written}' takes no value")
        return take(letter, None, options)
    if not equals:
        if not following:
            usage_error(f"tvsplit: option '{written}' needs a value")
        value = following.pop(0)
    take(letter, value, options)


def short_options(word: str, following: List[str], options: Options) -> None:
    """-abc: letters one after the other; a letter with a value takes the rest of the word, or the next."""
    rest = word[1:]
    while rest:
        letter, rest = rest[0], rest[1:]
        if letter not in LONG_OPTIONS.values():
            usage_error(f"tvsplit: unknown option '-{letter}'")
        if letter in TAKES_VALUE:
            if not rest:
                if not following:
                    usage_error(f"tvsplit: option '-{letter}' needs a value")
                rest = following.pop(0)
            return take(letter, rest, options)
        take(letter, None, options)


def parse(arguments: Sequence[str]) -> Tuple[Options, List[str]]:
    """The options and the operands; raises Stop after a message, for help, version or a bad command line."""
    options = Options()
    words = list(arguments)
    while words and words[0].startswith("-") and words[0] != "-":
        word = words.pop(0)
        if word == "--":
            break
        if word.startswith("--"):
            long_option(word, words, options)
        else:
            short_options(word, words, options)
    if len(words) < 4:
        print(USAGE)
        raise Stop(1)
    if len(words) > 4:
        usage_error(f"tvsplit: extra operand '{words[4]}'")
    return options, words


def creation_error(path: str) -> int:
    """0 if an output at path could be created, else the errno of the attempt: a scratch file beside a file
    to be replaced, as the tool makes its temporary file there before the split."""
    if os.path.isdir(path):
        return errno.EISDIR
    if path == "-" or (os.path.exists(path) and not os.path.isfile(path)):
        return 0  # standard output, devices and FIFOs are written directly
    try:
        descriptor, scratch = tempfile.mkstemp(prefix=".tvsplit-", dir=os.path.dirname(path) or ".")
    except OSError as error:
        return error.errno or errno.EIO
    os.close(descriptor)
    os.unlink(scratch)
    return 0


def report_failed_save(messages: IO[str], path: str, error: int) -> None:
    print(f"... failed to save png image {path}: {os.strerror(error)}", file=messages)


def saved(messages: IO[str], path: str, samples: np.ndarray, options: Options) -> bool:
    """Writes a result as the tool does at its depth: float samples rounded to 8 bits, or to 16 (v * 257)."""
    try:
        write_png(path, stored(samples) if options.depth == 16 else samples, compression=options.compression)
    except MemoryError:
        report_failed_save(messages, path, errno.ENOMEM)
        return False
    except OSError as error:
        if error.errno:
            report_failed_save(messages, path, error.errno)
        else:
            print(f"... failed to save png image {path}: {error}", file=messages)
        return False
    return True


def run(options: Options, lam: float, input_path: str, cartoon_path: str, texture_path: str) -> int:
    # With "-" as an output, standard output carries PNG bytes only, so every message goes to standard error.
    messages = sys.stderr if "-" in (cartoon_path, texture_path) else sys.stdout
    try:
        image = read_png(input_path, depth=options.depth)
    except MemoryError:
        print(f"error :: not enough memory for {input_path}", file=messages)
        return 1
    except OSError:
        print(f"error :: {input_path} not found  or not a correct png image ", file=messages)
        return 1

    failed = [creation_error(path) for path in (cartoon_path, texture_path)]
    for path, error in zip((cartoon_path, texture_path), failed):
        if error:
            report_failed_save(messages, path, error)
    messages.flush()
    if all(failed):
        return 1

    start = time.perf_counter()
    try:
        if options.depth == 16:
            image = split_scale(image)  # the tool's floats v / 257, split as they are
        cartoon, texture = split(
            image, lam, data_range=255, iterations=options.iterations, threads=options.threads
        )
    except MemoryError:
        print(f"error :: not enough memory for {input_path}", file=messages)
        return 1
    del image
    if not options.quiet:
        print("time : %g s   lambda =  %g" % (time.perf_counter() - start, lam), file=messages)
        messages.flush()

    # Both writes are attempted, cartoon first, as the tool does them.
    results = [
        not error and saved(messages, path, samples, options)
        for path, samples, error in zip((cartoon_path, texture_path), (cartoon, texture), failed)
    ]
    messages.flush()
    return 0 if all(results) else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the tool's command line.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name; sys.argv[1:] by default.

    Returns
    -------
    int
        The exit status: 0 when both outputs were written (or for help and version), 1 otherwise.

    Examples
    --------
    >>> from tvsplit._command import main
    >>> main(["in.png", "0.5", "cartoon.png"])
    usage: tvsplit image lambda cartoon texture
    1
    >>> main(["-V"])  # doctest: +ELLIPSIS
    tvsplit ...
    0
    """
    try:
        options, (input_path, lambda_text, cartoon_path, texture_path) = parse(
            sys.argv[1:] if argv is None else argv
        )
        try:
            lam = parse_lambda(lambda_text)
        except LambdaError:
            print(f"tvsplit: invalid lambda '{lambda_text}': need a number >= 0", file=sys.stderr)
            raise Stop(1)
    except Stop as stop:
        sys.stdout.flush()
        return stop.status
    return run(options, lam, input_path, cartoon_path, texture_path)
