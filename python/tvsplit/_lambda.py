"""λ from text, read as the command-line tool reads its λ argument.

The tool takes strtod's decimal form only: optional white space, an optional sign, ASCII digits with at most
one decimal point (one digit at least), an optional exponent, optional white space; no hexadecimal, no
infinity, no NaN. The value is the nearest double, rounded once more to single precision; it must be finite
and >= 0 there (-0 is taken, a number too small for a float becomes 0).
"""
import re

import numpy as np

# The white space of the C locale, which the tool skips around the number.
BLANKS = " \t\n\v\f\r"
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


class LambdaError(ValueError):
    """Text the tool refuses as λ; too_large tells a decimal number beyond single precision from the rest."""

    def __init__(self, text, too_large):
        super().__init__("too large for single precision" if too_large else "need a decimal number >= 0")
        self.text = text
        self.too_large = too_large


def parse_lambda(text):
    """The single-precision λ (as a Python float) that the tool reads from text; LambdaError if it refuses
    it."""
    number = text.strip(BLANKS)
    if not _DECIMAL.fullmatch(number):
        raise LambdaError(text, too_large=False)
    # Python's float() rounds decimal text to the nearest double as glibc's strtod does.
    with np.errstate(over="ignore"):
        value = np.float32(float(number))
    if not np.isfinite(value):
        raise LambdaError(text, too_large=not number.startswith("-"))
    if not value >= 0:
        raise LambdaError(text, too_large=False)
    return float(value)
