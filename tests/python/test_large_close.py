"""Closing a scope of thousands of nodes: the tape and the symbolic form are
built at once on two threads, without the interpreter lock. The program must
be the one a small scope gives: the same tape, the same values, the same
composition."""
import math
import threading

import numpy as np

import _kelto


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
