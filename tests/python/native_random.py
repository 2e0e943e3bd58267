"""Random traced programs over every kind of operation, evaluated by the
interpreter and by native code; run as a script it checks a few seeds and
prints "ok" (the tests run it in a child process with KELTO_SSE2 set)."""
import math
import random
import struct
import sys

import _kelto

UNARY = [
    "exp", "ln", "sqrt", "sin", "cos", "sinh", "cosh", "tanh", "atan", "floor", "tan", "log10", "log2",
    "log1p", "expm1", "cbrt", "abs", "sign", "ceil", "round", "trunc", "asin", "acos", "asinh", "acosh",
    "atanh", "erf", "erfc", "lgamma", "tgamma", "digamma", "trigamma", "rand_uniform",
]
BINARY = ["powf", "mod", "atan2", "hypot"]
SPECIAL = [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.5, 80.0, 81.0,
           1e-30, 1e300, -1e300, 1e-310, 3.0, -7.0, 0.49999999999999994]
# Signalling NaNs of either sign with a payload. They are inputs only: a
# constant NaN is stored as the quiet one.
SIGNALLING = [struct.unpack("<d", struct.pack("<Q", bits))[0]
              for bits in (0x7FF4000000000123, 0xFFF0000000C0FFEE)]
COMPARE = [
    lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b,
    lambda a, b: a >= b, lambda a, b: a == b, lambda a, b: a != b,
]


def point(rng, n):
    return [rng.choice(SPECIAL + SIGNALLING) if rng.random() < 0.5 else rng.gauss(0.0, 3.0) for _ in range(n)]


def random_program(seed, n_inputs=6, n_ops=1600, n_outputs=24, callees=()):
    """A program of n_inputs inputs built from about n_ops random operations,
    with many outputs so that many values stay live. `callees` are (program,
    input count) pairs that the program calls now and then."""
    rng = random.Random(seed)
    s = _kelto.Scope()
    vals = [s.input() for _ in range(n_inputs)]

    def pick():
        return rng.choice(vals[-40:]) if rng.random() < 0.8 else rng.choice(vals)

    while len(vals) < n_ops:
        k = rng.randrange(100)
        if k < 25:
            op = rng.choice(["+", "-", "*", "/"])
            a, b = pick(), (pick() if rng.random() < 0.8 else rng.choice(SPECIAL[4:]))
            vals.append({"+": a + b, "-": a - b, "*": a * b, "/": a / b}[op])
        elif k < 30:
            vals.append(pick() ** rng.choice([-65, -3, -2, -1, 0, 2, 3, 5, 7, 64, 65]))
        elif k < 35:
            vals.append(-pick())
        elif k < 55:
            name, a = rng.choice(UNARY), pick()
            vals.append(getattr(a, name)())
        elif k < 60:
            vals.append(getattr(pick(), rng.choice(BINARY))(pick()))
        elif k < 67:
            vals.append(rng.choice(COMPARE)(pick(), pick()))
        elif k < 73:
            vals.append(_kelto.select(pick(), pick(), pick()))
        elif k < 83:
            op = rng.choice(["sum", "product", "min", "max"])
            vals.append(_kelto.reduce(op, [pick() for _ in range(rng.randrange(2, 11))]))
        elif callees and k < 90:
            callee, n_in = rng.choice(callees)
            vals.extend(callee.compose(*[pick() for _ in range(n_in)]))
        elif k < 93:
            m, kk, n = rng.randrange(1, 10), rng.randrange(1, 6), rng.randrange(1, 4)
            vals.extend(_kelto.matmul([pick() for _ in range(m * kk)], [pick() for _ in range(kk * n)], n))
        else:
            n = rng.randrange(2, 4)
            vals.extend(_kelto.solve([pick() for _ in range(n * n)], [pick() for _ in range(n)]))
    outs = [rng.choice(vals) for _ in range(n_outputs)]
    return s.compile(outs), n_inputs


def random_composed_program(seed, n_ops=600):
    """A program that calls two random bodies, one of which calls the other:
    calls nested two deep, independent calls merged into batches, calls whose
    arguments are other calls' results."""
    leaf, n_leaf = random_program(seed * 7 + 1, n_inputs=3, n_ops=60, n_outputs=3)
    middle, n_middle = random_program(seed * 7 + 2, n_inputs=4, n_ops=80, n_outputs=2,
                                      callees=[(leaf, n_leaf)])
    return random_program(seed, n_ops=n_ops, callees=[(leaf, n_leaf), (middle, n_middle)])


def is_signalling(x):
    """A NaN whose quiet bit is clear."""
    return math.isnan(x) and not struct.unpack("<Q", struct.pack("<d", x))[0] & (1 << 51)


def same(a, b):
    """The same bits, except that any quiet NaN equals any quiet NaN and any
    signalling NaN any signalling one: which NaN an operation on two NaNs
    returns is not fixed, but whether a NaN was quieted is."""
    if math.isnan(a) and math.isnan(b):
        return is_signalling(a) == is_signalling(b)
    return struct.pack("<d", a) == struct.pack("<d", b)


def mismatches(seed, n_points=16, composed=False, **kw):
    """Differences between interpreted and native results of one random program
    (calling other programs when `composed`): per point, and between eval and
    eval_many."""
    program, n = (random_composed_program if composed else random_program)(seed, **kw)
    rng = random.Random(seed + 1)
    points = [point(rng, n) for _ in range(n_points)]
    expected = [program.eval(p) for p in points]
    many_interp = program.eval_many([x for p in points for x in p])
    program.compile_native()
    bad = []
    for p, want in zip(points, expected):
        got = program.eval(p)
        bad += [("eval", p, j, g, w) for j, (g, w) in enumerate(zip(got, want)) if not same(g, w)]
    many = program.eval_many([x for p in points for x in p])
    flat = [x for e in expected for x in e]
    bad += [("eval_many", None, j, g, w) for j, (g, w) in enumerate(zip(many, flat)) if not same(g, w)]
    bad += [("interp eval_many", None, j, g, w) for j, (g, w) in enumerate(zip(many_interp, flat)) if not same(g, w)]
    return bad


if __name__ == "__main__":
    seeds = [int(a) for a in sys.argv[1:]] or [1, 2]
    found = [m for seed in seeds for m in mismatches(seed) + mismatches(seed, composed=True)]
    print("ok" if not found else found[:5])
