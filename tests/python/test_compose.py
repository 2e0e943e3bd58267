"""Programs called inside other traces: import once per scope, compiled and
batched calls, nesting, derivatives through calls, and the errors of
`Program.compose`."""
import inspect
import math
import re
import threading

import pytest

import _kelto


def inner_program():
    """f(x, y) = (x * y + 1, sin(x) - y): two outputs."""
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    return s.compile([x * y + 1.0, x.sin() - y])


def inner_flat(x, y):
    return [x * y + 1.0, math.sin(x) - y]


def test_compose_returns_one_tracer_per_output_with_the_call_text():
    inner = inner_program()
    s = _kelto.Scope()
    a, b = s.input("a"), s.input("b")
    out = inner.compose(a, b + 1.0)
    assert isinstance(out, list) and len(out) == 2
    assert out[0].expr() == "program#0(a, (1.0 + b))"
    assert out[1].expr() == "program#1(a, (1.0 + b))"


def test_a_program_composed_twice_is_imported_once():
    inner = inner_program()
    s = _kelto.Scope()
    a, b = s.input("a"), s.input("b")
    before = s.n_nodes()
    first = inner.compose(a, b)
    after_first = s.n_nodes()
    second = inner.compose(a, b)
    # Same arguments: the same call nodes, nothing new.
    assert s.n_nodes() == after_first
    assert [t.expr() for t in first] == [t.expr() for t in second]
    # Other arguments: only the new argument and the two call nodes are added,
    # the callee's own nodes are not imported again.
    inner.compose(b, a * 2.0)
    assert s.n_nodes() - after_first == 2 + 2
    assert after_first - before > 2


def test_composed_values_match_the_flat_arithmetic():
    inner = inner_program()
    s = _kelto.Scope()
    a, b = s.input("a"), s.input("b")
    p, q = inner.compose(a, b + 1.0)
    program = s.compile([p * q, p - 2.0, q])
    for pt in [(0.5, 2.0), (-1.25, 3.0), (0.0, 0.0)]:
        fp, fq = inner_flat(pt[0], pt[1] + 1.0)
        assert program.eval(*pt) == pytest.approx([fp * fq, fp - 2.0, fq], rel=1e-15, abs=0.0)


def nested_two_deep():
    """g(u, v) calls f twice; h(a, b) calls g twice and f once."""
    f = inner_program()
    s2 = _kelto.Scope()
    u, v = s2.input("u"), s2.input("v")
    f1, f2 = f.compose(u, v)
    f3, _ = f.compose(v, u * 0.5)
    g = s2.compile([f1 + f3, f2 * u])

    s3 = _kelto.Scope()
    a, b = s3.input("a"), s3.input("b")
    g1, g2 = g.compose(a, b)
    g3, g4 = g.compose(b - 1.0, a)
    h1, _ = f.compose(a + b, 2.0)
    return s3.compile([g1 * g2 + g3, g4 - h1, g2])


def nested_flat(a, b):
    def g(u, v):
        f1, f2 = inner_flat(u, v)
        f3, _ = inner_flat(v, u * 0.5)
        return f1 + f3, f2 * u

    g1, g2 = g(a, b)
    g3, g4 = g(b - 1.0, a)
    h1, _ = inner_flat(a + b, 2.0)
    return [g1 * g2 + g3, g4 - h1, g2]


@pytest.mark.parametrize("point", [(0.5, 2.0), (-1.5, 0.25), (3.0, -2.0), (0.0, 0.0)])
def test_nested_two_deep_against_the_flat_arithmetic(point):
    program = nested_two_deep()
    assert program.eval(*point) == pytest.approx(nested_flat(*point), rel=1e-14, abs=1e-15)


def test_nested_eval_many_agrees_with_eval():
    program = nested_two_deep()
    points = [0.5, 2.0, -1.5, 0.25, 3.0, -2.0]
    many = program.eval_many(points)
    singles = [v for i in range(0, len(points), 2) for v in program.eval(points[i], points[i + 1])]
    assert many == singles


