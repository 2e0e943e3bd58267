"""Operators and comparisons on tracers: the nodes they build (as expression
text), the values those nodes compute, and when an operator declines."""
import math
import threading

import numpy as np
import pytest

import _kelto
from conftest import is_panic, run_in_thread
from oracle import PAIRS, evaluate2, mismatches, python_pow, same

nan, inf = math.nan, math.inf


def traced(source, x, y):
    return eval(source, {"math": math, "nan": nan}, {"x": x, "y": y})


# Each row is traced in a fresh scope holding x (node 2) and y (node 3), so
# constants and intermediate nodes get ids in the order written.
@pytest.mark.parametrize(
    "source, text",
    [
        ("x + y", "(x + y)"),
        ("y + x", "(x + y)"),
        ("x + 2", "(x + 2.0)"),
        ("2 + x", "(x + 2.0)"),
        ("x - 2", "(x + -2.0)"),
        ("2 - x", "(2.0 + -x)"),
        ("x - y", "(x + -y)"),
        ("x * y", "x*y"),
        ("x * 3", "x*3.0"),
        ("(x + y) * x", "x*((x + y))"),
        ("x * -y", "x*(-y)"),
        ("x / y", "x*y^-1"),
        ("4 / x", "4.0*x^-1"),
        ("x / 4", "x*0.25"),
        ("x // y", "select((y == 0.0), trunc(0.5*x*y^-1), select(((round(y^-1*((x + -mod(x, y))))"
                   " + -select((y < 0.0), (mod(x, y) > 0.0), (mod(x, y) < 0.0))) == 0.0), trunc(0.5*x*y^-1),"
                   " (round(y^-1*((x + -mod(x, y)))) + -select((y < 0.0), (mod(x, y) > 0.0), (mod(x, y) < 0.0)))))"),
        ("x // 2", "select(((round(0.5*((x + -mod(x, 2.0)))) + -(mod(x, 2.0) < 0.0)) == 0.0), trunc(x*0.25),"
                   " (round(0.5*((x + -mod(x, 2.0)))) + -(mod(x, 2.0) < 0.0)))"),
        ("x % y", "select(select((y < 0.0), (mod(x, y) > 0.0), (mod(x, y) < 0.0)), (y + mod(x, y)),"
                  " select((y < 0.0), -((-mod(x, y) + (mod(x, y) + -mod(x, y)))),"
                  " (mod(x, y) + (mod(x, y) + -mod(x, y)))))"),
        ("x % 2", "select((mod(x, 2.0) < 0.0), (2.0 + mod(x, 2.0)), (mod(x, 2.0) + (mod(x, 2.0) + -mod(x, 2.0))))"),
        ("7 % x", "select(select((x < 0.0), (mod(7.0, x) > 0.0), (mod(7.0, x) < 0.0)), (x + mod(7.0, x)),"
                  " select((x < 0.0), -((-mod(7.0, x) + (mod(7.0, x) + -mod(7.0, x)))),"
                  " (mod(7.0, x) + (mod(7.0, x) + -mod(7.0, x)))))"),
        ("x ** 3", "x^3"),
        ("x ** -2", "x^-2"),
        ("x ** True", "x"),
        ("x ** 3.0", "x^3"),
        ("x ** 0.5", "powf(x, 0.5)"),
        ("x ** y", "powf(x, y)"),
        ("3 ** x", "powf(3.0, x)"),
        ("3.0 ** x", "powf(3.0, x)"),
        ("x ** 2**70", "powf(x, 1.1805916207174113e21)"),
        ("(x ** 2) ** 3", "x^6"),
        ("pow(x, 2, None)", "x^2"),
        ("-x", "-x"),
        ("-(-x)", "x"),
        ("+x", "x"),
        ("abs(x)", "abs(x)"),
        ("abs(-x)", "abs(x)"),
        ("math.floor(x)", "floor(x)"),
        ("math.ceil(x)", "ceil(x)"),
        ("math.trunc(x)", "trunc(x)"),
        ("x < y", "(x < y)"),
        ("x <= y", "(x <= y)"),
        ("x == y", "(x == y)"),
        ("x != y", "(x != y)"),
        ("x > y", "(x > y)"),
        ("x >= y", "(x >= y)"),
        ("x < 1", "(x < 1.0)"),
        ("1 < x", "(x > 1.0)"),
        ("2 >= x", "(x <= 2.0)"),
        ("x == x", "(x == x)"),
        ("x + True", "(1.0 + x)"),  # 1.0 is node 1, before x
    ],
)
def test_expression_text(xy, source, text):
    _, x, y = xy
    t = traced(source, x, y)
    assert type(t) is _kelto.Tracer
    assert t.expr() == text
    assert repr(t) == f"Tracer({text})"


