"""The module functions select, matmul, reduce and solve: the nodes they
build, their values against numpy, and their errors."""
import math

import numpy as np
import pytest

import _kelto

nan, inf = math.nan, math.inf


@pytest.mark.parametrize(
    "name, signature, first_line",
    [
        ("select", "(cond, a, b)", "`where(cond, a, b)` over tracers and numbers of one scope."),
        ("matmul", "(a, b, n)", "`a @ b` for the `m * k` entries of `a` and the `k * n` of `b`, both"),
        ("reduce", "(op, xs)", 'A reduction (`"sum"`, `"product"`, `"min"`, `"max"`) over an iterable,'),
        ("solve", "(a, b)", "The solution of the dense system `A x = b`, `a` the `n*n` entries"),
    ],
)
def test_registration(name, signature, first_line):
    fn = getattr(_kelto, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.split("\n")[0] == first_line
    assert fn.__self__ is _kelto and fn.__module__ == "_kelto"


# ---- select ----

@pytest.mark.parametrize(
    "source, text",
    [
        ("select(c, 1.0, x)", "select(c, 1.0, x)"),
        ("select(1, x, 2.0)", "x"),
        ("select(0.0, x, y)", "y"),
        ("select(nan, x, y)", "x"),
        ("select(c, x, x)", "x"),
        ("select(cond=c, a=x, b=y)", "select(c, x, y)"),
        ("select(c > 0, x, -x)", "select((c > 0.0), x, -x)"),
    ],
)
def test_select_nodes(source, text):
    s = _kelto.Scope()
    c, x, y = s.input("c"), s.input("x"), s.input("y")
    scope = {"select": _kelto.select, "nan": nan}
    assert eval(source, scope, {"c": c, "x": x, "y": y}).expr() == text


def test_select_values():
    s = _kelto.Scope()
    c, x = s.input("c"), s.input("x")
    program = s.compile([_kelto.select(c, x, 5.0)])
    points = [1.0, 2.0, 0.0, 2.0, -0.0, 2.0, nan, 2.0, -inf, 2.0]
    assert program.eval_many(points) == [2.0, 5.0, 5.0, 2.0, 2.0]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda x, y: _kelto.select(1, 2, 3), TypeError, "a traced operand is needed"),
        (lambda x, y: _kelto.select(x, "x", 2), TypeError, "unsupported operand for a traced value: str"),
        (lambda x, y: _kelto.select(None, x, 2), TypeError, "unsupported operand for a traced value: NoneType"),
        (lambda x, y: _kelto.select(x, y, _kelto.Scope().input()), ValueError, "tracers from different scopes"),
        (lambda x, y: _kelto.select(_kelto.Scope().input(), x, y), ValueError, "tracers from different scopes"),
    ],
)
def test_select_errors(xy, call, exc, message):
    _, x, y = xy
    with pytest.raises(exc) as info:
        call(x, y)
    assert str(info.value) == message


# ---- matmul ----

def test_matmul_entries_are_row_dot_column():
    s = _kelto.Scope()
    a = [s.input(f"a{i}") for i in range(6)]
    b = [s.input(f"b{i}") for i in range(6)]
    c = _kelto.matmul(a, b, 2)  # 2 x 3 times 3 x 2
    assert len(c) == 4
    assert c[2].expr() == "dot(a3*b0 + a4*b2 + a5*b4)"
    assert c[1].expr() == "dot(a0*b1 + a1*b3 + a2*b5)"
    col = _kelto.matmul(a[:4], b[:2], 1)
    assert [t.expr() for t in col] == ["dot(a0*b0 + a1*b1)", "dot(a2*b0 + a3*b1)"]


@pytest.mark.parametrize(
    "a, b, n, texts",
    [
        ("[x]", "[y]", 1, ["x*y"]),
        ("[]", "[x, y]", 2, []),
        ("(x, 2)", "iter([y, 3])", 1, ["dot(x*y + 2.0*3.0)"]),
        ("np.array([1.0, 2.0])", "[x, y]", 1, ["dot(1.0*x + 2.0*y)"]),
    ],
)
def test_matmul_small_shapes(xy, a, b, n, texts):
    _, x, y = xy
    env = {"x": x, "y": y, "np": np}
    c = _kelto.matmul(eval(a, env), eval(b, env), n)
    assert type(c) is list
    assert [t.expr() for t in c] == texts