def call_lines(dump):
    return [line for line in dump.splitlines() if "Call" in line]


def test_independent_calls_of_one_body_are_one_batched_call():
    inner = inner_program()
    s = _kelto.Scope()
    xs = [s.input() for _ in range(4)]
    outs = [inner.compose(xs[i], xs[(i + 1) % 4])[0] for i in range(4)]
    program = s.compile([outs[0] + outs[1] + outs[2] + outs[3]])
    lines = call_lines(program.dump())
    assert len(lines) == 1
    assert re.search(r"CallBatch\(b0, 4 x \[i0, i1, i1, i2, i2, i3, i3, i0\]\) -> 4 x 1$", lines[0]), lines
    values = [0.5, -1.0, 2.0, 0.25]
    want = sum(inner_flat(values[i], values[(i + 1) % 4])[0] for i in range(4))
    assert program.eval(*values) == pytest.approx([want], rel=1e-15)


def test_dependent_calls_stay_apart_and_one_call_shows_as_call():
    inner = inner_program()
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    p, _ = inner.compose(x, y)
    r, _ = inner.compose(p, y)
    program = s.compile([r])
    lines = call_lines(program.dump())
    assert len(lines) == 2
    assert all(re.search(r"<- Call\(b0, \[.*\]\) -> 1$", line) for line in lines), lines
    want = inner_flat(inner_flat(0.5, 2.0)[0], 2.0)[0]
    assert program.eval(0.5, 2.0) == pytest.approx([want], rel=1e-15)


def test_calls_spliced_from_a_callee_merge_with_the_callers_own():
    f = inner_program()
    s2 = _kelto.Scope()
    u = s2.input("u")
    g = s2.compile([f.compose(u, 1.0)[0]])  # g only wraps a call of f
    s3 = _kelto.Scope()
    a, b = s3.input("a"), s3.input("b")
    g1 = g.compose(a)[0]
    f1 = f.compose(b, 1.0)[0]
    program = s3.compile([g1 * f1])
    lines = call_lines(program.dump())
    # g is inlined; its call of f and the caller's own call of f run as one.
    assert len(lines) == 1 and "CallBatch(b0, 2 x" in lines[0], lines
    assert program.eval(0.5, 2.0) == pytest.approx(
        [inner_flat(0.5, 1.0)[0] * inner_flat(2.0, 1.0)[0]], rel=1e-15)


def test_no_python_path_gives_a_callee_a_prolog():
    # Bodies get a prolog only for pure arguments: parameters marked pure,
    # which nothing in the module marks, or globals, which a closed scope's
    # program never has (its parameters are all the inputs it can read).
    program = nested_two_deep()
    dump = program.dump()
    assert "CallProlog" not in dump and "state @" not in dump and "---- main ----" not in dump


def test_composed_constants_only_program():
    inner = inner_program()
    s = _kelto.Scope()
    x = s.input("x")
    p, q = inner.compose(x, 3.0)
    program = s.compile([p, q])
    assert program.eval(0.5) == pytest.approx(inner_flat(0.5, 3.0), rel=1e-15)


def central(fn, point, i, h=1e-6):
    up, down = list(point), list(point)
    up[i] += h
    down[i] -= h
    return [(a - b) / (2 * h) for a, b in zip(fn(*up), fn(*down))]


def traced_nested():
    program = nested_two_deep()
    s = _kelto.Scope()
    a, b = s.input("a"), s.input("b")
    return s, (a, b), program.compose(a, b)