@pytest.mark.parametrize("source", ["pow(x, 2, 3)", "pow(x, y, 3)", "pow(2, x, 3)", "pow(x, 2.5, 3.0)",
                                    "x.__pow__(2, 'junk')", "x.__rpow__(2, 3)"])
def test_pow_refuses_a_modulus_as_a_float_does(xy, source):
    s, x, y = xy
    with pytest.raises(TypeError) as floats:
        pow(2.0, 2, 3)
    before = s.n_nodes()
    with pytest.raises(TypeError) as traces:
        traced(source, x, y)
    assert str(traces.value) == str(floats.value)
    assert s.n_nodes() == before


@pytest.mark.parametrize(
    "source, same_as",
    [
        ("x + 0", "x"),
        ("0 + x", "x"),
        ("x * 1", "x"),
        ("1.0 * x", "x"),
        ("x - 0", "x"),
        ("x + -0.0", "x"),
        ("x ** 1", "x"),
        ("+x", "x"),
        ("x * 0", "0"),
        ("0 * x", "0"),
        ("x ** 0", "1"),
        ("x / 1", "x"),
    ],
)
def test_identities_return_existing_nodes(xy, source, same_as):
    s, x, y = xy
    before = s.n_nodes()
    t = traced(source, x, y)
    assert t is not x
    assert s.n_nodes() == before  # interning handed back an existing node
    assert t.expr() == {"x": "x", "0": "0.0", "1": "1.0"}[same_as]


def test_signed_zeros_and_nans_share_their_constant(xy):
    s, x, _ = xy
    a = x + float.fromhex("0x1.8p+0")
    n = s.n_nodes()
    assert (x * 0.0).expr() == (x * -0.0).expr() == "0.0"
    assert (x + nan).expr() == (x + -nan).expr() == "(x + NaN)"
    assert s.n_nodes() == n + 2  # one NaN constant and its sum
    assert a.expr() == "(x + 1.5)"


def test_repeated_expressions_are_one_node(xy):
    s, x, y = xy
    a = (x + y) * (x - y)
    n = s.n_nodes()
    b = (x + y) * (x - y)
    assert s.n_nodes() == n
    assert a.expr() == b.expr()


def recip(b):
    return np.float64(1.0) / b


