"""Named functions on tracers: the attribute lookup that hands out bound
Method objects, the nodes their calls build, the values those nodes compute
against Python's math (with the system's clamps), and the printable form."""
import math
import sys

import mpmath
import numpy as np
import pytest

import _kelto
from conftest import collect_garbage_here, is_panic, run_in_thread
from oracle import E80, PAIRS, POINTS, evaluate1, evaluate2, mismatches, python_pow, same, splitmix_uniform

nan, inf = math.nan, math.inf

UNARY_NAMES = [
    "exp", "ln", "sqrt", "sin", "cos", "sinh", "cosh", "tanh", "atan", "floor", "tan", "log10", "log2",
    "log1p", "expm1", "cbrt", "abs", "sign", "ceil", "round", "trunc", "asin", "acos", "asinh", "acosh",
    "atanh", "erf", "erfc", "lgamma", "tgamma", "digamma", "trigamma", "rand_uniform",
]
ALIASES = {
    "arcsin": "asin", "arccos": "acos", "arctan": "atan", "arcsinh": "asinh", "arccosh": "acosh",
    "arctanh": "atanh", "log": "ln", "fabs": "abs", "absolute": "abs", "rint": "round",
    "gammaln": "lgamma", "gamma": "tgamma",
}


@pytest.mark.parametrize("name", UNARY_NAMES + list(ALIASES))
def test_unary_names_build_their_function(xy, name):
    s, x, _ = xy
    m = getattr(x, name)
    assert type(m).__name__ == "Method"
    t = m()
    assert type(t) is _kelto.Tracer
    assert t.expr() == f"{ALIASES.get(name, name)}(x)"
    n = s.n_nodes()
    assert m().expr() == t.expr() and s.n_nodes() == n  # the same node again


@pytest.mark.parametrize(
    "source, text",
    [
        ("x.arctan2(y)", "atan2(x, y)"),
        ("x.atan2(y)", "atan2(x, y)"),
        ("x.hypot(2)", "hypot(x, 2.0)"),
        ("x.fmod(y)", "mod(x, y)"),
        ("x.mod(y)", "mod(x, y)"),
        ("x.powf(y)", "powf(x, y)"),
        ("x.power(0.5)", "powf(x, 0.5)"),
        ("x.power(2)", "x^2"),
        ("x.powf(2)", "x^2"),
        ("x.power(2.0)", "x^2"),
        ("y.power(x)", "powf(y, x)"),
        ("x.minimum(x)", "min(x, x)"),  # min and max keep their operand list
        ("x.select(y, 2)", "select(y, x, 2.0)"),
        ("x.select(cond=y, other=2)", "select(y, x, 2.0)"),
        ("x.select(1.0, y)", "x"),
        ("x.select(0, y)", "y"),
        ("x.select(nan, y)", "x"),
        ("x.select(y, x)", "x"),
        ("x.sin().cos()", "cos(sin(x))"),
    ],
)
def test_binary_methods_and_select(xy, source, text):
    _, x, y = xy
    assert eval(source, {"nan": nan}, {"x": x, "y": y}).expr() == text


@pytest.mark.parametrize("name, op", [("maximum", "max"), ("minimum", "min")])
def test_maximum_and_minimum_are_reductions(xy, name, op):
    s, x, y = xy
    t = getattr(x, name)(y)
    n = s.n_nodes()
    assert t.expr() in (f"{op}(x, y)", f"{op}(y, x)")
    assert _kelto.reduce(op, [y, x]).expr() == t.expr() and s.n_nodes() == n
    assert getattr(x, name)(2).expr() in (f"{op}(x, 2.0)", f"{op}(2.0, x)")


def test_same_function_twice_is_one_node(xy):
    s, x, _ = xy
    assert x.log().expr() == x.ln().expr()
    n = s.n_nodes()
    for t in [x.fabs(), x.absolute(), x.abs(), abs(x)]:
        assert t.expr() == "abs(x)"
    assert s.n_nodes() == n + 1
    assert math.floor(x).expr() == x.floor().expr()


