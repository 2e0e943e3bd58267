"""Closing a scope of thousands of nodes: the tape and the symbolic form are
built at once on two threads, without the interpreter lock, and derivatives
(gradient, jacobian, sparse_jacobian) are built without it too. The program
must be the one a small scope gives: the same tape, the same values, the same
composition; other Python threads run while a large one is built."""
import math
import threading

import numpy as np
import pytest

import _kelto
from conftest import is_panic, lets_others_run


def chain(s, x, y, links):
    v = x
    for _ in range(links):
        v = v.sin() * y + 0.5
    return v


def chain_value(x, y, links):
    v = x
    for _ in range(links):
        v = math.sin(v) * y + 0.5
    return v


def closed(pad):
    """The same 600-link chain, in a scope padded with `pad` unrelated nodes
    traced after it (the padding changes no id of the chain)."""
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    out = chain(s, x, y, 600)
    w = s.input("w")
    for k in range(pad):
        w = w * 1.5 + float(k)
    return s, s.compile([out, out.cos()])


def test_a_padded_scope_gives_the_tape_and_values_of_a_small_one():
    small_scope, small = closed(0)
    large_scope, large = closed(3000)
    assert small_scope.n_nodes() < 2048 < large_scope.n_nodes()
    assert large.dump() == small.dump()
    expected = chain_value(0.3, 0.9, 600)
    for p in (small, large):
        got = p.eval(0.3, 0.9, 7.0)
        assert got[0] == expected and got[1] == math.cos(expected)


def test_the_symbolic_form_of_a_large_program_composes():
    _, large = closed(3000)
    s = _kelto.Scope()
    a, b = s.input("a"), s.input("b")
    first, second = large.compose(a, b * 0.5, a)
    outer = s.compile([first + second])
    expected = chain_value(0.3, 0.45, 600)
    assert outer.eval(0.3, 0.9) == [expected + math.cos(expected)]


def test_gradient_and_jacobian_of_a_large_scope_against_differences():
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    out = chain(s, x, y, 900)
    grad = s.gradient(out)
    jac = s.jacobian([out, out * out])
    h = 1e-6
    for px, py in [(0.3, 0.9), (-1.1, 0.7)]:
        fd = [(chain_value(px + h, py, 900) - chain_value(px - h, py, 900)) / (2 * h),
              (chain_value(px, py + h, 900) - chain_value(px, py - h, 900)) / (2 * h)]
        g = grad.eval(px, py)
        assert np.allclose(g, fd, rtol=1e-5, atol=1e-7)
        v = chain_value(px, py, 900)
        assert np.allclose(jac.eval(px, py), fd + [2 * v * d for d in fd], rtol=1e-5, atol=1e-7)


def test_scopes_closed_on_several_threads_at_once():
    results = {}

    def work(k):
        s = _kelto.Scope()
        x, y = s.input("x"), s.input("y")
        results[k] = s.compile([chain(s, x, y, 1000) + float(k)]).eval(0.2, 0.8)[0]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    base = chain_value(0.2, 0.8, 1000)
    assert results == {k: base + k for k in range(4)}


def test_a_large_scope_with_calls_closes_and_composes_again():
    inner_scope = _kelto.Scope()
    p, q = inner_scope.input("p"), inner_scope.input("q")
    inner = inner_scope.compile([p * q + 1.0, p.sin() - q])

    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    v = chain(s, x, y, 800)
    first, second = inner.compose(v, y)
    third, _ = inner.compose(second, x)
    outer = s.compile([first + third])
    assert s.n_nodes() > 2048

    def flat(px, py):
        c = chain_value(px, py, 800)
        a, b = c * py + 1.0, math.sin(c) - py
        return a + (b * px + 1.0)

    assert outer.eval(0.4, 0.8) == [flat(0.4, 0.8)]
    t = _kelto.Scope()
    a, b = t.input("a"), t.input("b")
    (again,) = outer.compose(a, b)
    assert t.compile([again * 2.0]).eval(0.4, 0.8) == [2.0 * flat(0.4, 0.8)]


# ---- derivatives of large scopes ----

def outputs_value(px, py, links):
    c = chain_value(px, py, links)
    return [c, math.cos(c) * px]


