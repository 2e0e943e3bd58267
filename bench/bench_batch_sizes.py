#!/usr/bin/env python3
"""Native eval_many at every batch size, against the interpreter and numpy.

One expression of three inputs,
    sqrt(x*x + y*y + 1) * sin(x*y + z) + exp(-z*z/2) / (1 + x*x) - y*z/4 + sin(z)*x,
evaluated on an (M, 3) array into a preallocated out, for M from 1 to 2**20,
in two patterns:

- back to back: many calls in a loop (the best of several runs);
- cold: as in a solver's loop, each call after 1 ms of other Python work (the
  median of the single calls).

numpy computes the same expression on the array's columns. Goals: native at
most the interpreter's time at every M in both patterns; back to back, at most
numpy's time from 2 points on, at most 0.7x at 1024 points, 0.65x at 2048,
0.55x at 3000, 0.45x at 4096, 0.5x at 65536 and 0.25x at 2**20; cold, at most
numpy's time from 16384 points on.

Then 10**7 points natively on one processor (a child process pinned to it)
against all processors (goal: at least 0.7x their count, 5.6x on 8), and the
CPU time an idle process uses over the second that starts 10 ms after its last
call (goal: under 10 ms). The last line is the verdict over every goal above.

    python bench/bench_batch_sizes.py [--quick]

--quick times fewer calls, for a smoke test.
"""
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _kelto  # noqa: E402
from bench_common import other_work  # noqa: E402

SIZES = [1, 2, 4, 8, 16, 64, 256, 1024, 2048, 3000, 4096, 16384, 65536, 2**20]
# Back to back, batches too short to release the GIL spread over workers that
# are awake: native at most this fraction of numpy's time.
MEDIUM_GOALS = {1024: 0.7, 2048: 0.65, 3000: 0.55, 4096: 0.45}
QUICK = "--quick" in sys.argv


class Goals:
    """The goals checked so far and the ones missed, for one verdict at the end."""

    def __init__(self):
        self.checked = 0
        self.missed = []

    def check(self, met, miss):
        self.checked += 1
        if not met:
            self.missed.append(miss)

    def verdict(self):
        if not self.missed:
            return f"goals: all {self.checked} met"
        return f"goals: {len(self.missed)} of {self.checked} missed: " + "; ".join(self.missed)


def expression(x, y, z):
    return (x * x + y * y + 1.0).sqrt() * (x * y + z).sin() + (-0.5 * z * z).exp() / (1.0 + x * x) \
        - y * z * 0.25 + z.sin() * x


def numpy_expression(data):
    x, y, z = data[:, 0], data[:, 1], data[:, 2]
    return np.sqrt(x * x + y * y + 1.0) * np.sin(x * y + z) + np.exp(-0.5 * z * z) / (1.0 + x * x) \
        - y * z * 0.25 + np.sin(z) * x


def programs():
    s = _kelto.Scope()
    f = expression(s.input("x"), s.input("y"), s.input("z"))
    interpreted, native = s.compile([f]), s.compile([f])
    native.compile_native()
    return interpreted, native


