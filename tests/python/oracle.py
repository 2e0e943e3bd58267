"""Helpers shared by the tracing tests: points that reach the special cases of
IEEE arithmetic, a comparison that tells NaN, infinities and signed zeros
apart, and the oracle values more than one test file needs."""
import math
import struct

import _kelto

nan, inf = math.nan, math.inf

# Ordinary values, the edges of the clamps and every special value.
POINTS = [
    nan, inf, -inf, 0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.5, -2.5, 0.3, -0.7, 3.7, -3.0,
    1e-300, 1e-31, 1e-30, 80.0, 81.0, 100.0, 1000.0, -1000.0,
]

# Operand pairs for binary operations: every special value against a few
# ordinary ones and itself.
PAIR_VALUES = [nan, inf, -inf, 0.0, -0.0, 1.0, -1.0, 2.5, -0.5, 3.0, 7.0, -2.0, 1e300]
PAIRS = [(a, b) for a in PAIR_VALUES for b in PAIR_VALUES]

E80 = 5.54062238439351e34  # the double nearest e**80, where exp turns linear


def same(got, want, rel=0.0):
    """NaN matches any NaN; infinities and zeros must match with their sign;
    other values within `rel` relative difference (exact when 0)."""
    if math.isnan(want):
        return math.isnan(got)
    if math.isinf(want) or want == 0.0:
        return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)
    return abs(got - want) <= rel * abs(want)


def python_pow(a, b):
    """pow with the C library's answers where Python's math raises: an
    infinity at a pole and past the range, NaN for a negative base to a
    fractional power."""
    try:
        return math.pow(a, b)
    except ValueError:
        if a == 0.0 and b < 0.0:
            odd = b == math.floor(b) and b % 2 == 1
            return math.copysign(inf, a) if odd else inf
        return nan
    except OverflowError:
        odd = b == math.floor(b) and b % 2 == 1
        return -inf if a < 0 and odd else inf


def splitmix_uniform(x):
    """rand_uniform written out: the splitmix64 finaliser of x's bits."""
    z = (struct.unpack("<Q", struct.pack("<d", x))[0] + 0x9E3779B97F4A7C15) % 2**64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
    z ^= z >> 31
    return (z >> 11) * 2.0**-53


def mismatches(got, want, points, rel=0.0):
    return [(p, g, w) for p, g, w in zip(points, got, want) if not same(g, w, rel)]


def evaluate1(build, points):
    """Traces build(x) over one input and evaluates it at every point."""
    s = _kelto.Scope()
    x = s.input("x")
    program = s.compile([build(x)])
    return program.eval_many(list(points))


def evaluate2(build, pairs):
    """Traces build(x, y) over two inputs and evaluates it at every pair."""
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([build(x, y)])
    return program.eval_many([v for pair in pairs for v in pair])
