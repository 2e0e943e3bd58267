"""Derivative programs of a scope: gradient (reverse sweep), jacobian (dense,
forward sweeps up to 15 dependencies per row, a reverse sweep from 16) and
sparse_jacobian (nonzeros with their pattern). Values are checked against
central differences of Python's math functions or against closed forms."""
import math
from fractions import Fraction

import mpmath
import numpy as np
import pytest

import _kelto
from conftest import is_panic
from oracle import E80

TRIGAMMA_MESSAGE = "kelto: the derivative of trigamma (polygamma of order 2) is not available"

# How a derivative is taken: every path through the sweeps that reaches the
# local rules. "reverse16" pads the row with 15 more inputs so that the
# Jacobian takes one reverse sweep for it instead of forward sweeps.
MODES = ["gradient", "jacobian", "reverse16", "sparse"]
BACKENDS = ["interpreted", "native"]


def derivative_rows(mode, build, n, points, backend="interpreted"):
    """The derivatives of build(*inputs) with respect to its n inputs at every
    point, one list of n values per point, computed the way `mode` says and
    evaluated by `backend`. "composed" differentiates a call of build's
    program in another scope, through the partials of the callee."""
    s = _kelto.Scope()
    xs = [s.input(f"x{i}") for i in range(n)]
    out = build(*xs)
    wrt = list(range(n))
    if mode == "reverse16":
        out = out + _kelto.reduce("sum", [s.input(f"pad{i}") for i in range(15)])
        points = [list(p) + [0.0] * 15 for p in points]
    if mode == "composed":
        callee = s.compile([out])
        s = _kelto.Scope()
        (out,) = callee.compose(*[s.input(f"x{i}") for i in range(n)])
    if mode in ("gradient", "composed"):
        program = s.gradient(out, wrt)
    elif mode in ("jacobian", "reverse16"):
        program = s.jacobian([out], wrt)
    else:
        program = s.sparse_jacobian([out], wrt)
    if backend == "native":
        program.compile_native()
    rows = []
    for p in points:
        values = program.eval(*p)
        if mode == "sparse":
            rows_, cols = program.pattern
            assert rows_ == [0] * len(cols) and cols == sorted(set(cols))
            dense = [0.0] * n
            for c, v in zip(cols, values):
                dense[c] = v
            values = dense
        assert len(values) == n
        rows.append(values)
    return rows


def central_difference(f, point, i):
    """d f / d x_i at `point`, by a central difference with a step scaled to
    the coordinate."""
    h = 1e-5 * max(1.0, abs(point[i]))
    up, down = list(point), list(point)
    up[i] += h
    down[i] -= h
    return (f(*up) - f(*down)) / (2.0 * h)


def assert_close(got, want, rel=1e-6, abs_=1e-9):
    assert got == pytest.approx(want, rel=rel, abs=abs_)


# ---- unary functions ----

def digamma(x):
    return float(mpmath.digamma(x))