# The value each operator's builder sequence computes, in float64 arithmetic:
# a / b is a times the reciprocal of b; a // b and a % b are numpy's
# floor_divide and remainder, signs of zeros included (see
# test_floor_division_and_remainder_match_numpy).
OPERATORS = {
    "+": (lambda x, y: x + y, lambda a, b: a + b),
    "-": (lambda x, y: x - y, lambda a, b: a - b),
    "*": (lambda x, y: x * y, lambda a, b: a * b),
    "/": (lambda x, y: x / y, lambda a, b: a * recip(b)),
    "//": (lambda x, y: x // y, np.floor_divide),
    "%": (lambda x, y: x % y, np.remainder),
    "<": (lambda x, y: x < y, lambda a, b: float(a < b)),
    "<=": (lambda x, y: x <= y, lambda a, b: float(a <= b)),
    "==": (lambda x, y: x == y, lambda a, b: float(a == b)),
    "!=": (lambda x, y: x != y, lambda a, b: float(a != b)),
    ">": (lambda x, y: x > y, lambda a, b: float(a > b)),
    ">=": (lambda x, y: x >= y, lambda a, b: float(a >= b)),
}


@pytest.mark.parametrize("op", list(OPERATORS))
def test_operator_values(op):
    traced_op, oracle = OPERATORS[op]
    got = evaluate2(traced_op, PAIRS)
    with np.errstate(all="ignore"):
        want = [float(oracle(np.float64(a), np.float64(b))) for a, b in PAIRS]
    assert mismatches(got, want, PAIRS) == []


def floor_operand_sets():
    """Named (a, b) arrays for // and %: exact multiples (where a * b^-1 rounds
    below the whole quotient), whole numbers, floats of many magnitudes, and
    every special value on either side."""
    rng = np.random.default_rng(53)
    y = np.repeat(np.arange(1.0, 200.0), 40)
    k = np.tile(np.arange(-20.0, 20.0), 199)
    sign = rng.choice([-1.0, 1.0], y.size)
    n = 20000
    special = [nan, inf, -inf, 0.0, -0.0, 1.0, -1.0, 2.5, -0.5, 3.0, 49.0, -2.0, 1e300, -1e-300, 5e-324, 1e-310]
    pairs = np.array([(a, b) for a in special for b in special])
    return {
        "multiples": (k * y * sign, y * sign),
        "whole": (rng.integers(-10**6, 10**6, n).astype(float), rng.integers(1, 1000, n) * rng.choice([-1.0, 1.0], n)),
        "floats": (rng.standard_normal(n) * 10.0 ** rng.uniform(-8, 8, n),
                   rng.standard_normal(n) * 10.0 ** rng.uniform(-8, 8, n)),
        "wide": (rng.standard_normal(n) * 10.0 ** rng.uniform(-300, 300, n),
                 rng.standard_normal(n) * 10.0 ** rng.uniform(-300, 300, n)),
        "special": (pairs[:, 0], pairs[:, 1]),
    }


def assert_floor_ops(a, b, rem, quot):
    """% and // against numpy's remainder and floor_divide, signs of zeros
    included. The quotient, a rounded multiple of b^-1, may be a unit off
    from 2^50 on (numpy's own is off there too, by its division's rounding),
    and is inf or NaN where b^-1 overflows (|b| below 2^-1024), as a / b is."""
    with np.errstate(all="ignore"):
        want_rem, want_quot = np.remainder(a, b), np.floor_divide(a, b)
    assert_equal_values(rem, want_rem, a, b)
    tiny = (np.abs(b) < 2.0 ** -1024) & (b != 0.0)
    far = np.abs(want_quot) >= 2.0 ** 50
    near = ~tiny & ~far
    assert_equal_values(quot[near], want_quot[near], a[near], b[near])
    far &= np.isfinite(want_quot) & ~tiny
    assert np.all(np.abs(quot[far] - want_quot[far]) <= 2 * np.spacing(np.abs(want_quot[far])))
    assert not np.isfinite(quot[tiny]).any()


def assert_equal_values(got, want, a, b):
    """Equal values, zeros of equal sign, NaN where NaN is wanted."""
    bad = ~(((got == want) & (np.signbit(got) == np.signbit(want))) | (np.isnan(got) & np.isnan(want)))
    assert not bad.any(), list(zip(a[bad], b[bad], got[bad], want[bad]))[:5]


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("data", ["multiples", "whole", "floats", "wide", "special"])
def test_floor_division_and_remainder_match_numpy(backend, data):
    a, b = floor_operand_sets()[data]
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([x % y, x // y])
    if backend == "native":
        program.compile_native()
    got = np.array(program.eval_many(np.column_stack([a, b]))).reshape(-1, 2)
    assert_floor_ops(a, b, got[:, 0], got[:, 1])
    # One point at a time takes the one-lane code.
    picks = np.random.default_rng(5).choice(a.size, 200)
    one = np.array([program.eval(a[i], b[i]) for i in picks])
    assert_floor_ops(a[picks], b[picks], one[:, 0], one[:, 1])


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("constant", [49.0, -3.0, 0.1, 2.0, -0.75, inf, -inf, 0.0, nan])
def test_floor_division_and_remainder_by_and_of_a_constant(backend, constant):
    a, b = floor_operand_sets()["multiples"]
    a = np.concatenate([a, b * 0.1, [nan, inf, -inf, 0.0, -0.0, 7.0, -7.0]])
    s = _kelto.Scope()
    x = s.input("x")
    program = s.compile([x % constant, x // constant, constant % x, constant // x])
    if backend == "native":
        program.compile_native()
    got = np.array(program.eval_many(a)).reshape(-1, 4)
    c = np.full(a.size, constant)
    assert_floor_ops(a, c, got[:, 0], got[:, 1])
    assert_floor_ops(c, a, got[:, 2], got[:, 3])


def python_divmod(a, b):
    return np.array([divmod(float(x), float(y)) for x, y in zip(a, b)])


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("scale", [0, -1000, -30, 30, 900])
def test_whole_number_pairs_match_python_divmod_with_signed_zeros(backend, scale):
    """Every pair of whole numbers from -127 to 127 (b not 0), scaled by
    2^scale: a zero remainder has b's sign, a zero quotient that of a / b."""
    grid = np.arange(-127.0, 128.0)
    a, b = (np.ldexp(v.ravel(), scale) for v in np.meshgrid(grid, grid[grid != 0.0]))
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([x // y, x % y])
    if backend == "native":
        program.compile_native()
    want = python_divmod(a, b)
    got = np.array(program.eval_many(np.column_stack([a, b]))).reshape(-1, 2)
    for column in range(2):
        assert_equal_values(got[:, column], want[:, column], a, b)
    picks = np.random.default_rng(9).choice(a.size, 300)
    one = np.array([program.eval(a[i], b[i]) for i in picks])
    for column in range(2):
        assert_equal_values(one[:, column], want[picks, column], a[picks], b[picks])


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize(
    "a, b, quotient, remainder",
    [
        (-3.0, -5.0, 0.0, -3.0),
        (3.0, -5.0, -1.0, -2.0),
        (-0.0, 1.0, -0.0, 0.0),
        (0.0, -1.0, -0.0, -0.0),
        (-0.0, -1.0, 0.0, -0.0),
        (-6.0, 3.0, -2.0, 0.0),
        (6.0, -3.0, -2.0, -0.0),
        (-0.75, 0.25, -3.0, 0.0),
        (0.0, inf, 0.0, 0.0),
        (-0.0, inf, -0.0, 0.0),
        (0.0, -inf, -0.0, -0.0),
        (5e-324, 1.0, 0.0, 5e-324),
        (-5e-324, -1.0, 0.0, -5e-324),
    ],
)
def test_signed_zeros_of_floor_division_and_remainder(backend, a, b, quotient, remainder):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([x // y, x % y, (x // y).arctan2(-1.0), 1.0 / (x % y)])
    if backend == "native":
        program.compile_native()
    with np.errstate(all="ignore"):
        want = [quotient, remainder, np.arctan2(quotient, -1.0), np.float64(1.0) / remainder]
    assert [float(np.floor_divide(a, b)), float(np.remainder(a, b))] == [quotient, remainder]
    for got in (program.eval(a, b), program.eval_many([a, b])):
        assert mismatches(got, want, [(a, b)] * 4, rel=4e-16) == []


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("sweep", ["gradient", "jacobian"])
def test_floor_division_and_remainder_slopes(backend, sweep):
    """% has the slopes 1 in a and -floor(a / b) in b away from its jumps; //
    has none, even where its value is inf or NaN."""
    rng = np.random.default_rng(11)
    a = rng.uniform(-50.0, 50.0, 2000)
    b = rng.uniform(0.5, 7.0, 2000) * rng.choice([-1.0, 1.0], 2000)
    q = a / b
    keep = np.abs(q - np.round(q)) > 1e-6
    a, b = a[keep], b[keep]
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    for op, want in (("%", lambda: np.column_stack([np.ones_like(a), -np.floor_divide(a, b)])),
                     ("//", lambda: np.zeros((a.size, 2)))):
        node = x % y if op == "%" else x // y
        program = s.gradient(node) if sweep == "gradient" else s.jacobian([node])
        if backend == "native":
            program.compile_native()
        got = np.array(program.eval_many(np.column_stack([a, b]))).reshape(-1, 2)
        np.testing.assert_array_equal(got, want(), err_msg=op)
    edges = [(1.0, 0.0), (inf, 2.0), (nan, 1.0), (2.0, inf), (49.0, 49.0)]
    program = s.gradient(x // y) if sweep == "gradient" else s.jacobian([x // y])
    assert [program.eval(*p) for p in edges] == [[0.0, 0.0]] * len(edges)


def test_python_operators_agree_on_ordinary_values():
    pairs = [(7.0, 2.0), (-7.0, 2.0), (7.0, -2.0), (-7.0, -2.0), (5.5, 1.5), (-0.75, 0.25), (1e10, 3.0)]
    for op, fn in [("+", float.__add__), ("-", float.__sub__), ("*", float.__mul__), ("/", float.__truediv__),
                   ("//", float.__floordiv__), ("%", float.__mod__)]:
        got = evaluate2(OPERATORS[op][0], pairs)
        want = [fn(a, b) for a, b in pairs]
        assert mismatches(got, want, pairs, rel=4e-16) == [], op


@pytest.mark.parametrize(
    "source, x, want",
    [
        ("-7 % x", 2.0, 1.0),
        ("7 % x", -2.0, -1.0),
        ("x % 3", -1.0, 2.0),
        ("x // 2", -3.0, -2.0),
        ("3 - x", 5.0, -2.0),
        ("1 / x", 4.0, 0.25),
        ("x ** 3", -2.0, -8.0),
        ("x ** -2", 4.0, 0.0625),
        ("x ** 0.5", 16.0, 4.0),
        ("2 ** x", 10.0, 1024.0),
        ("abs(x)", -nan, nan),
        ("-x", 0.0, -0.0),
        ("math.floor(x)", -0.5, -1.0),
        ("math.ceil(x)", -0.5, -0.0),
        ("math.trunc(x)", -2.7, -2.0),
        ("1 < x", 2.0, 1.0),
        ("x > nan", 1.0, 0.0),
        ("x != nan", 1.0, 1.0),
    ],
)
def test_mixed_operand_values(source, x, want):
    s = _kelto.Scope()
    t = s.input("x")
    program = s.compile([traced(source, t, None)])
    assert same(program.eval(x)[0], want)


@pytest.mark.parametrize("e", [-3, -1, 2, 3, 5, 17])
def test_integer_powers_against_math(e):
    points = [0.5, -0.5, 1.5, -1.5, 3.0, 1e-3, 7.25, 0.0, -0.0, inf, -inf, nan]
    got = evaluate2(lambda x, y: x ** e, [(p, 0.0) for p in points])
    want = []
    for p in points:
        try:
            want.append(math.pow(p, e))
        except ValueError:  # a pole: 0 to a negative power
            want.append(math.copysign(inf, p) if e % 2 else inf)
    assert mismatches(got, want, points, rel=1e-15) == []


def test_traced_exponent_is_powf():
    got = evaluate2(lambda x, y: x ** y, PAIRS)
    want = [python_pow(a, b) for a, b in PAIRS]
    assert mismatches(got, want, PAIRS) == []


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda x: x + Floaty(), "(x + 2.5)"),
        (lambda x: Indexy() * x, "x*3.0"),
        (lambda x: x ** Indexy(), "x^3"),
        (lambda x: x ** np.int64(4), "x^4"),
        (lambda x: x + np.float64(0.5), "(x + 0.5)"),
        (lambda x: x < Floaty(), "(x < 2.5)"),
    ],
)
def test_numbers_of_other_types(make, text):
    x = _kelto.Scope().input("x")
    assert make(x).expr() == text


class FailingFloat:
    """float() raises something other than TypeError: the conversion's own
    exception, which reaches the caller."""

    def __float__(self):
        raise ZeroDivisionError("no value")


FOREIGN = ["a", None, object(), [1.0], b"1", 1j]
SLOTS = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
         "__rtruediv__", "__floordiv__", "__rfloordiv__", "__mod__", "__rmod__", "__pow__",
         "__rpow__", "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"]


@pytest.mark.parametrize("other", FOREIGN, ids=[type(o).__name__ for o in FOREIGN])
@pytest.mark.parametrize("slot", SLOTS)
def test_foreign_operands_give_not_implemented(slot, other):
    s = _kelto.Scope()
    x = s.input("x")
    n = s.n_nodes()
    assert getattr(x, slot)(other) is NotImplemented
    assert s.n_nodes() == n


@pytest.mark.parametrize(
    "op",
    [
        lambda x: x + "a",
        lambda x: "a" - x,
        lambda x: x * None,
        lambda x: x ** "2",
        lambda x: "2" ** x,
        lambda x: x < "a",
        lambda x: divmod(x, 2),
        lambda x: x @ x,
        lambda x: x & 1,
        lambda x: ~x,
        lambda x: [1.0][x],
    ],
)
def test_unsupported_operations_raise_the_interpreters_type_error(op):
    x = _kelto.Scope().input("x")
    with pytest.raises(TypeError):
        op(x)


@pytest.mark.parametrize(
    "call",
    [
        lambda x: _kelto.reduce("sum", [x, FailingFloat()]),
        lambda x: _kelto.select(x, FailingFloat(), 1),
        lambda x: x.hypot(FailingFloat()),
        lambda x: x.maximum(FailingFloat()),
        lambda x: x.select(FailingFloat(), 1),
    ],
)
def test_failed_conversions_report_the_conversions_exception(call):
    x = _kelto.Scope().input("x")
    with pytest.raises(ZeroDivisionError, match="^no value$"):
        call(x)


class Reentrant:
    """A number whose conversions trace into the scope of `x`: conversions run
    Python code, so they must happen before the scope's graph is taken."""

    def __init__(self, x):
        self.x = x

    def __float__(self):
        (self.x + 1).sin()
        return 2.0

    def __index__(self):
        (self.x * 3).cos()
        return 2


class ReentrantFloat:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        (self.x + 1).sin()
        return 2.0


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda x, r, f: x * f, "x*2.0"),
        (lambda x, r, f: f - x, "(2.0 + -x)"),
        (lambda x, r, f: x // f, "select(((round(0.5*((x + -mod(x, 2.0)))) + -(mod(x, 2.0) < 0.0)) == 0.0),"
                                 " trunc(x*0.25), (round(0.5*((x + -mod(x, 2.0)))) + -(mod(x, 2.0) < 0.0)))"),
        (lambda x, r, f: f % x, "select(select((x < 0.0), (mod(2.0, x) > 0.0), (mod(2.0, x) < 0.0)),"
                                " (x + mod(2.0, x)), select((x < 0.0), -((-mod(2.0, x) + (mod(2.0, x) + -mod(2.0, x)))),"
                                " (mod(2.0, x) + (mod(2.0, x) + -mod(2.0, x)))))"),
        (lambda x, r, f: x ** r, "x^2"),
        (lambda x, r, f: x ** f, "x^2"),
        (lambda x, r, f: f ** x, "powf(2.0, x)"),
        (lambda x, r, f: x < f, "(x < 2.0)"),
        (lambda x, r, f: x.power(r), "x^2"),
        (lambda x, r, f: x.hypot(f), "hypot(x, 2.0)"),
        (lambda x, r, f: x.minimum(f), "min(2.0, x)"),
        (lambda x, r, f: x.select(f, f), "x"),
        (lambda x, r, f: _kelto.select(x, f, 1), "select(x, 2.0, 1.0)"),
        (lambda x, r, f: _kelto.reduce("sum", [x, f]), "sum(2.0, x)"),
        (lambda x, r, f: _kelto.matmul([x, f], [f, x], 1)[0], "dot(x*2.0 + 2.0*x)"),
        (lambda x, r, f: _kelto.solve([f], [x])[0], "x*0.5"),
    ],
)
def test_conversions_may_trace_into_the_same_scope(call, text):
    s = _kelto.Scope()
    x = s.input("x")
    assert call(x, Reentrant(x), ReentrantFloat(x)).expr() == text
    assert s.n_nodes() > 4  # the conversions' own nodes went into the graph


def test_equality_with_a_foreign_object_falls_back_to_identity():
    x = _kelto.Scope().input("x")
    assert (x == "a") is False
    assert (x != None) is True  # noqa: E711


def test_in_place_operators_rebind():
    x = _kelto.Scope().input("x")
    t = x
    t += 1
    assert t is not x and t.expr() == "(1.0 + x)"
    assert x.expr() == "x"


MIXED = [
    lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a * b, lambda a, b: a / b,
    lambda a, b: a // b, lambda a, b: a % b, lambda a, b: a ** b, lambda a, b: a < b,
    lambda a, b: a == b, lambda a, b: a >= b,
]


@pytest.mark.parametrize("op", MIXED)
def test_tracers_from_different_scopes(op):
    x = _kelto.Scope().input("x")
    s = _kelto.Scope()
    y = s.input("y")
    n = s.n_nodes()
    for a, b in [(x, y), (y, x)]:
        with pytest.raises(ValueError, match="^tracers from different scopes$"):
            op(a, b)
    assert s.n_nodes() == n


def test_no_truth_value_and_no_float():
    x = _kelto.Scope().input("x")
    truth = "a traced value has no truth value: data-dependent control flow is not traceable, use kelto.where"
    for use in [bool, lambda t: 1 if t else 0, lambda t: t and 1, lambda t: not t, lambda t: bool(t == 1)]:
        with pytest.raises(TypeError) as info:
            use(x)
        assert str(info.value) == truth
    with pytest.raises(TypeError) as info:
        float(x)
    assert str(info.value) == "a traced value cannot be converted to float during tracing"


def test_pos_is_a_new_object_on_the_same_node():
    s = _kelto.Scope()
    x = s.input("x")
    n = s.n_nodes()
    p = +x
    assert p is not x and p.expr() == x.expr() and s.n_nodes() == n


def test_math_rounding_functions_match_the_methods():
    s = _kelto.Scope()
    x = s.input("x")
    for fn, name in [(math.floor, "floor"), (math.ceil, "ceil"), (math.trunc, "trunc")]:
        t = fn(x)
        n = s.n_nodes()
        assert type(t) is _kelto.Tracer
        assert getattr(x, name)().expr() == t.expr() == f"{name}(x)"
        assert s.n_nodes() == n


@pytest.mark.parametrize(
    "use",
    [
        lambda x: x + 1,
        lambda x: 1 - x,
        lambda x: x ** 2,
        lambda x: x < 1,
        lambda x: -x,
        lambda x: abs(x),
        lambda x: math.floor(x),
        lambda x: x.expr(),
        lambda x: repr(x),
    ],
)
def test_tracer_used_on_another_thread_panics(use):
    s = _kelto.Scope()
    x = s.input("x")
    box = run_in_thread(lambda: use(x))
    error_type, message = box["error"]
    assert is_panic(error_type)
    assert "_kelto::Tracer is unsendable, but sent to another thread" in message


def test_a_tracer_of_another_thread_as_operand_panics():
    x = _kelto.Scope().input("x")
    holder = {}
    made, release = threading.Event(), threading.Event()

    def owner():  # makes the tracer and, once told, releases it on this same thread
        holder["t"] = _kelto.Scope().input("t")
        made.set()
        release.wait()
        holder.clear()

    th = threading.Thread(target=owner)
    th.start()
    made.wait()
    try:
        with pytest.raises(BaseException) as info:
            x + holder["t"]
        assert is_panic(type(info.value))
        assert "_kelto::Tracer is unsendable, but sent to another thread" in str(info.value)
    finally:
        del info
        release.set()
        th.join()
