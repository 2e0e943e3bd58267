"""Tracing and compiling at scale, from Python.

- chain: v = sin(v) * y + z repeated; compile cost per node at 10^4, 10^5
  and 10^6 nodes, each size as a ratio of the 10^4 figure (goal: 10^6 at most
  1.3x), and trace plus compile of the 10^4 chain;
- matmul: trace plus compile of a traced 512 x 512 product (goal: at most 3 s,
  under 10 ns per operand), beside the time to evaluate it once;
- solve: trace plus compile of a traced n x n system at n = 250, 500 and 1000
  (goal: at most 4.5x per doubling, n = 1000 under 1 s), each the best of
  five runs.

    python bench/bench_scale.py [--quick]

Each chain size takes the best of enough runs to compile 3 x 10^6 nodes in
all (at least 8). --quick runs a quarter of each size, for a smoke test.
"""
import sys
import time

import numpy as np

import _kelto


def seconds(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def chain(n_nodes):
    """A scope with a chain of about n_nodes nodes (three per link)."""
    s = _kelto.Scope()
    x, y, z = s.input("x"), s.input("y"), s.input("z")
    v = x
    for _ in range(n_nodes // 3):
        v = v.sin() * y + z
    return s, v


def bench_chain(sizes):
    print("chain v = sin(v) * y + z")
    print(f"{'nodes':>10} {'compile ns/node':>16} {'ratio':>8}")
    base = None
    for n in sizes:
        s, v = chain(n)
        nodes = s.n_nodes()
        reps = max(8, 3 * 10**6 // n)
        best = min(seconds(lambda: s.compile([v]))[0] for _ in range(reps))
        per_node = best / nodes * 1e9
        base = base or per_node
        print(f"{nodes:>10} {per_node:>16.1f} {per_node / base:>8.2f}")
        del s, v
    n = sizes[0]

    def trace_and_compile():
        s, v = chain(n)
        return s.compile([v])

    t = min(seconds(trace_and_compile)[0] for _ in range(5))
    print(f"trace + compile of the {n}-node chain: {t * 1e3:.2f} ms")


def bench_matmul(n):
    s = _kelto.Scope()
    a = [s.input() for _ in range(n * n)]
    b = [s.input() for _ in range(n * n)]
    t_trace, c = seconds(lambda: _kelto.matmul(a, b, n))
    t_compile, p = seconds(lambda: s.compile(c))
    operands = 2 * n * n * n
    rng = np.random.default_rng(1)
    av, bv = rng.standard_normal(n * n), rng.standard_normal(n * n)
    t_eval, out = seconds(lambda: p.eval(av, bv))
    expected = (av.reshape(n, n) @ bv.reshape(n, n)).ravel()
    assert np.allclose(out, expected)
    total = t_trace + t_compile
    print(f"matmul {n} x {n}: trace {t_trace:.3f} s, compile {t_compile:.3f} s, "
          f"together {total:.3f} s = {total / operands * 1e9:.2f} ns per operand; "
          f"one evaluation {t_eval * 1e3:.1f} ms")


def bench_solve(sizes):
    print("solve n x n")
    print(f"{'n':>6} {'trace s':>9} {'compile s':>10} {'together':>9} {'growth':>7}")
    last = None
    for n in sizes:
        # The best of five fresh traces: one run of the smaller sizes lasts
        # some milliseconds, within the noise of a busy machine.
        best = None
        for _ in range(5):
            s = _kelto.Scope()
            a = [s.input() for _ in range(n * n)]
            b = [s.input() for _ in range(n)]
            t_trace, x = seconds(lambda: _kelto.solve(a, b))
            t_compile, p = seconds(lambda: s.compile(x))
            if best is None or t_trace + t_compile < best[0] + best[1]:
                best = (t_trace, t_compile, p)
        t_trace, t_compile, p = best
        total = t_trace + t_compile
        growth = f"{total / last:.2f}" if last else "-"
        last = total
        print(f"{n:>6} {t_trace:>9.3f} {t_compile:>10.3f} {total:>9.3f} {growth:>7}")
        rng = np.random.default_rng(2)
        m = rng.standard_normal((n, n)) + n * np.eye(n)
        r = rng.standard_normal(n)
        assert np.allclose(p.eval(m, r), np.linalg.solve(m, r))
        del s, a, b, x, p


def main():
    quick = "--quick" in sys.argv[1:]
    q = 4 if quick else 1
    bench_chain([10**4 // q, 10**5 // q, 10**6 // q])
    bench_matmul(512 // q)
    bench_solve([250 // q, 500 // q, 1000 // q])


if __name__ == "__main__":
    main()