def differences(px, py, links, h=1e-6):
    """The 2 x 3 Jacobian of outputs_value over (x, y, w) by central
    differences; w enters neither output."""
    dx = [(a - b) / (2 * h) for a, b in zip(outputs_value(px + h, py, links), outputs_value(px - h, py, links))]
    dy = [(a - b) / (2 * h) for a, b in zip(outputs_value(px, py + h, links), outputs_value(px, py - h, links))]
    return np.array([[dx[0], dy[0], 0.0], [dx[1], dy[1], 0.0]])


DERIVATIVES = {
    "gradient": lambda s, outs: s.gradient(outs[0]),
    "jacobian": lambda s, outs: s.jacobian(outs),
    "sparse_jacobian": lambda s, outs: s.sparse_jacobian(outs),
}


def derived(pad, call):
    """(nodes before the call, program): `call` on the outputs of a 600-link
    chain, in a scope padded with `pad` unrelated nodes traced after it. The
    padding's constants are none the derivatives use, so it changes the order
    of no two nodes of the derivatives."""
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    out = chain(s, x, y, 600)
    outs = [out, out.cos() * x]
    w = s.input("w")
    for k in range(pad):
        w = w * 1.5 + (k + 1000.25)
    nodes = s.n_nodes()
    return nodes, call(s, outs)


@pytest.mark.parametrize("kind", list(DERIVATIVES))
def test_derivatives_of_a_padded_scope_are_those_of_a_small_one(kind):
    small_nodes, small = derived(0, DERIVATIVES[kind])
    large_nodes, large = derived(3000, DERIVATIVES[kind])
    # The small scope's derivatives are built with the interpreter lock held,
    # the large one's without it.
    assert small_nodes < 2048 < large_nodes
    assert large.dump() == small.dump()
    for px, py in [(0.3, 0.9), (-1.1, 0.7)]:
        want = differences(px, py, 600)
        got = large.eval(px, py, 7.0)
        assert got == small.eval(px, py, 7.0)
        if kind == "gradient":
            assert np.allclose(got, want[0], rtol=1e-5, atol=1e-7)
        elif kind == "jacobian":
            assert np.allclose(got, want.ravel(), rtol=1e-5, atol=1e-7)
        else:
            # Every entry but the w column is nonzero.
            assert large.pattern == ([0, 0, 1, 1], [0, 1, 0, 1])
            assert np.allclose(got, want[:, :2].ravel(), rtol=1e-5, atol=1e-7)


@pytest.fixture(scope="module")
def long_sum():
    """A scope of two inputs and x * x + y * 0.5 + y * 1.5 + ... over 200,000
    terms, x at the bottom of the chain: its derivative in x walks the whole
    chain but is 2 * x, so closing it is next to nothing and a call is its
    derivative's work."""
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    v = x * x
    for k in range(200_000):
        v = v + y * (k + 0.5)
    return s, v


@pytest.mark.parametrize("call", [
    lambda s, v: s.gradient(v, wrt=[0]),
    lambda s, v: s.jacobian([v], wrt=[0]),
    lambda s, v: s.sparse_jacobian([v], wrt=[0]),
], ids=["gradient", "jacobian", "sparse_jacobian"])
def test_a_large_derivative_lets_other_threads_run(long_sum, call):
    s, v = long_sum
    # Closing the scope releases the GIL too, at the call's end: seen in the
    # call's middle half, the other thread ran while the derivative was built.
    inside, program = lets_others_run(lambda: call(s, v), margin=0.25)
    assert inside
    assert program.eval(0.75, -2.0) == [1.5]


@pytest.mark.parametrize("kind", list(DERIVATIVES))
def test_a_failed_derivative_of_a_large_scope_leaves_it_working(kind):
    """The derivative of trigamma is fatal; raised while the interpreter lock
    is released, it comes out as the same PanicException, and the scope goes
    on working."""
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    v = chain(s, x, y, 900)
    assert s.n_nodes() > 2048
    with pytest.raises(BaseException) as info:
        DERIVATIVES[kind](s, [v.trigamma(), v])
    assert is_panic(info.type)
    assert "the derivative of trigamma" in str(info.value)
    program = DERIVATIVES[kind](s, [v * y, v])
    want = differences(0.3, 0.9, 900)[0][:2]
    c = chain_value(0.3, 0.9, 900)
    first_row = [want[0] * 0.9, want[1] * 0.9 + c]
    assert np.allclose(program.eval(0.3, 0.9)[:2], first_row, rtol=1e-5, atol=1e-7)