def test_method_type_is_shared_and_hidden(xy):
    _, x, y = xy
    assert type(x.sin) is type(y.arctan2) is type(x.maximum)
    assert not hasattr(_kelto, "Method")
    assert type(x.sin).__doc__ == "A tracer's elementwise function, bound to it (`t.sin`, `t.arctan2`)."
    with pytest.raises(TypeError):
        type(x.sin)()
    with pytest.raises(TypeError):
        type("Sub", (type(x.sin),), {})


def test_method_remembers_the_node_at_lookup(xy):
    _, x, _ = xy
    m = x.exp
    x = x + 1
    assert m().expr() == "exp(x)"


def test_method_keeps_its_scope_alive():
    m = _kelto.Scope().input("q").sin  # the scope and the tracer are gone
    collect_garbage_here()
    assert m().expr() == "sin(q)"


def test_class_attributes_come_first(xy):
    _, x, _ = xy
    assert x.select.__name__ == "select"
    assert type(x.select).__name__ == "builtin_function_or_method"
    assert x.__class__ is _kelto.Tracer
    assert x.expr.__doc__ == "The expression as text."
    assert _kelto.Tracer.select.__text_signature__ == "($self, cond, other)"
    assert _kelto.Tracer.select.__doc__ == "`cond != 0 ? self : other` (the select node)."
    for name in ["__floor__", "__ceil__", "__trunc__", "expr"]:
        assert getattr(_kelto.Tracer, name).__text_signature__ == "($self)"


def test_a_class_attribute_set_later_comes_before_a_function_name(xy):
    # The class is mutable: the ordinary lookup must stay first, also for function names.
    _, x, _ = xy
    _kelto.Tracer.sinh = "patched"
    try:
        assert x.sinh == "patched"
    finally:
        del _kelto.Tracer.sinh
    assert isinstance(x.sinh, type(x.cosh))


@pytest.mark.parametrize("name", ["max", "min", "sum", "product", "Sin", "si", "sin ", "exp2", "where", "prod"])
def test_unknown_names_raise_attribute_error(xy, name):
    _, x, _ = xy
    with pytest.raises(AttributeError) as info:
        getattr(x, name)
    assert str(info.value) == f"'Tracer' object has no attribute '{name}'"
    assert not hasattr(x, name)


def test_unencodable_name_carries_the_note(xy):
    _, x, _ = xy
    with pytest.raises(UnicodeEncodeError) as info:
        getattr(x, "\udcff")
    assert info.value.__notes__ == ["while processing 'name'"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda x, y: x.sin(1), TypeError, "wrong number of arguments: 1"),
        (lambda x, y: x.sin("x"), TypeError, "wrong number of arguments: 1"),
        (lambda x, y: x.arctan2(), TypeError, "wrong number of arguments: 0"),
        (lambda x, y: x.hypot(y, y), TypeError, "wrong number of arguments: 2"),
        (lambda x, y: x.maximum(), TypeError, "wrong number of arguments: 0"),
        (lambda x, y: x.hypot("x"), TypeError, "unsupported operand for a traced value: str"),
        (lambda x, y: x.power(None), TypeError, "unsupported operand for a traced value: NoneType"),
        (lambda x, y: x.maximum([1]), TypeError, "unsupported operand for a traced value: list"),
        (lambda x, y: x.select("c", y), TypeError, "unsupported operand for a traced value: str"),
        (lambda x, y: x.select(y, object()), TypeError, "unsupported operand for a traced value: object"),
    ],
)
def test_method_call_errors(xy, call, exc, message):
    s, x, y = xy
    n = s.n_nodes()
    with pytest.raises(exc) as info:
        call(x, y)
    assert str(info.value) == message
    assert s.n_nodes() == n


def test_methods_take_no_keywords(xy):
    _, x, _ = xy
    with pytest.raises(TypeError, match="keyword"):
        x.arctan2(x=1)
    with pytest.raises(TypeError, match="keyword"):
        x.sin(x=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda a, b: a.arctan2(b),
        lambda a, b: a.power(b),
        lambda a, b: a.maximum(b),
        lambda a, b: a.select(b, 1),
        lambda a, b: a.select(1, b),
    ],
)
def test_method_arguments_from_another_scope(call):
    x = _kelto.Scope().input("x")
    y = _kelto.Scope().input("y")
    with pytest.raises(ValueError, match="^tracers from different scopes$"):
        call(x, y)