@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (2, 3, 2), (3, 1, 4), (4, 4, 4), (5, 7, 3), (1, 9, 1), (6, 2, 5)])
def test_matmul_values_against_numpy(m, k, n):
    rng = np.random.default_rng(m * 100 + k * 10 + n)
    a_vals, b_vals = rng.standard_normal((m, k)), rng.standard_normal((k, n))
    s = _kelto.Scope()
    a = [s.input() for _ in range(m * k)]
    b = [s.input() for _ in range(k * n)]
    program = s.compile(_kelto.matmul(a, b, n))
    got = np.array(program.eval(a_vals, b_vals)).reshape(m, n)
    np.testing.assert_allclose(got, a_vals @ b_vals, rtol=1e-14, atol=1e-14)


def test_matmul_with_a_constant_side():
    s = _kelto.Scope()
    x = [s.input() for _ in range(3)]
    w = np.arange(6.0).reshape(2, 3)
    program = s.compile(_kelto.matmul(w.ravel(), x, 1))
    assert program.eval([1.0, -2.0, 0.5]) == list(w @ [1.0, -2.0, 0.5])


@pytest.mark.parametrize(
    "a, b, n",
    [
        ("[x]", "[y]", 0),
        ("[x, y]", "[1, 2, 3]", 2),
        ("[x, y, 1]", "[y, 2]", 1),
        ("[x]", "[y]", 2),
        ("[x]", "[]", 1),
    ],
)
def test_matmul_shape_errors(xy, a, b, n):
    _, x, y = xy
    with pytest.raises(ValueError) as info:
        _kelto.matmul(eval(a, {"x": x, "y": y}), eval(b, {"x": x, "y": y}), n)
    assert str(info.value) == "matmul takes the m*k entries of a and the k*n of b"


@pytest.mark.parametrize("n, exc", [(-1, OverflowError), (1.0, TypeError), ("1", TypeError), (None, TypeError)])
def test_matmul_n_conversion_carries_the_note(xy, n, exc):
    _, x, y = xy
    with pytest.raises(exc) as info:
        _kelto.matmul([x], [y], n)
    assert info.value.__notes__ == ["while processing 'n'"]


def test_matmul_operand_errors(xy):
    s, x, y = xy
    with pytest.raises(TypeError, match="^a traced operand is needed$"):
        _kelto.matmul([1, 2], [3, 4], 1)
    with pytest.raises(TypeError, match="^unsupported operand for a traced value: str$"):
        _kelto.matmul([x, "a"], [y, 1], 1)
    with pytest.raises(ValueError, match="^tracers from different scopes$"):
        _kelto.matmul([x], [_kelto.Scope().input()], 1)
    with pytest.raises(TypeError):
        _kelto.matmul(5, [x], 1)  # not iterable


def test_matmul_converts_before_checking_shapes(xy):
    s, x, y = xy
    n = s.n_nodes()
    with pytest.raises(ValueError):
        _kelto.matmul([x, 7.5], [y, 8.5, 9.5], 2)
    assert s.n_nodes() == n + 3  # the constants stay


# ---- reduce ----

@pytest.mark.parametrize(
    "op, xs, texts",
    [
        ("sum", "[x]", ["x"]),
        ("sum", "[x, 0]", ["x"]),
        ("sum", "[x, 1, 2]", ["sum(x, 3.0)", "sum(3.0, x)"]),
        ("product", "[x, 1]", ["x"]),
        ("product", "[x, 0]", ["0.0"]),
        ("product", "[x, y]", ["prod(x, y)", "prod(y, x)"]),
        ("max", "(v for v in [x, y])", ["max(x, y)", "max(y, x)"]),
        ("min", "[x, x]", ["min(x, x)"]),
        ("min", "[x]", ["x"]),
    ],
)
def test_reduce_nodes(xy, op, xs, texts):
    _, x, y = xy
    assert _kelto.reduce(op, eval(xs, {"x": x, "y": y})).expr() in texts


@pytest.mark.parametrize("n", [2, 3, 5, 9, 17])
def test_reduce_values(n):
    rng = np.random.default_rng(n)
    values = list(rng.standard_normal(n) * 10)
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    program = s.compile([_kelto.reduce(op, xs) for op in ["sum", "product", "min", "max"]])
    got_sum, got_prod, got_min, got_max = program.eval(values)
    assert got_min == min(values) and got_max == max(values)
    assert got_sum == pytest.approx(math.fsum(values), rel=1e-13)
    assert got_prod == pytest.approx(math.prod(values), rel=1e-13)


def test_min_and_max_skip_nan():
    s = _kelto.Scope()
    xs = [s.input() for _ in range(3)]
    program = s.compile([_kelto.reduce("min", xs), _kelto.reduce("max", xs)])
    assert program.eval(nan, 3.0, 1.0) == [1.0, 3.0]
    assert program.eval(2.0, nan, -inf) == [-inf, 2.0]
    assert all(math.isnan(v) for v in program.eval(nan, nan, nan))


