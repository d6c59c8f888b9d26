"""λ as text: the Python side takes what the tool takes, with the single-precision value the tool uses.

The verdicts are checked against the tool itself (its λ argument, with no iteration run); the values are
worked by hand as float32 bits."""
import re
import struct
import subprocess

import pytest

from tvsplit._lambda import LambdaError, parse_lambda
from support import PNGSUITE

REFUSED, TOO_LARGE = "refused", "too large"

# text, and the float32 bits of its value, or why it is refused
CASES = [
    # plain decimal forms
    ("0.5", "3f000000"),
    ("0", "00000000"),
    ("007", "40e00000"),
    ("5.", "40a00000"),
    (".25", "3e800000"),
    ("1e1", "41200000"),
    ("1E+1", "41200000"),
    ("2.5e-1", "3e800000"),
    ("+2", "40000000"),  # a sign is allowed, strtod's way
    (" \t0.25\n", "3e800000"),  # white space of the C locale around the number
    ("-0", "80000000"),  # -0 counts as 0
    # rounding: to the nearest double first, then once more to single precision
    ("0.1", "3dcccccd"),
    ("16777217", "4b800000"),  # 2^24 + 1: a tie, to even
    ("1.0000000596046448", "3f800000"),  # the double is 1 + 2^-24, a tie, to even: 1 (not 1 + 2^-23)
    ("3.4028235e38", "7f7fffff"),  # the largest float
    ("8e-46", "00000001"),  # just above half the smallest subnormal (2^-150)
    ("7e-46", "00000000"),  # just below it: too small for a float, 0
    ("-1e-50", "80000000"),  # negative, but -0 in single precision
    # beyond single precision
    ("3.4028236e38", TOO_LARGE),
    ("1e39", TOO_LARGE),
    ("1e400", TOO_LARGE),
    # not strtod's decimal form, or negative
    ("", REFUSED),
    (" ", REFUSED),
    (".", REFUSED),
    ("+", REFUSED),
    ("e5", REFUSED),
    ("1e", REFUSED),
    ("1e+", REFUSED),
    ("1.2.3", REFUSED),
    ("+-1", REFUSED),
    ("--1", REFUSED),
    ("1 2", REFUSED),
    ("0.5x", REFUSED),
    ("1,5", REFUSED),
    ("1_000", REFUSED),  # Python's float() would take it
    ("0x10", REFUSED),
    ("nan", REFUSED),
    ("inf", REFUSED),
    ("infinity", REFUSED),
    ("-1", REFUSED),
    ("-1e39", REFUSED),
    ("٥", REFUSED),  # ARABIC-INDIC DIGIT FIVE: a digit to Python, not to the tool
    ("５", REFUSED),  # FULLWIDTH DIGIT FIVE
    ("\u00a00.5", REFUSED),  # no-break space: not white space in the C locale
    ("0.5\u2003", REFUSED),  # em space
]


def single(hex_bits):
    return struct.unpack(">f", bytes.fromhex(hex_bits))[0]


@pytest.mark.parametrize("text, expected", CASES)
def test_lambda_text_as_the_tool_reads_it(tvsplit_exe, tmp_path, text, expected):
    tool = subprocess.run(
        [tvsplit_exe, "-i", "0", PNGSUITE / "basn0g08.png", text, tmp_path / "c.png", tmp_path / "t.png"],
        capture_output=True,
        text=True,
    )
    if expected in (REFUSED, TOO_LARGE):
        assert tool.returncode == 1 and "invalid lambda" in tool.stderr
        with pytest.raises(LambdaError) as refusal:
            parse_lambda(text)
        assert refusal.value.too_large == (expected == TOO_LARGE)
        return
    assert tool.returncode == 0, tool.stderr
    value = parse_lambda(text)
    assert value == single(expected)  # exactly the float32, not a double near it
    assert struct.pack(">f", value).hex() == expected  # the sign of 0 included
    shown = re.search(r"lambda =\s+(\S+)", tool.stdout).group(1)
    assert shown == f"{value:g}"  # the tool's timing line, printed with %g