@pytest.mark.parametrize("point", [(0.5, 2.0), (-1.5, 0.25)])
def test_gradient_through_calls_against_finite_differences(point):
    s, _, outs = traced_nested()
    grad = s.gradient(outs[0], [0, 1])
    got = grad.eval(*point)
    want = [central(lambda a, b: [nested_flat(a, b)[0]], point, i)[0] for i in range(2)]
    assert got == pytest.approx(want, rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("point", [(0.5, 2.0), (-1.5, 0.25)])
def test_jacobian_through_calls_against_finite_differences(point):
    s, _, outs = traced_nested()
    jac = s.jacobian(outs, [0, 1])
    got = jac.eval(*point)
    cols = [central(nested_flat, point, i) for i in range(2)]
    want = [cols[j][r] for r in range(3) for j in range(2)]
    assert got == pytest.approx(want, rel=1e-6, abs=1e-6)


def test_sparse_jacobian_through_calls_against_finite_differences():
    f = inner_program()
    s = _kelto.Scope()
    a, b, c = s.input("a"), s.input("b"), s.input("c")
    p = f.compose(a, b)[0]
    q = f.compose(c, c)[1]
    jac = s.sparse_jacobian([p, q], [0, 1, 2])
    rows, cols = jac.pattern
    assert (rows, cols) == ([0, 0, 1], [0, 1, 2])
    point = (0.5, 2.0, -0.75)

    def flat(a, b, c):
        return [inner_flat(a, b)[0], inner_flat(c, c)[1]]

    fd = [central(flat, point, i) for i in range(3)]
    want = [fd[col][row] for row, col in zip(rows, cols)]
    assert jac.eval(*point) == pytest.approx(want, rel=1e-6, abs=1e-6)


def test_two_threads_compile_programs_sharing_one_callee():
    inner = inner_program()
    results = {}

    def work(k):
        s = _kelto.Scope()
        x, y = s.input("x"), s.input("y")
        outs = [inner.compose(x * i, y)[0] for i in range(1, 9)]
        results[k] = s.compile([sum(outs[1:], outs[0])]).eval(0.5, 2.0)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    want = sum(inner_flat(0.5 * i, 2.0)[0] for i in range(1, 9))
    assert results[0] == results[1] == pytest.approx([want], rel=1e-14)


def test_compose_signature_and_docstring():
    doc = _kelto.Program.compose.__doc__
    assert doc == (
        "This program called inside another trace: `args` are its inputs in\n"
        "order, tracers of that trace or numbers; the result is one tracer per\n"
        "output, the outputs of one instance of the program in the trace's\n"
        "graph. The program comes into a graph once, however often it is\n"
        "called there; a program it calls comes along.")
    assert _kelto.Program.compose.__text_signature__ == "($self, *args)"
    assert str(inspect.signature(_kelto.Program.compose)) == "(self, /, *args)"


class NotANumber:
    pass


@pytest.mark.parametrize("make_args, exc, message", [
    (lambda s, t: (t,), ValueError, "expected 2 inputs, got 1"),
    (lambda s, t: (t, t, t), ValueError, "expected 2 inputs, got 3"),
    (lambda s, t: (t, _kelto.Scope().input()), ValueError, "inputs from different traces"),
    (lambda s, t: (1.0, 2.0), TypeError, "compose takes the tracers of a trace"),
    (lambda s, t: (t, NotANumber()), TypeError, "inputs must be tracers or numbers"),
    (lambda s, t: (t, "2.0"), TypeError, "inputs must be tracers or numbers"),
])
def test_compose_errors(make_args, exc, message):
    inner = inner_program()
    s = _kelto.Scope()
    t = s.input("t")
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        inner.compose(*make_args(s, t))


def test_compose_of_a_program_without_inputs_needs_tracers():
    s = _kelto.Scope()
    program = s.compile([s.constant(2.0)])
    with pytest.raises(TypeError, match="^compose takes the tracers of a trace$"):
        program.compose()


def test_compose_accepts_numbers_beside_tracers_and_converts_with_float():
    class Half:
        def __float__(self):
            return 0.5

    inner = inner_program()
    s = _kelto.Scope()
    t = s.input("t")
    out = inner.compose(Half(), t)
    program = s.compile(out)
    assert program.eval(2.0) == pytest.approx(inner_flat(0.5, 2.0), rel=1e-15)