def test_method_used_on_another_thread_panics():
    x = _kelto.Scope().input("x")
    m = x.sin
    for use in [m, lambda: x.sin, lambda: x.select(1, 2)]:
        error_type, message = run_in_thread(use)["error"]
        assert is_panic(error_type)
    error_type, message = run_in_thread(m)["error"]
    assert "_kelto::Method is unsendable, but sent to another thread" in message


def test_method_dropped_on_another_thread_is_released_there(monkeypatch, capfd):
    collect_garbage_here()
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    s = _kelto.Scope()
    x = s.input()
    holder = [x.sin, x.sin, s.input().cos]
    assert run_in_thread(holder.clear) == {"value": None}
    assert seen == []
    assert "unsendable" not in capfd.readouterr().err
    # The scope's count lost exactly the methods' share: it still works here.
    assert x.sin().expr() == "sin(in0)" and s.n_inputs() == 2


# ---- values ----

LN_FLOOR = -69.07755278982137  # ln(1e-30)


def domain(f, pole=None, overflow=None):
    """f(x) with Python's domain errors turned into the C library's values:
    NaN, or `pole(x)` where f has a pole, and `overflow(x)` past the range."""
    def g(x):
        try:
            return float(f(x))
        except ValueError:
            p = pole(x) if pole else None
            return nan if p is None else p
        except OverflowError:
            return overflow(x)
    return g


def exact_round(x):
    if not math.isfinite(x):
        return x
    r = float(math.floor(abs(x)))
    if abs(x) - r >= 0.5:
        r += 1.0
    return math.copysign(r, x)


def rounding(f):
    """floor, ceil and trunc as floats: infinities and NaN pass through, and a
    zero result keeps the sign of the argument."""
    def g(x):
        if not math.isfinite(x):
            return x
        r = float(f(x))
        return math.copysign(0.0, x) if r == 0 else r
    return g


def non_positive_integer(x):
    return x <= 0 and x == math.floor(x) if math.isfinite(x) else x == -inf


def digamma(x):
    if math.isnan(x) or x == inf:
        return x
    if non_positive_integer(x):
        return nan
    return float(mpmath.digamma(mpmath.mpf(x)))


def trigamma(x):
    if math.isnan(x):
        return x
    if x == inf:
        return 0.0
    if non_positive_integer(x):
        return inf
    return float(mpmath.psi(1, mpmath.mpf(x)))


def tgamma(x):
    if x == 0.0:
        return math.copysign(inf, x)
    if non_positive_integer(x):
        return nan
    return domain(math.gamma, overflow=lambda v: inf)(x)


def lgamma(x):
    return inf if non_positive_integer(x) else math.lgamma(x)


def odd_overflow(x):
    return math.copysign(inf, x)


