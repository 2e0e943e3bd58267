#!/usr/bin/env python3
"""Where a composed program's batch runs, cold, at the sizes around the switch.

The program sums 20 calls of a callee that is a 30-step chain of
v = (v * b + 0.25).sin(); a point is about 8 us of work on one thread. Each
call of eval_many (an (M, 2) array into a preallocated out) comes after 1 ms
of other Python work, as in a solver's loop, so the workers are asleep: a
batch the estimate keeps on the calling thread runs there alone, one it
spreads pays for waking the workers. The time of one call is the median over
many rounds, the sizes taking turns; ratios are against 220 points, measured
in the same rounds.

The same work written out without calls (600 sines inline) shows where an
ordinary program switches: both should switch at the same size.

Goal: no size of the composed program takes more than 1.2x the time of 220
points (a larger batch spread over the pool should not be beaten by a
smaller one left on one thread).

Per-op estimates against measured times are in bench_estimate.cpp (built
with -DKELTO_BUILD_BENCH=ON).

    PYTHONPATH=build/<dir> python3 bench/bench_estimate.py [--quick]
"""
import statistics
import sys
import time

import numpy as np

import _kelto
from bench_common import other_work

SIZES = [20, 40, 70, 100, 130, 155, 157, 190, 220]
BASELINE = 220
QUICK = "--quick" in sys.argv


def callee(steps=30):
    s = _kelto.Scope()
    v, b = s.input("v"), s.input("b")
    for _ in range(steps):
        v = (v * b + 0.25).sin()
    return s.compile([v])


def composed(body, calls=20):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    terms = [body.compose(x + 0.001 * i, y)[0] for i in range(calls)]
    program = s.compile([_kelto.reduce("sum", terms)])
    program.compile_native()
    return program


def written_out(steps=30, calls=20):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    terms = []
    for i in range(calls):
        v = x + 0.001 * i
        for _ in range(steps):
            v = (v * y + 0.25).sin()
        terms.append(v)
    program = s.compile([_kelto.reduce("sum", terms)])
    program.compile_native()
    return program


def main():
    programs = {"composed": composed(callee()), "inline": written_out()}
    rng = np.random.default_rng(11)
    data = {m: np.column_stack([rng.uniform(-1.0, 1.0, m), rng.uniform(0.5, 0.9, m)]) for m in SIZES}
    outs = {m: np.empty(m) for m in SIZES}
    for program in programs.values():
        for m in SIZES:  # warms the caches
            program.eval_many(data[m], out=outs[m])
    rounds = 31 if QUICK else 151
    times = {(k, m): [] for k in programs for m in SIZES}
    for _ in range(rounds):
        for m in SIZES:
            for k, program in programs.items():
                other_work()
                t0 = time.perf_counter()
                program.eval_many(data[m], out=outs[m])
                times[k, m].append(time.perf_counter() - t0)
    median = {key: statistics.median(t) for key, t in times.items()}
    base = median["composed", BASELINE]
    print(f"{'points':>7} {'cold us':>9} {'us/point':>9} {'/ 220 pts':>10} {'inline us':>10} {'composed/inline':>16}")
    failed = []
    for m in SIZES:
        t, t_inline = median["composed", m], median["inline", m]
        ratio = t / base
        mark = "" if ratio <= 1.2 else "  <-"
        if mark:
            failed.append(m)
        print(f"{m:>7} {t * 1e6:>9.1f} {t * 1e6 / m:>9.2f} {ratio:>10.2f} {t_inline * 1e6:>10.1f} {t / t_inline:>16.2f}{mark}")
    if failed:
        print("goals: failed: more than 1.2x the time of 220 points at " + ", ".join(map(str, failed)))
    else:
        print("goals: all met")


if __name__ == "__main__":
    main()
