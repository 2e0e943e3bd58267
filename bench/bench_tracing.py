"""Tracing speed: nanoseconds per Python operator while an expression of
10**5 operations is traced, against building the same expression with SymPy
in the same run (goal: at least 10x faster), and the graph size after
interning.

    python bench/bench_tracing.py [operations]
"""
import sys
import time

import sympy

import _kelto

OPS_PER_BLOCK = 6  # x * y, * c, + x, sin, ** 2, - y


def build(x, y, blocks, sin, total):
    """Many shallow terms summed at the end: SymPy re-derives properties of an
    expression by walking it, so one deep chain would cost it time quadratic
    in the depth, and this compares per-operation costs instead. x * y recurs
    in every term, so interning keeps one node for it."""
    terms = []
    for i in range(blocks):
        c = 1.0 + i * 1e-3
        terms.append(sin(x * y * c + x) ** 2 - y)
    return total(terms)


def time_best(fn, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    n_ops = int(sys.argv[1]) if len(sys.argv) > 1 else 10**5
    blocks = n_ops // OPS_PER_BLOCK
    n_ops = blocks * OPS_PER_BLOCK + 1  # and the final sum

    def kelto_trace():
        s = _kelto.Scope()
        x, y = s.input("x"), s.input("y")
        build(x, y, blocks, lambda t: t.sin(), lambda ts: _kelto.reduce("sum", ts))
        return s

    def sympy_trace():
        x, y = sympy.symbols("x y")
        return build(x, y, blocks, sympy.sin, lambda ts: sympy.Add(*ts))

    t_kelto, scope = time_best(kelto_trace, 5)
    t_sympy, _ = time_best(sympy_trace, 2)
    ns_kelto = t_kelto / n_ops * 1e9
    ns_sympy = t_sympy / n_ops * 1e9
    print(f"operations traced: {n_ops}")
    print(f"kelto : {ns_kelto:9.1f} ns/op ({t_kelto * 1e3:.1f} ms)")
    print(f"sympy : {ns_sympy:9.1f} ns/op ({t_sympy * 1e3:.1f} ms)")
    print(f"ratio sympy/kelto: {t_sympy / t_kelto:.1f}x (goal >= 10x)")
    print(f"graph after interning: {scope.n_nodes()} nodes for {n_ops} operations")


if __name__ == "__main__":
    main()