# name -> (oracle, relative tolerance). Exact where the result is fixed by a
# formula or a correctly rounded operation; a few units in the last place
# where Python's math and the C library compute independently.
UNARY_ORACLES = {
    "exp": (lambda x: (x - 80.0 + 1.0) * E80 if x > 80 else math.exp(x), 0.0),
    "ln": (lambda x: LN_FLOOR if x <= 1e-30 else math.log(x), 0.0),
    "sqrt": (lambda x: 0.0 if x <= 0 else math.sqrt(x), 0.0),
    "sin": (domain(math.sin), 0.0),
    "cos": (domain(math.cos), 0.0),
    "tan": (domain(math.tan), 0.0),
    "sinh": (domain(math.sinh, overflow=odd_overflow), 0.0),
    "cosh": (domain(math.cosh, overflow=lambda x: inf), 0.0),
    "tanh": (math.tanh, 0.0),
    "atan": (math.atan, 0.0),
    "floor": (rounding(math.floor), 0.0),
    "ceil": (rounding(math.ceil), 0.0),
    "trunc": (rounding(math.trunc), 0.0),
    "round": (exact_round, 0.0),
    "log10": (domain(math.log10, pole=lambda x: -inf if x == 0 else None), 0.0),
    "log2": (domain(math.log2, pole=lambda x: -inf if x == 0 else None), 0.0),
    "log1p": (domain(math.log1p, pole=lambda x: -inf if x == -1 else None), 0.0),
    "expm1": (domain(math.expm1, overflow=lambda x: inf), 0.0),
    "cbrt": (math.cbrt, 2e-16),
    "abs": (math.fabs, 0.0),
    "sign": (lambda x: 1.0 if x > 0 else -1.0 if x < 0 else x, 0.0),
    "asin": (domain(math.asin), 0.0),
    "acos": (domain(math.acos), 0.0),
    "asinh": (math.asinh, 0.0),
    "acosh": (domain(math.acosh), 0.0),
    "atanh": (domain(math.atanh, pole=lambda x: math.copysign(inf, x) if abs(x) == 1 else None), 0.0),
    "erf": (math.erf, 2e-16),
    "erfc": (math.erfc, 2e-16),
    "lgamma": (lgamma, 1e-14),
    "tgamma": (tgamma, 1e-14),
    # The asymptotic series after shifting the argument to 6 or more is good
    # to about 1e-9 absolute, which is 3e-8 relative at digamma(-0.5) = 0.036.
    "digamma": (digamma, 1e-7),
    "trigamma": (trigamma, 1e-7),
    "rand_uniform": (splitmix_uniform, 0.0),
}


@pytest.mark.parametrize("name", UNARY_NAMES)
def test_unary_values(name):
    oracle, rel = UNARY_ORACLES[name]
    got = evaluate1(lambda x: getattr(x, name)(), POINTS)
    want = [oracle(p) for p in POINTS]
    assert mismatches(got, want, POINTS, rel) == []


@pytest.mark.parametrize(
    "name, x, want",
    [
        ("exp", 81.0, 2 * E80),
        ("exp", 1000.0, 921 * E80),
        ("ln", -inf, LN_FLOOR),
        ("ln", math.nextafter(1e-30, 1.0), math.log(math.nextafter(1e-30, 1.0))),
        ("sqrt", -4.0, 0.0),
        ("sqrt", -0.0, 0.0),
        ("round", 0.5, 1.0),
        ("round", -0.5, -1.0),
        ("round", 2.5, 3.0),
        ("round", 0.49999999999999994, 0.0),
        ("round", -0.0, -0.0),
        ("rint", 4.5, 5.0),
        ("sign", -0.0, -0.0),
        ("abs", -nan, nan),
        ("rand_uniform", 0.0, 0.8833108082136426),
        ("rand_uniform", 1.0, 0.5345422839126993),
    ],
)
def test_clamps_and_fixed_values(name, x, want):
    got = evaluate1(lambda t: getattr(t, name)(), [x])[0]
    assert same(got, want, 1e-15)


@pytest.mark.parametrize(
    "name, x, want",
    [
        ("digamma", -0.5, 0.03648997397857652),  # through one reflection
        ("digamma", 6.0, 1.7061176684318003),  # no recurrence step
        ("digamma", 1.0, -0.5772156649015329),
        ("trigamma", 1.0, math.pi**2 / 6),
        ("trigamma", 0.5, math.pi**2 / 2),
        ("trigamma", -0.5, math.pi**2 / 2 + 4),
    ],
)
def test_polygamma_values(name, x, want):
    got = evaluate1(lambda t: getattr(t, name)(), [x])[0]
    assert same(got, want, 1e-7)


def test_rand_uniform_tells_signed_zeros_apart():
    a, b = evaluate1(lambda t: t.rand_uniform(), [0.0, -0.0])
    assert a != b


def test_abs_clears_the_sign_of_nan():
    (got,) = evaluate1(lambda t: t.abs(), [-nan])
    assert math.isnan(got) and math.copysign(1.0, got) == 1.0


def nan_skipping(f):
    def g(a, b):
        values = [v for v in (a, b) if not math.isnan(v)]
        return f(values) if values else nan
    return g