# name -> (the function in Python, points where it is smooth)
UNARY = {
    "exp": (math.exp, [-2.0, 0.5, 3.0]),
    "ln": (math.log, [0.1, 1.0, 7.0]),
    "sqrt": (math.sqrt, [0.25, 2.0, 9.0]),
    "sin": (math.sin, [-1.3, 0.2, 2.1]),
    "cos": (math.cos, [-1.3, 0.2, 2.1]),
    "sinh": (math.sinh, [-1.3, 0.2, 2.1]),
    "cosh": (math.cosh, [-1.3, 0.2, 2.1]),
    "tanh": (math.tanh, [-1.3, 0.2, 2.1]),
    "atan": (math.atan, [-1.3, 0.2, 2.1]),
    "floor": (math.floor, [-1.3, 0.2, 2.1]),
    "tan": (math.tan, [-1.0, 0.3, 1.2]),
    "log10": (math.log10, [0.3, 2.0, 50.0]),
    "log2": (math.log2, [0.3, 2.0, 50.0]),
    "log1p": (math.log1p, [-0.5, 0.1, 3.0]),
    "expm1": (math.expm1, [-1.0, 0.5, 2.0]),
    "cbrt": (math.cbrt, [-8.0, 0.5, 27.0]),
    "abs": (abs, [-2.0, 0.7, 3.0]),
    "sign": (lambda x: math.copysign(1.0, x), [-2.0, 0.7, 3.0]),
    "ceil": (math.ceil, [-1.3, 0.2, 2.1]),
    "round": (round, [-1.3, 0.2, 2.1]),
    "trunc": (math.trunc, [-1.3, 0.2, 2.1]),
    "asin": (math.asin, [-0.7, 0.0, 0.5]),
    "acos": (math.acos, [-0.7, 0.0, 0.5]),
    "asinh": (math.asinh, [-2.0, 0.5, 3.0]),
    "acosh": (math.acosh, [1.5, 3.0, 10.0]),
    "atanh": (math.atanh, [-0.5, 0.3, 0.9]),
    "erf": (math.erf, [-1.0, 0.2, 1.5]),
    "erfc": (math.erfc, [-1.0, 0.2, 1.5]),
    "lgamma": (math.lgamma, [0.5, 2.5, 7.0]),
    "tgamma": (math.gamma, [0.5, 2.5, 4.2]),
    "digamma": (digamma, [0.5, 2.5, 7.0]),
    "rand_uniform": (lambda x: 0.0, [-1.3, 0.2, 2.1]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", list(UNARY))
def test_unary_derivative_against_central_differences(name, mode):
    f, points = UNARY[name]
    got = derivative_rows(mode, lambda x: getattr(x, name)(), 1, [[p] for p in points])
    for p, (g,) in zip(points, got):
        assert_close(g, central_difference(f, [p], 0))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "name, point, slope",
    [
        # exp continues linearly above 80 with the slope it has there.
        ("exp", 80.0, math.exp(80.0)),
        ("exp", 80.5, E80),
        ("exp", 100.0, E80),
        ("exp", 1000.0, E80),
        # ln is flat at and below its floor 1e-30, 1/x above it.
        ("ln", 2e-30, 1.0 / 2e-30),
        ("ln", 1e-30, 0.0),
        ("ln", 1e-31, 0.0),
        ("ln", 0.0, 0.0),
        ("ln", -3.0, 0.0),
        # sqrt is flat at and below 0.
        ("sqrt", 0.0, 0.0),
        ("sqrt", -0.0, 0.0),
        ("sqrt", -4.0, 0.0),
        ("sqrt", 4.0, 0.25),
    ],
)
def test_clamped_regions_have_the_clamp_slope(name, point, slope, mode):
    ((got,),) = derivative_rows(mode, lambda x: getattr(x, name)(), 1, [[point]])
    assert got == pytest.approx(slope, rel=1e-15, abs=0.0)


EXP_OVERFLOW = 709.782712893384  # the largest x whose e^x is finite


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("mode", MODES)
def test_expm1_slope_is_e_to_the_x_wherever_that_is_finite(mode, backend):
    """expm1 does not go on as a line above 80 as exp does: its slope is e^x
    up to where e^x overflows, and inf from there."""
    points = [-50.0, -1e-3, 0.0, 2.0, 79.9, 80.0, 80.5, 81.0, 100.0, 300.0, 709.0, 709.78, EXP_OVERFLOW, 709.79,
              710.0, 1000.0, math.inf]
    rows = derivative_rows(mode, lambda x: x.expm1(), 1, [[p] for p in points], backend)
    for p, (got,) in zip(points, rows):
        if p > EXP_OVERFLOW:
            assert got == math.inf, p
        else:
            want = math.exp(p)
            assert abs(got - want) <= 2 * np.spacing(want), (p, got, want)


@pytest.mark.parametrize("mode", MODES)
def test_digamma_derivative_is_trigamma(mode):
    points = [0.3, 1.0, 4.5]
    got = derivative_rows(mode, lambda x: x.digamma(), 1, [[p] for p in points])
    for p, (g,) in zip(points, got):
        assert_close(g, float(mpmath.psi(1, p)), rel=1e-9)


@pytest.mark.parametrize("mode", MODES)
def test_chain_rule_through_nested_functions(mode):
    f = lambda x, y: math.sin(x * y) * math.exp(-x) + math.log(1.0 + y * y)  # noqa: E731
    build = lambda x, y: (x * y).sin() * (-x).exp() + (1.0 + y * y).ln()  # noqa: E731
    points = [(0.3, 1.7), (-1.2, 0.4), (2.0, -3.0)]
    for p, row in zip(points, derivative_rows(mode, build, 2, points)):
        for i in range(2):
            assert_close(row[i], central_difference(f, p, i))


# ---- binary functions and arithmetic ----

# id -> (kelto build, the same function in Python, points)
BINARY = {
    "powf": (lambda a, b: a.powf(b), math.pow, [(0.5, -1.3), (2.5, 2.0), (1.7, 3.3)]),
    "powf_const_base": (lambda a, b: 2.0 ** (a * b), lambda a, b: 2.0 ** (a * b), [(0.5, 1.5), (-1.0, 2.0)]),
    "fmod": (lambda a, b: a.fmod(b), math.fmod, [(7.3, 2.0), (-7.3, 2.0), (5.5, -1.5)]),
    "atan2": (lambda a, b: a.arctan2(b), math.atan2, [(1.0, 2.0), (-0.5, -3.0), (2.0, -0.1)]),
    "hypot": (lambda a, b: a.hypot(b), math.hypot, [(3.0, 4.0), (-0.5, 2.0), (1e-3, -7.0)]),
    "add": (lambda a, b: a + b, lambda a, b: a + b, [(1.0, 2.0), (-3.5, 0.25)]),
    "sub": (lambda a, b: a - b, lambda a, b: a - b, [(1.0, 2.0), (-3.5, 0.25)]),
    "mul": (lambda a, b: a * b, lambda a, b: a * b, [(1.0, 2.0), (-3.5, 0.25)]),
    "square_of_one_node": (lambda a, b: a * a * b, lambda a, b: a * a * b, [(1.5, 2.0), (-3.0, 0.5)]),
    "truediv": (lambda a, b: a / b, lambda a, b: a / b, [(1.0, 2.0), (-3.5, 0.25)]),
    "python_mod": (lambda a, b: a % b, lambda a, b: a % b, [(7.3, 2.0), (-7.3, 2.0)]),
    "floordiv": (lambda a, b: a // b + b, lambda a, b: a // b + b, [(7.3, 2.0), (-7.3, 2.0)]),
    "neg": (lambda a, b: -a * b, lambda a, b: -a * b, [(1.0, 2.0)]),
    "powi": (lambda a, b: a**3 * b**-2, lambda a, b: a**3 * b**-2, [(1.5, 2.0), (-0.7, -3.0)]),
    "powf_half": (lambda a, b: a**0.5 + b**2.5, lambda a, b: a**0.5 + b**2.5, [(2.0, 3.0), (0.3, 1.1)]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", list(BINARY))
def test_binary_partials_against_central_differences(name, mode):
    build, f, points = BINARY[name]
    for p, row in zip(points, derivative_rows(mode, build, 2, points)):
        for i in range(2):
            assert_close(row[i], central_difference(f, p, i))


def divisor_slope_points():
    """(t, y) where a rounded t * y^-1 lies on the other side of a whole
    number than the exact quotient: decimal multiples of decimal periods
    (0.3 / 0.1 is 2.9999999999999996, one ulp below 3), one ulp either side
    of exact multiples, and the exact multiples themselves; every sign pair."""
    decimal = [(0.3, 0.1), (0.6, 0.2), (0.7, 0.1), (1.0, 0.1), (2.2, 1.1), (0.45, 0.15)]
    multiples = [(n * y, y) for n, y in [(3, 0.1), (7, 0.7), (12345, 0.01), (49, 1.0 / 49.0), (10, 0.1)]
                 if Fraction(n * y) == n * Fraction(y)]
    beside = [(math.nextafter(t, d), y) for t, y in [(3 * 0.5, 0.5), (0.3, 0.1), (4.0, 0.8), (1e6, 1e-3)]
              for d in (-math.inf, math.inf)]
    return [(st * t, sy * y) for t, y in decimal + multiples + beside for st in (1.0, -1.0) for sy in (1.0, -1.0)]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("mode", MODES + ["composed"])
@pytest.mark.parametrize("op", ["mod", "%"])
def test_remainder_slope_in_the_divisor_is_the_quotient_taken(op, mode, backend):
    """The remainder takes t - q * y for the whole quotient q of the exact
    t / y (truncated for `mod`, floored for %), so its slope in y is -q,
    exactly, at jumps too, wherever t * y^-1 rounds."""
    points = divisor_slope_points()
    build = (lambda t, y: t.mod(y)) if op == "mod" else (lambda t, y: t % y)
    whole = math.trunc if op == "mod" else math.floor
    rows = derivative_rows(mode, build, 2, points, backend)
    wrong = [(t, y, row) for (t, y), row in zip(points, rows)
             if row != [1.0, -whole(Fraction(t) / Fraction(y))]]
    assert wrong == []


def atan2_partials(a, b):
    """b / (a^2 + b^2) and -a / (a^2 + b^2), the partials of atan2(a, b), in
    exact rational arithmetic."""
    fa, fb = Fraction(a), Fraction(b)
    d = fa * fa + fb * fb
    return float(fb / d), float(-fa / d)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("mode", MODES)
def test_atan2_partials_from_1e_300_to_1e300(mode, backend):
    """The partials stay within a relative 1e-14 where the squares a^2 + b^2
    would overflow or underflow; (0, 0) has none."""
    rng = np.random.default_rng(4)
    magnitudes = 10.0 ** rng.uniform(-300.0, 300.0, (150, 2))
    close = 10.0 ** rng.uniform(-300.0, 300.0, 50)[:, None] * rng.uniform(0.1, 10.0, (50, 2))
    points = np.vstack([magnitudes, close]) * rng.choice([-1.0, 1.0], (200, 2))
    points = [tuple(p) for p in points] + [(1e-170, 1e-170), (0.0, 1e-170), (-1e-170, 0.0), (1e200, 1e200),
                                           (1e300, -1e300), (-1e-300, 1e-300), (3.0, 4.0)]
    rows = derivative_rows(mode, lambda a, b: a.arctan2(b), 2, points, backend)
    for p, row in zip(points, rows):
        for got, want in zip(row, atan2_partials(*p)):
            assert got == pytest.approx(want, rel=1e-14, abs=0.0), (p, row)
    assert all(math.isnan(v) for v in derivative_rows(mode, lambda a, b: a.arctan2(b), 2, [(0.0, 0.0)], backend)[0])


# ---- reductions, select, dot and solve ----

# op -> (the reduction of a Python list, points)
REDUCTIONS = {
    "sum": (math.fsum, [(1.0, -2.0, 3.5), (0.0, 0.0, 0.0)]),
    "product": (math.prod, [(1.5, -2.0, 3.5), (2.0, 0.0, 3.0), (0.0, 0.0, 4.0)]),
    "min": (min, [(1.0, -2.0, 3.5), (4.0, 3.0, -1.0)]),
    "max": (max, [(1.0, -2.0, 3.5), (4.0, 3.0, -1.0)]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("op", list(REDUCTIONS))
def test_reductions(op, mode):
    f, points = REDUCTIONS[op]
    # Scaled elements, so that every element's derivative has its own value.
    build = lambda a, b, c: _kelto.reduce(op, [a * 2.0, b * 3.0, c * 5.0])  # noqa: E731
    oracle = lambda a, b, c: f([a * 2.0, b * 3.0, c * 5.0])  # noqa: E731
    for p, row in zip(points, derivative_rows(mode, build, 3, points)):
        for i in range(3):
            assert_close(row[i], central_difference(oracle, p, i))


def kept_element(op, values, order):
    """The position whose derivative a min or max takes: of the elements whose
    value it gives (it skips NaN), the first in the stored operand order; the
    last when every element is NaN."""
    numbers = [v for v in values if not math.isnan(v)]
    if not numbers:
        return order[-1]
    result = (min if op == "min" else max)(numbers)
    return next(i for i in order if values[i] == result)


def stored_order(tracer, n):
    """Positions of the inputs x0..x{n-1} in the order a reduction stores them
    (its operands are sorted by structural hash, not kept in list order)."""
    text = tracer.expr()
    inner = text[text.index("(") + 1 : text.rindex(")")]
    order = [int(name.strip()[1:]) for name in inner.split(",")]
    assert sorted(order) == list(range(n))
    return order


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "op, point",
    [
        ("max", (2.0, 2.0, 1.0)),
        ("max", (1.0, 2.0, 2.0)),
        ("max", (2.0, 1.0, 2.0)),
        ("max", (3.0, 3.0, 3.0)),
        ("min", (2.0, 2.0, 5.0)),
        ("min", (5.0, -1.0, -1.0)),
        ("min", (-1.0, 5.0, -1.0)),
        ("min", (0.0, -0.0, 1.0)),
        ("min", (math.nan, 1.0, 1.0)),
        ("min", (math.nan, 2.0, 1.0)),
        ("max", (math.nan, 1.0, 2.0)),
        ("max", (1.0, math.nan, 2.0)),
    ],
)
def test_ties_of_maximum_and_minimum_follow_the_first_kept(op, point, mode):
    s = _kelto.Scope()
    xs = [s.input(f"x{i}") for i in range(3)]
    order = stored_order(_kelto.reduce(op, xs), 3)
    want = [0.0, 0.0, 0.0]
    want[kept_element(op, point, order)] = 1.0
    build = lambda a, b, c: _kelto.reduce(op, [a, b, c])  # noqa: E731
    assert derivative_rows(mode, build, 3, [point]) == [want]


def nan_lists(n, count, seed):
    """`count` points of n values with NaNs and ties among them, and one that
    is all NaN."""
    rng = np.random.default_rng(seed)
    points = rng.integers(-3, 4, (count, n)).astype(float)
    points[rng.random((count, n)) < 0.4] = math.nan
    points[0] = math.nan
    points[1, 0] = math.nan
    return [list(p) for p in points]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("mode", MODES + ["composed"])
@pytest.mark.parametrize("op", ["max", "min"])
@pytest.mark.parametrize("n", [2, 20])
def test_maximum_and_minimum_derivatives_follow_the_value_past_a_nan(n, op, mode, backend):
    s = _kelto.Scope()
    order = stored_order(_kelto.reduce(op, [s.input(f"x{i}") for i in range(n)]), n)
    points = nan_lists(n, 40, seed=n)
    want = []
    for p in points:
        row = [0.0] * n
        row[kept_element(op, p, order)] = 1.0
        want.append(row)
    assert derivative_rows(mode, lambda *xs: _kelto.reduce(op, list(xs)), n, points, backend) == want


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("op", ["max", "min"])
def test_a_composed_gradient_of_a_maximum_differentiates_again_past_a_nan(op, backend):
    """The gradient of m^2 / 2, m the max or min, is m at the kept element:
    composed into another scope, the sum of its outputs is m again, and its
    gradient the kept element's indicator."""
    n = 6
    s = _kelto.Scope()
    xs = [s.input(f"x{i}") for i in range(n)]
    m = _kelto.reduce(op, xs)
    order = stored_order(m, n)
    first = s.gradient(0.5 * m * m)
    outer = _kelto.Scope()
    ys = [outer.input(f"x{i}") for i in range(n)]
    second = outer.gradient(_kelto.reduce("sum", first.compose(*ys)))
    if backend == "native":
        second.compile_native()
    for p in nan_lists(n, 40, seed=3)[1:]:
        want = [0.0] * n
        want[kept_element(op, p, order)] = 1.0
        assert second.eval(*p) == want, p


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("op", ["maximum", "minimum"])
def test_maximum_and_minimum_methods_on_ties(op, mode):
    s = _kelto.Scope()
    a, b = s.input("x0"), s.input("x1")
    order = stored_order(getattr(a, op)(b), 2)
    points = [(1.0, 1.0), (1.0, 2.0), (2.0, 1.0)]
    want = []
    for p in points:
        row = [0.0, 0.0]
        row[kept_element(op[:3], p, order)] = 3.0
        want.append(row)
    assert derivative_rows(mode, lambda a, b: getattr(a, op)(b) * 3.0, 2, points) == want


@pytest.mark.parametrize("mode", MODES)
def test_select_differentiates_the_taken_branch_only(mode):
    build = lambda x, y: _kelto.select(x > y, x * x * y, y.sin() * 3.0)  # noqa: E731
    got = derivative_rows(mode, build, 2, [(2.0, 1.0), (1.0, 2.0)])
    assert got[0] == pytest.approx([4.0, 4.0])
    assert got[1] == pytest.approx([0.0, 3.0 * math.cos(2.0)])


@pytest.mark.parametrize("mode", MODES)
def test_dot(mode):
    a = np.array([0.5, -1.5, 2.0])
    b = np.array([3.0, 0.25, -4.0])
    build = lambda a0, a1, a2, b0, b1, b2: _kelto.matmul([a0, a1, a2], [b0, b1, b2], 1)[0].sin()  # noqa: E731
    (row,) = derivative_rows(mode, build, 6, [list(a) + list(b)])
    c = math.cos(float(a @ b))
    assert row == pytest.approx(list(c * b) + list(c * a), rel=1e-14)


def solve_case():
    rng = np.random.default_rng(7)
    a = rng.normal(size=(3, 3)) + 3.0 * np.eye(3)
    b = rng.normal(size=3)
    return a, b


@pytest.mark.parametrize("mode", ["jacobian", "sparse", "reverse"])
def test_solve_jacobian_against_the_closed_form(mode):
    # x = A^-1 b: dx/db = A^-1 and dx_k/dA_ij = -(A^-1)_ki x_j.
    a, b = solve_case()
    s = _kelto.Scope()
    ins = [s.input() for _ in range(12)]
    xs = _kelto.solve(ins[:9], ins[9:])
    if mode == "reverse":
        # 12 dependencies per row, so pad to 16 to go through reverse sweeps.
        pad = _kelto.reduce("sum", [s.input() for _ in range(4)])
        program = s.jacobian([x + pad for x in xs], list(range(12)))
        values = program.eval(*a.ravel(), *b, 0.0, 0.0, 0.0, 0.0)
    elif mode == "jacobian":
        values = s.jacobian(xs).eval(*a.ravel(), *b)
    else:
        program = s.sparse_jacobian(xs)
        dense = np.zeros(36)
        rows, cols = program.pattern
        dense[np.array(rows) * 12 + np.array(cols)] = program.eval(*a.ravel(), *b)
        values = dense
    got = np.array(values).reshape(3, 12)
    inv = np.linalg.inv(a)
    x = inv @ b
    want = np.zeros((3, 12))
    for k in range(3):
        for i in range(3):
            for j in range(3):
                want[k, 3 * i + j] = -inv[k, i] * x[j]
        want[k, 9:] = inv[k]
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


def test_solve_gradient_of_a_weighted_sum():
    a, b = solve_case()
    w = np.array([1.0, -2.0, 0.5])
    s = _kelto.Scope()
    ins = [s.input() for _ in range(12)]
    xs = _kelto.solve(ins[:9], ins[9:])
    out = xs[0] * w[0] + xs[1] * w[1] + xs[2] * w[2]
    got = np.array(s.gradient(out).eval(*a.ravel(), *b))
    # d(w.x)/db = A^-T w, d(w.x)/dA = -(A^-T w) x^T.
    lam = np.linalg.solve(a.T, w)
    x = np.linalg.solve(a, b)
    want = np.concatenate([(-np.outer(lam, x)).ravel(), lam])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


# ---- forward and reverse Jacobian rows agree ----

def chain(xs):
    """A row depending on every x: sum of x_i^2 * sin(x_{i+1})."""
    k = len(xs)
    return _kelto.reduce("sum", [xs[i] * xs[i] * xs[(i + 1) % k].sin() for i in range(k)])


def chain_gradient(v):
    k = len(v)
    g = [0.0] * k
    for i in range(k):
        j = (i + 1) % k
        g[i] += 2.0 * v[i] * math.sin(v[j])
        g[j] += v[i] * v[i] * math.cos(v[j])
    return g


def test_rows_of_15_and_16_dependencies_give_the_same_values():
    v = [0.1 * i - 0.7 for i in range(16)]
    s = _kelto.Scope()
    xs = [s.input() for _ in range(16)]
    row15 = chain(xs[:15])  # forward sweeps
    row16 = chain(xs)  # one reverse sweep
    # The same 16-dependency row once more, asked only for 15 columns: now
    # it depends on 15 requested inputs and goes through forward sweeps.
    program = s.jacobian([row15, row16])
    got = program.eval(*v)
    want15 = chain_gradient(v[:15]) + [0.0]
    want16 = chain_gradient(v)
    assert got[:16] == pytest.approx(want15, rel=1e-14)
    assert got[16:] == pytest.approx(want16, rel=1e-14)
    forward16 = s.jacobian([row16], list(range(15))).eval(*v)
    assert forward16 == pytest.approx(got[16:31], rel=1e-14)
    assert s.gradient(row16).eval(*v) == pytest.approx(want16, rel=1e-14)


# ---- structure: shapes, patterns, repeated inputs ----

def test_gradient_has_one_output_per_input_zero_where_independent():
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    t = x * z.exp()
    program = s.gradient(t)
    assert (program.n_inputs, program.n_outputs, program.pattern) == (3, 3, None)
    assert program.eval(2.0, 5.0, 0.0) == [1.0, 0.0, 2.0]
    assert s.gradient(t, [2, 0, 2]).eval(2.0, 5.0, 0.0) == [2.0, 1.0, 2.0]
    assert s.gradient(t, wrt=(1,)).eval(2.0, 5.0, 0.0) == [0.0]
    assert s.gradient(t, range(3)).eval(2.0, 5.0, 0.0) == [1.0, 0.0, 2.0]


def test_jacobian_of_chosen_columns_and_number_rows():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    a, b = x * y, y * y + x
    program = s.jacobian([a, b], [1])
    assert (program.n_outputs, program.pattern) == (2, None)
    assert program.eval(3.0, 4.0) == [3.0, 8.0]
    # A number is a row of zeros; rows are laid out one after another.
    assert s.jacobian([a, 2.5, b]).eval(3.0, 4.0) == [4.0, 3.0, 0.0, 0.0, 1.0, 8.0]
    assert s.jacobian([]).n_outputs == 0


def test_jacobian_of_a_scope_without_inputs_has_no_outputs():
    s = _kelto.Scope()
    program = s.jacobian([s.constant(2.0), 3.0])
    assert (program.n_inputs, program.n_outputs) == (0, 0)
    assert s.gradient(s.constant(1.5)).eval() == []


@pytest.mark.parametrize(
    "build, wrt, rows, cols, values",
    [
        # Outputs depending on nothing: no outputs at all.
        (lambda x, y, z: [s_const(x, 2.0), 3.0], [], [], [], []),
        # Columns are positions in wrt, rows count every output.
        (lambda x, y, z: [1.0, x * y, z], [2, 0], [1, 2], [1, 0], [4.0, 1.0]),
        (lambda x, y, z: [x * y, y + z], [], [0, 0, 1, 1], [0, 1, 1, 2], [4.0, 3.0, 1.0, 1.0]),
        # floor depends on x in the flow, but its derivative is the zero node.
        (lambda x, y, z: [x.floor() + y, x.floor()], [], [0], [1], [1.0]),
        # A comparison and a select condition carry no derivative.
        (lambda x, y, z: [_kelto.select(x > 1.0, y, z), x < y], [], [0, 0], [1, 2], [1.0, 0.0]),
    ],
)
def test_sparse_patterns(build, wrt, rows, cols, values):
    s = _kelto.Scope()
    xs = [s.input() for _ in range(3)]
    program = s.sparse_jacobian(build(*xs), wrt)
    assert program.pattern == (rows, cols)
    assert program.n_outputs == len(rows)
    assert program.eval(3.0, 4.0, 5.0) == values


def s_const(tracer, v):
    return tracer * 0.0 + v


def test_pattern_is_new_each_time_and_none_for_other_programs():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.sparse_jacobian([x * y])
    first = program.pattern
    first[0].append(99)
    assert program.pattern == ([0, 0], [0, 1])
    for other in (s.compile([x]), s.gradient(x), s.jacobian([x])):
        assert other.pattern is None


def test_an_input_requested_twice_gets_its_derivative_in_every_column():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    f = x * x * y
    assert s.gradient(f, [0, 1, 0]).eval(3.0, 2.0) == [12.0, 9.0, 12.0]
    assert s.jacobian([f, y], [0, 0, 1]).eval(3.0, 2.0) == [12.0, 12.0, 9.0, 0.0, 0.0, 1.0]
    program = s.sparse_jacobian([f, y], [1, 0, 0])
    assert program.pattern == ([0, 0, 0, 1], [0, 1, 2, 0])
    assert program.eval(3.0, 2.0) == [9.0, 12.0, 12.0, 1.0]


def test_repeated_request_in_a_row_of_16_dependencies():
    s = _kelto.Scope()
    xs = [s.input() for _ in range(16)]
    row = chain(xs)
    v = [0.05 * i + 0.3 for i in range(16)]
    want = chain_gradient(v)
    wrt = list(range(16)) + [3, 0]
    got = s.jacobian([row], wrt).eval(*v)
    assert got == pytest.approx(want + [want[3], want[0]], rel=1e-14)


def test_inputs_sharing_a_symbol_fill_both_columns():
    s = _kelto.Scope()
    x = s.input("in1")
    x2 = s.input()  # default name "in1": the same symbol
    f = x * x2  # x squared
    assert s.gradient(f).eval(3.0, 3.0) == [6.0, 6.0]
    assert s.jacobian([f]).eval(3.0, 3.0) == [6.0, 6.0]
    assert s.sparse_jacobian([f]).pattern == ([0, 0], [0, 1])


def test_derivative_programs_take_every_input():
    s = _kelto.Scope()
    x, y, _ = s.input(), s.input(), s.input()
    program = s.gradient(x.sin() * y, [0])
    assert (program.n_inputs, program.n_outputs) == (3, 1)
    assert program.eval(0.5, 3.0, 7.0) == pytest.approx([3.0 * math.cos(0.5)])
    # The scope stays open: another input, another program.
    s.input()
    assert s.gradient(x * y).n_inputs == 4


# ---- errors ----

def test_trigamma_derivative_is_a_panic():
    s = _kelto.Scope()
    x = s.input()
    t = x.trigamma()
    for call in (lambda: s.gradient(t), lambda: s.jacobian([t]), lambda: s.sparse_jacobian([t * x])):
        with pytest.raises(BaseException) as info:
            call()
        assert is_panic(info.type)
        assert TRIGAMMA_MESSAGE in str(info.value)
    # The graph was released: the scope goes on working.
    assert s.gradient(x.digamma()).eval(2.0) == pytest.approx([float(mpmath.psi(1, 2.0))])


@pytest.mark.parametrize(
    "call, exc, text, note",
    [
        (lambda s, t, u: s.gradient(t, wrt=None), TypeError, "", "wrt"),
        (lambda s, t, u: s.gradient(t, "01"), TypeError, "", "wrt"),
        (lambda s, t, u: s.gradient(t, {0: 1}), TypeError, "", "wrt"),
        (lambda s, t, u: s.gradient(t, [0.0]), TypeError, "", "wrt"),
        (lambda s, t, u: s.gradient(t, [-1]), ValueError, "input index -1 out of range", None),
        (lambda s, t, u: s.gradient(t, [5]), ValueError, "input index 5 out of range", None),
        (lambda s, t, u: s.gradient(t, [0, 2]), ValueError, "input index 2 out of range", None),
        (lambda s, t, u: s.gradient(2.0), TypeError, "", "output"),
        (lambda s, t, u: s.gradient(u), ValueError, "tracers from different scopes", None),
        # The output's scope is checked before wrt is converted.
        (lambda s, t, u: s.gradient(u, "01"), ValueError, "tracers from different scopes", None),
        (lambda s, t, u: s.gradient(), TypeError, "missing required argument 'output'", None),
        (lambda s, t, u: s.gradient(t, [0], 1), TypeError, "positional", None),
        (lambda s, t, u: s.jacobian((t,)), TypeError, "", "outputs"),
        (lambda s, t, u: s.jacobian([t, "x"]), TypeError, "outputs must be tracers or numbers", None),
        (lambda s, t, u: s.jacobian([t, u]), ValueError, "tracers from different scopes", None),
        (lambda s, t, u: s.jacobian([t], [7]), ValueError, "input index 7 out of range", None),
        (lambda s, t, u: s.jacobian([t], wrt="0"), TypeError, "", "wrt"),
        # wrt is converted before the outputs, whose errors come before the
        # range check of the indices.
        (lambda s, t, u: s.jacobian(["x"], None), TypeError, "", "wrt"),
        (lambda s, t, u: s.jacobian(["x"], [9]), TypeError, "outputs must be tracers or numbers", None),
        (lambda s, t, u: s.jacobian(["x"], [-1]), TypeError, "outputs must be tracers or numbers", None),
        (lambda s, t, u: s.jacobian([t], [-1, 0.5]), TypeError, "", "wrt"),
        (lambda s, t, u: s.gradient(u, [-1]), ValueError, "tracers from different scopes", None),
        (lambda s, t, u: s.sparse_jacobian(None), TypeError, "", "outputs"),
        (lambda s, t, u: s.sparse_jacobian([None]), TypeError, "outputs must be tracers or numbers", None),
        (lambda s, t, u: s.sparse_jacobian([u]), ValueError, "tracers from different scopes", None),
        (lambda s, t, u: s.sparse_jacobian([t], [3]), ValueError, "input index 3 out of range", None),
        (lambda s, t, u: s.sparse_jacobian([t], outputs=[t]), TypeError, "multiple values", None),
    ],
)
def test_argument_errors(call, exc, text, note):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    u = _kelto.Scope().input()
    with pytest.raises(exc, match=text or None) as info:
        call(s, x * y, u)
    assert type(info.value) is exc
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])
    assert s.n_inputs() == 2


INDEX_BUILDERS = {
    "gradient": lambda s, f, wrt: s.gradient(f, wrt),
    "jacobian": lambda s, f, wrt: s.jacobian([f], wrt),
    "sparse_jacobian": lambda s, f, wrt: s.sparse_jacobian([f], wrt=wrt),
}


@pytest.mark.parametrize("builder", INDEX_BUILDERS)
@pytest.mark.parametrize(
    "wrt, named",
    [
        ([-1], "-1"),
        ([-5], "-5"),
        ([3], "3"),                                   # one past the end of three inputs
        ([0, 1, -1], "-1"),
        ([1, 3, -1], "3"),                            # the first one out of range is named
        ([-3, 0], "-3"),
        (np.array([2, -2]), "-2"),
        ([np.int32(-7)], "-7"),
        ([2 ** 64], str(2 ** 64)),
        ([-(2 ** 70)], str(-(2 ** 70))),
    ]
    # A range holds no entries: any length costs nothing, and its range is
    # checked entry by entry, so the first one out of range is named at once.
    + [(range(2 ** k), "3") for k in (31, 40, 58, 59, 62, 63, 64)] + [
        (range(1, 2 ** 70, 2), "3"),
        (range(2 ** 64 - 1, -1, -1), str(2 ** 64 - 1)),
        (range(-1, 2 ** 63), "-1"),
        (range(-(2 ** 70), 0), str(-(2 ** 70))),
    ],
    ids=str,
)
def test_an_index_out_of_range_is_named_as_given(builder, wrt, named):
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    with pytest.raises(ValueError) as info:
        INDEX_BUILDERS[builder](s, x * y + z, wrt)
    assert str(info.value) == f"input index {named} out of range"
    assert getattr(info.value, "__notes__", []) == []
    # Nothing was added to the scope; a valid request still works.
    assert s.n_inputs() == 3
    assert INDEX_BUILDERS[builder](s, x * y + z, [2, 0]).eval(2.0, 3.0, 4.0) == [1.0, 3.0]
    assert INDEX_BUILDERS[builder](s, x * y + z, range(2, -1, -1)).eval(2.0, 3.0, 4.0) == [1.0, 2.0, 3.0]


def test_a_long_ranges_indices_are_checked_after_the_outputs():
    s = _kelto.Scope()
    s.input()
    with pytest.raises(TypeError, match="^outputs must be tracers or numbers$"):
        s.jacobian(["x"], range(2 ** 59))


class Claimed:
    """A sequence of `n` zeros, every one a valid index, read only on demand."""

    def __init__(self, n):
        self.n = n
        self.read = 0

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if not 0 <= i < self.n:
            raise IndexError(i)
        self.read += 1
        return 0


# A length whose program no machine could hold is refused before an entry is
# read, however valid its entries: reading them would run until the memory
# ran out. The size counts 64 bytes an entry, the least a derivative program
# holds for each.
@pytest.mark.parametrize("builder", INDEX_BUILDERS)
@pytest.mark.parametrize("n", [2 ** 40, 2 ** 58, 2 ** 62, 2 ** 63 - 1], ids=str)
def test_a_wrt_too_long_to_store_is_a_memory_error_naming_its_need(builder, n):
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    wrt = Claimed(n)
    with pytest.raises(MemoryError) as info:
        INDEX_BUILDERS[builder](s, x * y + z, wrt)
    assert str(info.value) == (f"differentiating with respect to wrt needs {n} entries "
                               f"({n * 64 / 2 ** 30:.1f} GiB), more than could be allocated")
    assert wrt.read == 0
    assert INDEX_BUILDERS[builder](s, x * y + z, Claimed(2)).eval(2.0, 3.0, 4.0) == [3.0, 3.0]


def test_signatures_and_docstrings():
    assert _kelto.Scope.gradient.__text_signature__ == "($self, output, wrt=...)"
    assert _kelto.Scope.gradient.__doc__ == (
        "The gradient of one scalar output with respect to `inputs[wrt]`\n(reverse mode; all inputs when empty)."
    )
    assert _kelto.Scope.jacobian.__text_signature__ == "($self, outputs, wrt=...)"
    assert _kelto.Scope.jacobian.__doc__ == (
        "The Jacobian `d outputs / d inputs[wrt]` as a program with\n"
        "`len(outputs) * len(wrt)` outputs (row-major); `wrt` are input\n"
        "indices (all inputs when empty)."
    )
    assert _kelto.Scope.sparse_jacobian.__text_signature__ == "($self, outputs, wrt=...)"
    assert _kelto.Scope.sparse_jacobian.__doc__ == (
        "The Jacobian `d outputs / d inputs[wrt]` in its nonzeros: a program\n"
        "whose outputs are the structurally nonzero entries, row by row in\n"
        "ascending columns, with that pattern (`Program.pattern`)."
    )
    assert _kelto.Program.pattern.__doc__ == (
        "`(rows, cols)` of a sparse Jacobian's outputs, `None` for any other\nprogram."
    )
    names = [n for n in vars(_kelto.Scope) if not n.startswith("__")]
    assert names == ["input", "constant", "n_inputs", "compile", "jacobian", "sparse_jacobian", "gradient", "n_nodes"]