@pytest.mark.parametrize(
    "op, xs, exc, message",
    [
        ("mean", "[x]", ValueError, "unknown reduction 'mean'"),
        ("mean", "5", ValueError, "unknown reduction 'mean'"),  # the name is checked first
        ("Sum", "[x]", ValueError, "unknown reduction 'Sum'"),
        ("prod", "[x]", ValueError, "unknown reduction 'prod'"),
        ("sum", "[]", TypeError, "a traced operand is needed"),
        ("sum", "[1, 2]", TypeError, "a traced operand is needed"),
        ("sum", "[x, 'a']", TypeError, "unsupported operand for a traced value: str"),
        ("max", "[x, other]", ValueError, "tracers from different scopes"),
    ],
)
def test_reduce_errors(xy, op, xs, exc, message):
    _, x, _ = xy
    with pytest.raises(exc) as info:
        _kelto.reduce(op, eval(xs, {"x": x, "other": _kelto.Scope().input()}))
    assert str(info.value) == message


def test_reduce_op_must_be_a_str(xy):
    _, x, _ = xy
    with pytest.raises(TypeError) as info:
        _kelto.reduce(1, [x])
    assert info.value.__notes__ == ["while processing 'op'"]


def test_reduce_iteration_errors_pass_through(xy):
    _, x, _ = xy

    def broken():
        yield x
        raise KeyError("boom")

    with pytest.raises(KeyError):
        _kelto.reduce("sum", broken())
    with pytest.raises(TypeError):
        _kelto.reduce("sum", 5)


# ---- solve ----

def test_solve_nodes(xy):
    s, x, y = xy
    (q,) = _kelto.solve([x], [y])
    assert q.expr() == "y*x^-1"
    a = [s.input(f"a{i}") for i in range(4)]
    n = s.n_nodes()
    x0, x1 = _kelto.solve(a, [x, y])
    assert (x0.expr(), x1.expr()) == ("solve2[0]", "solve2[1]")
    assert s.n_nodes() == n + 2
    with pytest.raises(TypeError, match="^a traced operand is needed$"):
        _kelto.solve([], [])


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8])
def test_solve_values_against_numpy(n):
    rng = np.random.default_rng(n)
    a_vals = rng.standard_normal((n, n)) + n * np.eye(n)
    b_vals = rng.standard_normal(n)
    s = _kelto.Scope()
    a = [s.input() for _ in range(n * n)]
    b = [s.input() for _ in range(n)]
    program = s.compile(_kelto.solve(a, b))
    got = program.eval(a_vals, b_vals)
    np.testing.assert_allclose(got, np.linalg.solve(a_vals, b_vals), rtol=1e-12, atol=1e-13)


def test_solve_with_a_constant_matrix():
    s = _kelto.Scope()
    b = [s.input() for _ in range(3)]
    a_vals = np.array([[0.0, 2.0, 1.0], [1.0, 0.0, 0.0], [3.0, 1.0, 4.0]])  # needs pivoting
    program = s.compile(_kelto.solve(a_vals.ravel(), b))
    np.testing.assert_allclose(program.eval([1.0, 2.0, 3.0]), np.linalg.solve(a_vals, [1.0, 2.0, 3.0]), rtol=1e-14)


@pytest.mark.parametrize(
    "a, b",
    [
        ("[x, 1, 2]", "[y, 3]"),
        ("[x]", "[y, 1]"),
        ("[x, 1, 2, 3, 4]", "[y, 1]"),
    ],
)
def test_solve_size_errors(xy, a, b):
    _, x, y = xy
    with pytest.raises(ValueError) as info:
        _kelto.solve(eval(a, {"x": x, "y": y}), eval(b, {"x": x, "y": y}))
    assert str(info.value) == "solve takes the n*n entries of a and the n of b"


def test_solve_operand_errors(xy):
    _, x, y = xy
    with pytest.raises(TypeError, match="^a traced operand is needed$"):
        _kelto.solve([1.0], [2.0])
    with pytest.raises(TypeError, match="^unsupported operand for a traced value: NoneType$"):
        _kelto.solve([x], [None])
    with pytest.raises(ValueError, match="^tracers from different scopes$"):
        _kelto.solve([x], [_kelto.Scope().input()])


def test_functions_take_keywords(xy):
    _, x, y = xy
    assert _kelto.matmul(a=[x], b=[y], n=1)[0].expr() == "x*y"
    assert _kelto.reduce(op="max", xs=[x]).expr() == "x"
    assert _kelto.solve(a=[x], b=[y])[0].expr() == "y*x^-1"
    with pytest.raises(TypeError):
        _kelto.select(x, y)
    with pytest.raises(TypeError):
        _kelto.reduce("sum", [x], extra=1)
