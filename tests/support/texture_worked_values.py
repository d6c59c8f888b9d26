#!/usr/bin/python3
"""Worked values for the texture table of outputs_test.cpp, in exact rational arithmetic.

The texture of a sample is ((input + 20) - cartoon) * 6.375, each operation rounded once to single precision,
then clamped to 0..255; the writer stores floor(v + 0.5), clamped. This script rounds exactly (ties to even)
instead of using any float arithmetic, prints the value and the stored byte for the chosen samples, and
searches for samples where the other operation order, ((input - cartoon) + 20) * 6.375, rounds differently.
"""
import math
import random
import struct
from fractions import Fraction as Q


def to_f32(x):
    """x rounded to the nearest single-precision value, ties to even (no overflow in this table)."""
    if x == 0:
        return Q(0)
    a = abs(x)
    e = math.floor(math.log2(a))
    while Q(2) ** e > a:
        e -= 1
    while Q(2) ** (e + 1) <= a:
        e += 1
    step = Q(2) ** (max(e, -126) - 23)
    n = math.floor(a / step)
    rest = a / step - n
    if rest > Q(1, 2) or (rest == Q(1, 2) and n % 2 == 1):
        n += 1
    assert n * step < Q(2) ** 128
    return (n * step) if x > 0 else -(n * step)


def literal(x):
    """x as a C hex-float literal of type float."""
    mantissa, exponent = float(x).hex().split("p")
    mantissa = mantissa.rstrip("0").rstrip(".")
    return "%sp%sf" % (mantissa, exponent)


def clamp(v):
    return min(max(v, Q(0)), Q(255))


def texture(i, c):
    return clamp(to_f32(to_f32(to_f32(i + 20) - c) * Q(51, 8)))


def texture_other_order(i, c):
    return clamp(to_f32(to_f32(to_f32(i - c) + 20) * Q(51, 8)))


def stored(v):
    """The writer's byte: v + 0.5 (exact in double here), floored, clamped."""
    return max(0, min(255, math.floor(v + Q(1, 2))))


def next_up(x):
    return Q(struct.unpack("<f", struct.pack("<I", struct.unpack("<I", struct.pack("<f", float(x)))[0] + 1))[0])


def next_down(x):
    return Q(struct.unpack("<f", struct.pack("<I", struct.unpack("<I", struct.pack("<f", float(x)))[0] - 1))[0])


def random_f32(rng, lo, hi):
    while True:
        f = struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0]
        if math.isfinite(f) and lo <= f <= hi:
            return Q(f)


def row(i, c):
    v = texture(i, c)
    other = texture_other_order(i, c)
    note = "" if other == v else "   other order: %s, byte %d" % (literal(other), stored(other))
    print("{%s, %s, %s, %d}%s" % (literal(Q(i)), literal(c), literal(v), stored(v), note))


if __name__ == "__main__":
    print("// chosen samples: input, cartoon, texture, byte")
    for i, c in [
        (0, Q(20)),
        (20, Q(0)),
        (100, Q(100)),
        (0, next_up(Q(20))),
        (0, next_down(Q(20))),
        (255, next_down(Q(235))),
        (255, next_up(Q(235))),
        (0, Q(255)),
        (255, Q(0)),
        (84, Q(100)),
        (92, Q(100)),
        (108, Q(100)),
        (116, Q(100)),
    ]:
        row(i, c)
    print("// samples where the other operation order rounds differently (the byte too, first)")
    rng = random.Random(1)
    found = {}
    for _ in range(100000):
        i = rng.randrange(0, 40)
        c = random_f32(rng, max(0, i - 20), i + 20)
        v, other = texture(i, c), texture_other_order(i, c)
        if v != other:
            key = (stored(v) != stored(other), v > other)
            found.setdefault(key, (i, c))
    for key in sorted(found, reverse=True):
        row(*found[key])
