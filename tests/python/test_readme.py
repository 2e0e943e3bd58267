"""What the README tells users, checked against the module: the scalar rules
it lists, the layout `eval_many` reads, and its code, run as written and
compared with numpy, Python's `math` and `decimal`, finite differences and an
analytic Hessian."""
import decimal
import math
import struct
from pathlib import Path

import numpy as np
import pytest

import _kelto
from conftest import is_panic

README = Path(__file__).resolve().parents[2] / "README.md"
E80 = 5.54062238439351e34  # the binary64 value nearest e^80


def section(title):
    """The text of the README section headed `## title`, up to the next one."""
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:] if end < 0 else text[start:end]


def code_blocks(text):
    """The indented code blocks of `text`, dedented, in order."""
    blocks, current = [], []
    for line in text.splitlines() + ["end"]:
        if line.startswith("    ") or (current and not line.strip()):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = []
    return blocks


def python_blocks(text):
    return [b for b in code_blocks(text) if "import _kelto" in b]


def run_block(source):
    namespace = {"__name__": "readme"}
    exec(compile(source, str(README), "exec"), namespace)
    return namespace


@pytest.fixture(scope="module")
def recipes():
    """The namespaces the README's recipes leave, one per code block."""
    blocks = python_blocks(section("Recipes"))
    assert len(blocks) == 2
    return [run_block(b) for b in blocks]


def test_the_first_program_runs_as_written():
    (block,) = python_blocks(section("A first program"))
    ns = run_block(block)
    assert ns["program"].eval(1.0, 2.0) == [math.sin(3.0) + 1.0]


# --- Semantics -------------------------------------------------------------------


def evaluate(backend, build, *values):
    """The outputs of `build`(inputs...) at `values`, interpreted or native."""
    s = _kelto.Scope()
    inputs = [s.input() for _ in values]
    out = build(*inputs)
    program = s.compile(list(out) if isinstance(out, (list, tuple)) else [out])
    if backend == "native":
        program.compile_native()
    return program.eval(*values)


def slope(backend, build, at):
    s = _kelto.Scope()
    x = s.input()
    program = s.gradient(build(x))
    if backend == "native":
        program.compile_native()
    return program.eval(at)[0]


BACKENDS = ["interpreted", "native"]
LN_FLOOR = math.log(1e-30)
NAN, INF = math.nan, math.inf


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "build, at, expected",
    [
        # exp goes on as a line of slope e^80 above 80
        (lambda x: x.exp(), 80.0, math.exp(80.0)),
        (lambda x: x.exp(), 100.0, 21 * E80),
        (lambda x: x.exp(), 1000.0, 921 * E80),
        # ln and its alias log have a floor at 1e-30; log10, log2, log1p do not
        (lambda x: x.ln(), 0.0, LN_FLOOR),
        (lambda x: x.log(), -1.0, LN_FLOOR),
        (lambda x: x.log(), -INF, LN_FLOOR),
        (lambda x: x.ln(), 1e-30, LN_FLOOR),
        (lambda x: x.ln(), 2e-30, math.log(2e-30)),
        (lambda x: x.log10(), 0.0, -INF),
        (lambda x: x.log2(), 0.0, -INF),
        (lambda x: x.log1p(), -1.0, -INF),
        (lambda x: x.log10(), -1.0, NAN),
        # sqrt is 0 at or below 0; a power of one half is pow
        (lambda x: x.sqrt(), -1.0, 0.0),
        (lambda x: x.sqrt(), -INF, 0.0),
        (lambda x: x ** 0.5, -1.0, NAN),
        # a product with the constant 0 folds while tracing
        (lambda x: x * 0.0, NAN, 0.0),
        (lambda x: 0 * x, INF, 0.0),
        (lambda x: x * 0, -INF, 0.0),
    ],
)
def test_scalar_rules(backend, build, at, expected):
    (got,) = evaluate(backend, build, at)
    assert same(got, expected), (got, expected)


