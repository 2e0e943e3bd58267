#!/usr/bin/env python3
"""The gradient of a max or min over many terms, against the reduction itself.

A max or min's derivative follows the element a left-to-right scan keeps: one
running extreme and one comparison per element, and per element a share in
the reverse sweep. This prints, for `reduce("max" / "min", ...)` of n terms
(x_i * x_i, so that the terms are nodes of their own), the ops of the
function and of its gradient, the time to build the gradient, and the time of
one evaluation of each, interpreted and native, with the gradient's time as a
ratio to the function's. Points hold a NaN in every tenth input, which the
reduction skips.

usage: bench_extreme_gradient.py [--sizes 100,1000] [--seconds S]
"""
import argparse

import numpy as np

import _kelto
from bench_common import per_call, timed


def run(op, n, seconds):
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    f = _kelto.reduce(op, [x * x for x in xs])
    function = s.compile([f])
    gradient, t_build = timed(lambda: s.gradient(f))
    point = np.random.default_rng(n).uniform(-2.0, 2.0, n)
    point[::10] = np.nan
    row = {"op": op, "n": n, "f_ops": function.n_ops, "g_ops": gradient.n_ops, "build": t_build}
    f_out, g_out = np.empty(1), np.empty(n)
    for backend in ("interpreted", "native"):
        if backend == "native":
            function.compile_native()
            gradient.compile_native()
        row[backend, "f"] = per_call(lambda: function.eval(point, out=f_out), seconds)
        row[backend, "g"] = per_call(lambda: gradient.eval(point, out=g_out), seconds)
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100,1000")
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    print(f"{'op':<5}{'n':>6}{'f ops':>7}{'g ops':>7}{'build ms':>10}"
          f"{'interp f us':>13}{'g us':>8}{'g/f':>6}{'native f us':>13}{'g us':>8}{'g/f':>6}")
    for n in (int(v) for v in args.sizes.split(",")):
        for op in ("max", "min"):
            r = run(op, n, args.seconds)
            cells = []
            for backend in ("interpreted", "native"):
                f, g = r[backend, "f"], r[backend, "g"]
                cells.append(f"{f * 1e6:>13.1f}{g * 1e6:>8.1f}{g / f:>6.2f}")
            print(f"{op:<5}{n:>6}{r['f_ops']:>7}{r['g_ops']:>7}{r['build'] * 1e3:>10.2f}" + "".join(cells))


if __name__ == "__main__":
    main()
