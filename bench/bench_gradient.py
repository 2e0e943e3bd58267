#!/usr/bin/env python3
"""Reverse-mode gradient of the n-dimensional Rosenbrock function.

For n = 10, 100, 1000, 10000: the time to trace the function, to close it
into a program, to build and close its gradient (one reverse sweep plus the
tape compile), and the evaluation cost of the gradient against the function
itself, measured in the same run. Reverse mode should keep that ratio within a
small constant factor of 1 whatever n is. Evaluation is timed two ways: one
`eval` call per point into a preallocated buffer (Python call overhead
included), and `eval_many` over a batch (interpreter cost per point only).

The gradient is checked once against its closed form before timing.

usage: bench_gradient.py [--sizes 10,100,...] [--seconds S]
"""
import argparse
import time

import numpy as np

import _kelto
from bench_common import rosenbrock_terms, rosenbrock_gradient, timed, per_call  # noqa: E402


def run(n, seconds):
    rng = np.random.default_rng(n)
    point = rng.uniform(-1.5, 1.5, size=n)

    def trace():
        s = _kelto.Scope()
        x = [s.input() for _ in range(n)]
        return s, _kelto.reduce("sum", rosenbrock_terms(x))

    (scope, f), t_trace = timed(trace)
    function, t_compile = timed(lambda: scope.compile([f]))
    nodes_before = scope.n_nodes()
    gradient, t_gradient = timed(lambda: scope.gradient(f))
    derivative_nodes = scope.n_nodes() - nodes_before

    got = np.array(gradient.eval(point))
    want = rosenbrock_gradient(point)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())

    f_out = np.empty(1)
    g_out = np.empty(n)
    t_f = per_call(lambda: function.eval(point, out=f_out), seconds)
    t_g = per_call(lambda: gradient.eval(point, out=g_out), seconds)

    batch = max(4, 20000 // n)
    points = rng.uniform(-1.5, 1.5, size=(batch, n)).ravel()
    f_many = np.empty(batch)
    g_many = np.empty(batch * n)
    t_f_many = per_call(lambda: function.eval_many(points, f_many), seconds) / batch
    t_g_many = per_call(lambda: gradient.eval_many(points, g_many), seconds) / batch

    return {
        "n": n,
        "trace": t_trace,
        "compile": t_compile,
        "gradient": t_gradient,
        "f_ops": function.n_ops,
        "g_ops": gradient.n_ops,
        "f_nodes": nodes_before,
        "g_nodes": derivative_nodes,
        "f_eval": t_f,
        "g_eval": t_g,
        "f_many": t_f_many,
        "g_many": t_g_many,
    }


def us(t):
    return f"{t * 1e6:10.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10,100,1000,10000")
    parser.add_argument("--seconds", type=float, default=1.0, help="rough time budget per timed quantity")
    args = parser.parse_args()
    rows = [run(int(n), args.seconds) for n in args.sizes.split(",")]

    print("Rosenbrock, times in microseconds (interpreter)")
    print(f"{'n':>6} {'trace':>10} {'compile f':>10} {'gradient':>10} {'grad/comp':>9}"
          f" {'f ops':>7} {'g ops':>7} {'g ops/f':>7}")
    for r in rows:
        print(f"{r['n']:>6} {us(r['trace'])} {us(r['compile'])} {us(r['gradient'])}"
              f" {r['gradient'] / r['compile']:>9.2f} {r['f_ops']:>7} {r['g_ops']:>7}"
              f" {r['g_ops'] / r['f_ops']:>7.2f}")
    print()
    print(f"{'n':>6} {'eval f':>10} {'eval g':>10} {'ratio':>7} {'many f':>10} {'many g':>10} {'ratio':>7}"
          f" {'g ns/dim':>9}")
    for r in rows:
        print(f"{r['n']:>6} {us(r['f_eval'])} {us(r['g_eval'])} {r['g_eval'] / r['f_eval']:>7.2f}"
              f" {us(r['f_many'])} {us(r['g_many'])} {r['g_many'] / r['f_many']:>7.2f}"
              f" {r['g_many'] / r['n'] * 1e9:>9.1f}")


if __name__ == "__main__":
    main()