def back_to_back(calls, m):
    """Seconds per call of each of `calls`, the best of several runs of at
    least ten calls (two at 2**20 points) after two untimed ones; the kinds
    take turns, so that a slow spell of the machine falls on all of them."""
    number = max(10 if m <= 65536 else 2, int(5_000 // max(1, m)))
    best = {k: float("inf") for k in calls}
    for _ in range(3 if QUICK else 7):
        for k, call in calls.items():
            call()
            call()
            t0 = time.perf_counter()
            for _ in range(number):
                call()
            best[k] = min(best[k], (time.perf_counter() - t0) / number)
    return best


def cold(calls, m):
    """Seconds of one call of each of `calls` made after 1 ms of other work,
    the median of many, the kinds taking turns."""
    rounds = 21 if QUICK else max(51, min(301, int(2_000_000 // max(1, m))))
    times = {k: [] for k in calls}
    for _ in range(rounds):
        for k, call in calls.items():
            other_work()
            t0 = time.perf_counter()
            call()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(t) for k, t in times.items()}


def bench_sizes(goals):
    interpreted, native = programs()
    rng = np.random.default_rng(37)
    rows = []
    for m in SIZES:
        data = rng.uniform(-2.0, 2.0, size=(m, 3))
        out_i, out_n = np.empty(m), np.empty(m)
        interpreted.eval_many(data, out=out_i)
        native.eval_many(data, out=out_n)
        # The same bits from both backends, and numpy's numbers.
        assert out_i.tobytes() == out_n.tobytes(), m
        np.testing.assert_allclose(out_n, numpy_expression(data), rtol=1e-13, atol=1e-13)
        calls = {
            "interpreted": lambda: interpreted.eval_many(data, out=out_i),
            "native": lambda: native.eval_many(data, out=out_n),
            "numpy": lambda: numpy_expression(data),
        }
        warm = back_to_back(calls, m)
        chilled = cold(calls, m) if m <= 65536 else None
        rows.append((m, warm, chilled))
        print(".", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)

    print("eval_many(data, out=out) of the 3-input expression, µs per call")
    head = f"{'M':>8} | {'interp':>9} {'native':>9} {'numpy':>9} {'n/i':>6} {'n/np':>6} |" \
           f" {'interp':>9} {'native':>9} {'numpy':>9} {'n/i':>6} {'n/np':>6}"
    print(f"{'':>8} | {'back to back':^45} | {'cold (after 1 ms of Python work)':^45}")
    print(head)

    def cells(t):
        if t is None:
            return f"{'':>9} {'':>9} {'':>9} {'':>6} {'':>6}"
        i, n, p = t["interpreted"], t["native"], t["numpy"]
        return f"{i * 1e6:9.2f} {n * 1e6:9.2f} {p * 1e6:9.2f} {n / i:6.2f} {n / p:6.2f}"

    for m, warm, chilled in rows:
        print(f"{m:>8} | {cells(warm)} | {cells(chilled)}")
    print("n/i = native / interpreted, n/np = native / numpy")

    for m, warm, chilled in rows:
        for name, t in (("back to back", warm), ("cold", chilled)):
            if t is not None:
                goals.check(t["native"] <= t["interpreted"],
                            f"{name} M={m}: native {t['native'] / t['interpreted']:.2f}x the interpreter")
        if m >= 2:
            goals.check(warm["native"] <= warm["numpy"],
                        f"back to back M={m}: native {warm['native'] / warm['numpy']:.2f}x numpy")
        if chilled is not None and m >= 16384:
            goals.check(chilled["native"] <= chilled["numpy"],
                        f"cold M={m}: native {chilled['native'] / chilled['numpy']:.2f}x numpy")
        for at, goal in list(MEDIUM_GOALS.items()) + [(65536, 0.5), (2**20, 0.25)]:
            if m == at:
                goals.check(warm["native"] <= goal * warm["numpy"],
                            f"back to back M={m}: native {warm['native'] / warm['numpy']:.2f}x numpy (goal {goal})")


def large_seconds():
    """Seconds of one native eval_many over 10**7 points, the best of three."""
    _, native = programs()
    n = 10**6 if QUICK else 10**7
    data = np.random.default_rng(7).uniform(-2.0, 2.0, size=(n, 3))
    out = np.empty(n)
    native.eval_many(data, out=out)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        native.eval_many(data, out=out)
        best = min(best, time.perf_counter() - t0)
    return best


def bench_scaling(goals):
    t_all = large_seconds()
    child = subprocess.run([sys.executable, __file__, "--pinned-child"] + (["--quick"] if QUICK else []),
                           capture_output=True, text=True, check=True)
    t_one = float(child.stdout.strip())
    processors = len(os.sched_getaffinity(0))
    points = "10**6" if QUICK else "10**7"
    goal = 0.7 * processors  # 5.6 on 8
    scaling = t_one / t_all
    print()
    print(f"{points} points natively: one pinned processor {t_one * 1e3:.1f} ms, {processors} processors "
          f"{t_all * 1e3:.1f} ms, scaling {scaling:.2f}x (goal >= {goal:.1f} on {processors})")
    goals.check(scaling >= goal, f"scaling {scaling:.2f}x on {processors} (goal {goal:.1f})")


def bench_idle(goals):
    _, native = programs()
    data = np.random.default_rng(8).uniform(-2.0, 2.0, size=(65536, 3))
    out = np.empty(65536)
    for _ in range(200):
        native.eval_many(data, out=out)
    time.sleep(0.01)
    c0, t0 = time.process_time(), time.perf_counter()
    time.sleep(1.0)
    c1, t1 = time.process_time(), time.perf_counter()
    busy_ms = (c1 - c0) * 1e3
    print(f"idle after a burst of 65536-point calls: {busy_ms:.2f} ms of CPU over {t1 - t0:.2f} s, "
          f"from 10 ms after the last call (goal < 10 ms)")
    goals.check(busy_ms < 10.0, f"idle {busy_ms:.2f} ms of CPU (goal < 10 ms)")


if __name__ == "__main__":
    if "--pinned-child" in sys.argv:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print(large_seconds())
        sys.exit(0)
    goals = Goals()
    bench_sizes(goals)
    bench_scaling(goals)
    bench_idle(goals)
    print()
    print(goals.verdict())