def test_exp_above_80_is_about_1_16e36():
    (got,) = evaluate("interpreted", lambda x: x.exp(), 100.0)
    assert got == pytest.approx(1.16e36, rel=0.01)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "build, at, expected",
    [
        (lambda x: x.exp(), 100.0, E80),
        (lambda x: x.exp(), 1.0, math.exp(1.0)),
        (lambda x: x.ln(), 0.0, 0.0),
        (lambda x: x.ln(), -1.0, 0.0),
        (lambda x: x.ln(), 2.0, 0.5),
        (lambda x: x.sqrt(), 0.0, 0.0),
        (lambda x: x.sqrt(), -4.0, 0.0),
        (lambda x: x.sqrt(), 4.0, 0.25),
    ],
)
def test_derivatives_follow_the_rules(backend, build, at, expected):
    assert slope(backend, build, at) == expected


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_zero_at_evaluation_is_not_folded(backend):
    assert math.isnan(evaluate(backend, lambda x, y: x * y, NAN, 0.0)[0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_division_and_integer_powers_against_numpy(backend):
    rng = np.random.default_rng(7)
    a = rng.uniform(-10.0, 10.0, 2000)
    b = rng.uniform(0.5, 10.0, 2000) * rng.choice([-1.0, 1.0], 2000)
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([x / y, x ** 3, x ** -2, x ** 2.0])
    if backend == "native":
        program.compile_native()
    got = np.array(program.eval_many(np.column_stack([a, b]))).reshape(-1, 4)
    # One multiplication by the rounded reciprocal; squaring for the powers.
    np.testing.assert_array_equal(got[:, 0], a * (1.0 / b))
    np.testing.assert_array_equal(got[:, 1], a * (a * a))
    np.testing.assert_array_equal(got[:, 2], 1.0 / (a * a))
    np.testing.assert_array_equal(got[:, 3], a * a)
    # Either can differ from numpy in the last bit, and no further.
    for column, want in ((0, a / b), (1, a ** 3.0), (2, a ** -2.0)):
        assert np.any(got[:, column] != want)
        assert np.all(np.abs(got[:, column] - want) <= 4 * np.spacing(np.abs(want)))
    assert evaluate(backend, lambda x, y: x / y, 7.0, 3.0) != [7.0 / 3.0]


NAN_LISTS = [[NAN, 2.0], [1.0, NAN], [NAN, NAN], [NAN, 3.0, 1.0], [2.0, NAN, NAN, -1.0, NAN],
             [NAN, NAN, NAN, NAN, NAN, 4.0]]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("values", NAN_LISTS, ids=str)
def test_min_and_max_skip_nan(backend, values):
    def build(*xs):
        out = [_kelto.reduce("min", xs), _kelto.reduce("max", xs)]
        if len(xs) == 2:
            out += [xs[0].minimum(xs[1]), xs[0].maximum(xs[1])]
        return out

    got = evaluate(backend, build, *values)
    low, high = np.fmin.reduce(values), np.fmax.reduce(values)
    for g, want in zip(got, [low, high, low, high]):
        assert same(g, want)


def half_away_from_zero(v):
    exact = decimal.Context(prec=400)  # enough digits for every binary64
    rounded = decimal.Decimal(v).quantize(decimal.Decimal(1), decimal.ROUND_HALF_UP, exact)
    return math.copysign(float(rounded), v)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("v", [0.5, 1.5, 2.5, -0.5, -2.5, 3.5000000000000004, 0.49999999999999994,
                               -0.49999999999999994, 4503599627370495.5, 1e300, -7.25])
def test_round_and_rint_take_halves_away_from_zero(backend, v):
    got = evaluate(backend, lambda x: [x.round(), x.rint()], v)
    assert got == [half_away_from_zero(v)] * 2
    assert [math.copysign(1.0, g) for g in got] == [math.copysign(1.0, v)] * 2


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("a, b", [(-7.0, 2.0), (7.0, -2.0), (-7.5, 2.0), (7.5, -2.0), (7.0, 2.0)])
def test_mod_takes_the_sign_of_the_dividend_and_percent_that_of_the_divisor(backend, a, b):
    got = evaluate(backend, lambda x, y: [x.mod(y), x.fmod(y), x % y], a, b)
    assert got == [np.fmod(a, b), np.fmod(a, b), np.mod(a, b)]


def splitmix_unit(x):
    """x's 64 bits through splitmix64, as a number in [0, 1)."""
    mask = (1 << 64) - 1
    z = (struct.unpack("<Q", struct.pack("<d", x))[0] + 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    z ^= z >> 31
    return (z >> 11) * 2.0 ** -53


@pytest.mark.parametrize("backend", BACKENDS)
def test_rand_uniform_is_a_hash_of_the_bits(backend):
    points = [0.0, -0.0, 1.0, 0.1, -3.5, 1e-310, INF, 2.0 ** 60]
    s = _kelto.Scope()
    x = s.input()
    program = s.compile([x.rand_uniform()])
    if backend == "native":
        program.compile_native()
    got = program.eval_many(points)
    assert got == [splitmix_unit(p) for p in points]
    assert got == program.eval_many(points)
    assert all(0.0 <= g < 1.0 for g in got)


# --- eval_many's layout ----------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
def test_eval_many_reads_points_back_to_back(backend):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([x * y, x - 2.0 * y, (x + y).sin()])
    if backend == "native":
        program.compile_native()

    def oracle(xs, ys):
        return np.column_stack([xs * ys, xs - 2.0 * ys, np.sin(xs + ys)]).ravel()

    xs, ys = np.array([1.0, 2.5, -3.0, 0.25]), np.array([4.0, -1.0, 0.5, 8.0])
    want = oracle(xs, ys)
    points = np.column_stack([xs, ys])
    for layout in (points, np.asfortranarray(points), np.vstack([xs, ys]).T, points.ravel().tolist()):
        np.testing.assert_array_equal(program.eval_many(layout), want)
    # The transposed layout is read the same way, row by row: other points.
    misread = np.vstack([xs, ys]).reshape(-1, 2)
    got = program.eval_many(np.vstack([xs, ys]))
    np.testing.assert_array_equal(got, oracle(misread[:, 0], misread[:, 1]))
    assert not np.array_equal(got, want)


# --- Recipes ---------------------------------------------------------------------


def chain_hessian(x):
    """The Hessian of sum 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, by hand."""
    n = len(x)
    h = np.zeros((n, n))
    for i in range(n - 1):
        h[i, i] += 1200.0 * x[i] ** 2 - 400.0 * x[i + 1] + 2.0
        h[i, i + 1] -= 400.0 * x[i]
        h[i + 1, i] -= 400.0 * x[i]
        h[i + 1, i + 1] += 200.0
    return h


def hessian_points(n, k=12):
    rng = np.random.default_rng(11)
    return [rng.uniform(-2.0, 2.0, n) for _ in range(k)]


def test_hessian_vector_product_recipe(recipes):
    ns = recipes[0]
    n, hvp, grad = ns["n"], ns["hvp"], ns["grad"]
    assert (hvp.n_inputs, hvp.n_outputs) == (2 * n, n)
    np.testing.assert_allclose(ns["hv"], chain_hessian(ns["x0"]) @ ns["v"], rtol=1e-14)
    rng = np.random.default_rng(3)
    for x in hessian_points(n):
        v = rng.normal(size=n)
        h = chain_hessian(x)
        got = np.array(hvp.eval(x, v))
        assert np.all(np.abs(got - h @ v) <= 1e-13 * (np.abs(h) @ np.abs(v)))
        # Central differences of the gradient program along v.
        step = 1e-5
        fd = (np.array(grad.eval(x + step * v)) - np.array(grad.eval(x - step * v))) / (2 * step)
        np.testing.assert_allclose(got, fd, rtol=1e-6, atol=1e-6 * np.abs(h).max())


def test_sparse_hessian_recipe(recipes):
    ns = recipes[0]
    n, hess = ns["n"], ns["hess"]
    rows, cols = hess.pattern
    assert hess.n_outputs == len(rows) == 13
    # Row by row, ascending columns: the tridiagonal band.
    assert list(zip(rows, cols)) == [(i, j) for i in range(n) for j in range(n) if abs(i - j) <= 1]
    np.testing.assert_allclose(ns["H"], chain_hessian(ns["x0"]), rtol=1e-14)
    for x in hessian_points(n):
        h = np.zeros((n, n))
        h[rows, cols] = hess.eval(x)
        np.testing.assert_allclose(h, chain_hessian(x), rtol=1e-13, atol=1e-13 * np.abs(h).max())


def test_dense_hessian_through_jacobian(recipes):
    ns = recipes[0]
    n, grad = ns["n"], ns["grad"]
    outer = _kelto.Scope()
    xs = [outer.input() for _ in range(n)]
    dense = outer.jacobian(grad.compose(*xs))
    for x in hessian_points(n, 4):
        h = np.array(dense.eval(x)).reshape(n, n)
        np.testing.assert_allclose(h, chain_hessian(x), rtol=1e-13, atol=1e-13 * np.abs(h).max())


def test_second_derivatives_of_lgamma_and_digamma():
    s = _kelto.Scope()
    z = s.input()
    outer = _kelto.Scope()
    w = outer.input()
    # lgamma'' is trigamma: 2 gives pi^2 / 6 - 1.
    second = outer.gradient(s.gradient(z.lgamma()).compose(w)[0])
    assert second.eval(2.0)[0] == pytest.approx(math.pi ** 2 / 6 - 1.0, rel=1e-9)
    with pytest.raises(BaseException) as info:
        outer.gradient(s.gradient(z.digamma()).compose(w)[0])
    assert is_panic(info.type)
    assert "trigamma" in str(info.value)


def counting(traced_class):
    class Counting(traced_class):
        def __init__(self, f):
            super().__init__(f)
            self.shapes = []

        def _trace(self, shapes):
            self.shapes.append(shapes)
            return super()._trace(shapes)

    return Counting


def test_dispatch_recipe(recipes):
    ns = recipes[1]
    np.testing.assert_array_equal(ns["y"], np.zeros(3))
    layer = counting(ns["Traced"])(lambda x, w: np.tanh(x @ w))
    rng = np.random.default_rng(5)
    for m in (3, 3, 4, 3):
        x, w = rng.normal(size=(m, 2)), rng.normal(size=2).tolist()
        got = layer(x, w)
        assert isinstance(got, np.ndarray) and got.shape == (m,)
        np.testing.assert_allclose(got, np.tanh(x @ np.array(w)), rtol=1e-14, atol=1e-16)
    assert layer.shapes == [((3, 2), (2,)), ((4, 2), (2,))]
    assert layer.program(np.ones((3, 2)), [0.0, 0.0]) is layer.program(np.zeros((3, 2)), [1.0, 2.0])


@pytest.mark.parametrize(
    "f, args",
    [
        (lambda x, w: np.log1p(np.exp(x @ w)).sum(), (np.arange(6.0).reshape(3, 2) / 5, [0.5, -1.0])),
        (lambda a, b: np.hypot(a, b) + np.arctan2(a, b), (3.0, 4.0)),
        (lambda a, m: m * a, (2.0, np.arange(6.0).reshape(2, 3))),
        (lambda v: np.sqrt(v) * np.log(v), ([1.0, 4.0, 9.0],)),
    ],
    ids=["scalar-result", "scalars", "scalar-times-matrix", "vector"],
)
def test_dispatch_recipe_results_match_numpy(recipes, f, args):
    got = counting(recipes[1]["Traced"])(f)(*args)
    want = f(*[np.asarray(a, dtype=np.float64) if isinstance(a, list) else a for a in args])
    if np.ndim(want) == 0:
        assert type(got) is float
    else:
        assert got.shape == np.shape(want)
    np.testing.assert_allclose(got, want, rtol=1e-14)


def test_dispatch_recipe_inside_another_trace(recipes):
    layer = counting(recipes[1]["Traced"])(lambda x, w: np.tanh(x @ w))
    s = _kelto.Scope()
    a = s.input()
    out = layer(np.array([[a, 1.0], [2.0, a]], dtype=object), [0.5, a])
    assert layer.shapes == []  # traced into this scope, not into a program of its own
    program = s.compile(list(out))
    for v in (-1.5, 0.0, 0.75):
        want = np.tanh(np.array([[v, 1.0], [2.0, v]]) @ np.array([0.5, v]))
        np.testing.assert_allclose(program.eval(v), want, rtol=1e-14, atol=1e-16)


@pytest.mark.parametrize("name", ["tanh", "log", "arctan2", "rint", "sqrt", "fabs", "power"])
def test_numpy_functions_on_tracers_call_the_method_of_that_name(name):
    s = _kelto.Scope()
    t, u = s.input(), s.input()
    ufunc = getattr(np, name)
    args = [np.array([t], dtype=object), np.array([u], dtype=object)][: ufunc.nin]
    (got,) = ufunc(*args)
    want = getattr(t, name)(*[u][: ufunc.nin - 1])
    assert got.expr() == want.expr()


@pytest.mark.parametrize("name", ["maximum", "minimum", "sign"])
def test_numpy_functions_that_compare_refuse_tracers(name):
    s = _kelto.Scope()
    t = np.array([s.input()], dtype=object)
    ufunc = getattr(np, name)
    with pytest.raises(TypeError, match="no truth value"):
        ufunc(*[t] * ufunc.nin)