# name -> (oracle, relative tolerance, whether the sign of a zero is fixed)
BINARY_ORACLES = {
    "atan2": (math.atan2, 0.0, True),
    "arctan2": (math.atan2, 0.0, True),
    "hypot": (math.hypot, 2.3e-16, True),
    "mod": (domain(lambda ab: math.fmod(*ab)), 0.0, True),
    "fmod": (domain(lambda ab: math.fmod(*ab)), 0.0, True),
    "powf": (python_pow, 0.0, True),
    "power": (python_pow, 0.0, True),
    "maximum": (nan_skipping(max), 0.0, False),
    "minimum": (nan_skipping(min), 0.0, False),
}


@pytest.mark.parametrize("name", list(BINARY_ORACLES))
def test_binary_values(name):
    oracle, rel, signed = BINARY_ORACLES[name]
    got = evaluate2(lambda x, y: getattr(x, name)(y), PAIRS)
    if name in ("mod", "fmod"):
        want = [oracle((a, b)) for a, b in PAIRS]
    else:
        want = [oracle(a, b) for a, b in PAIRS]
    if not signed:
        got = [g + 0.0 for g in got]
        want = [w + 0.0 for w in want]
    assert mismatches(got, want, PAIRS, rel) == []


def test_hypot_guards_its_range():
    got = evaluate2(lambda x, y: x.hypot(y), [(1e300, 1e300), (1e-300, 1e-300), (3.0, 4.0), (inf, nan)])
    assert got[0] == pytest.approx(math.sqrt(2) * 1e300, rel=1e-15)
    assert got[1] == pytest.approx(math.sqrt(2) * 1e-300, rel=1e-15)
    assert got[2:] == [5.0, inf]


def test_fmod_and_percent_differ_in_sign():
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([x.fmod(y), x % y])
    assert program.eval(-7.0, 2.0) == [-1.0, 1.0]


def test_select_values():
    s = _kelto.Scope()
    c, x = s.input("c"), s.input("x")
    program = s.compile([x.select(c, -x)])
    assert program.eval_many([1.0, 2.0, 0.0, 2.0, -0.0, 2.0, nan, 2.0, -3.0, 2.0]) == [2.0, -2.0, -2.0, 2.0, 2.0]


# ---- printable form ----

def test_repr_of_inputs_and_constants(xy):
    s, x, _ = xy
    assert repr(x) == "Tracer(x)"
    assert repr(s.constant(2.5)) == "Tracer(2.5)"
    assert repr(s.input()) == "Tracer(in2)"


def chain(x, n):
    """An expression whose tree has n nodes: x under n - 1 unary functions."""
    t = x
    for _ in range(n - 1):
        t = t.sin() if t.expr().startswith("cos") else t.cos()
    return t


def test_repr_budget_is_200_tree_nodes():
    s = _kelto.Scope()
    x = s.input("x")
    t = chain(x, 200)
    assert repr(t) == f"Tracer({t.expr()})"
    u = t.cos() if t.expr().startswith("sin") else t.sin()
    last = s.n_nodes() - 1
    assert repr(u) == f"Tracer(#{last}, over 200 nodes)"


def test_repr_counts_shared_subterms_at_every_use():
    s = _kelto.Scope()
    t = s.input("x")
    for _ in range(8):
        t = t * t.sin()  # 2**8 leaves in the tree over 3 * 8 + 1 graph nodes
    assert s.n_nodes() < 40
    assert repr(t) == f"Tracer(#{s.n_nodes() - 1}, over 200 nodes)"
    assert t.expr().startswith("%")  # the numbered form: the inline text would be too long


@pytest.mark.parametrize(
    "ufunc, text",
    [
        ("sin", "sin(x)"),
        ("exp", "exp(x)"),
        ("log", "ln(x)"),
        ("sqrt", "sqrt(x)"),
        ("arcsinh", "asinh(x)"),
        ("rint", "round(x)"),
        ("fabs", "abs(x)"),
    ],
)
def test_numpy_object_arrays_reach_the_methods(xy, ufunc, text):
    _, x, y = xy
    (t,) = getattr(np, ufunc)(np.array([x], dtype=object))
    assert t.expr() == text
    (u,) = np.arctan2(np.array([x], dtype=object), np.array([y], dtype=object))
    assert u.expr() == "atan2(x, y)"
