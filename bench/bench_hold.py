#!/usr/bin/env python3
"""How long a call into the module keeps the GIL from another Python thread.

A ticking thread sleeps 1 ms in a loop and records its longest gap, the time
between two successive wake-ups, while this thread works. A thread that holds
the GIL in C code hands it to no one: the ticker, which asks for the GIL back
1 ms after it got it, waits out the switch interval and then the call under
way. Calls that each hold the GIL for D ms longer than the switch interval
leave a gap of about D ms (the ticker gets the GIL only between calls), so a
row's excess over the baseline is about D - 5 ms there.

hold: this thread loops for 0.1 s per row and round. The baseline is a
plain Python loop (bench_common.other_work): the interpreter's own switching
leaves the ticker a gap of about one switch interval (5 ms). Then eval_many into out, interpreted and after compile_native, at M points
around the sizes where the estimate of a call's work crosses the GIL rule,
on points that cost far more than the estimate says:
  - fmod: the program x.mod(y) on x ~ 1e300, y ~ 1e-300, about 0.4 us an op
    (7 us where the processor has no FMA and the C library's fmod reduces a
    bit at a time) against an estimate of about 11 ns;
  - subnormal: x * y * y * y * y with x ~ 1e-310 and y in [0.5, 1), every
    product subnormal, tens of times the estimate.
The rows take turns over 9 rounds (5 with --quick), the baseline before each
group of sizes; each row gives its smallest longest gap over the rounds (the
machine's own hiccups come and go, a hold of the GIL comes back in every
0.1 s), its excess over the baseline's (its smallest too), and the best time
of one call. Goal: no row's longest gap is more than 3 ms above the
baseline's.

derivatives: one call each, the scopes built beforehand: compile and
gradient of the chained sum x0^2 + x1^2 + ... of 200,000 inputs;
sparse_jacobian of the gradient of x0 + sum sin(x_i x_{i-1}) of 30,000
inputs, composed into another scope (a tridiagonal Hessian); jacobian of the
gradient of the trigonometric sum of squares
    sum_i (n - sum_j cos x_j + (i + 1)(1 - cos x_i) - sin x_i)^2
of 1,000 inputs, composed into another scope (a dense Hessian: about 10 s
and 3 GB to close here). --quick takes 50,000, 10,000 and 300 inputs. Each
row gives the longest gap and the time of the call. Goal: no gap over 50 ms.

release: the gradient program of the chained sum of 500,000 inputs (about
1.5 million nodes; --quick takes 100,000) released by its last reference,
once with its scope alive and once after the scope was released, and for
reference the scope itself released, in 3 rounds. Each row gives the
ticker's longest gap over the rounds and the longest release. Goal: no gap
over 6 ms, the switch interval and a tick.

Every result is checked against numpy before its figures are printed.

    python bench/bench_hold.py [--quick] [hold|derivatives|release]
"""
import bisect
import sys
import threading
import time

import numpy as np

import _kelto
from bench_common import other_work

QUICK = "--quick" in sys.argv
SECONDS = 0.1
ROUNDS = 5 if QUICK else 9
POINTS = [100, 300, 1000, 1538, 1540, 3000, 10000]
HOLD_GOAL = 3e-3
DERIVATIVE_GOAL = 50e-3
RELEASE_GOAL = 6e-3


class Ticker:
    """A thread that sleeps 1 ms in a loop and keeps the times it woke up."""

    def __init__(self):
        self.ticks = [time.perf_counter()]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            time.sleep(1e-3)
            self.ticks.append(time.perf_counter())

    def longest_gap(self, work):
        """(work's result, the ticker's longest gap while it ran, its time)."""
        time.sleep(5e-3)
        t0 = time.perf_counter()
        result = work()
        t1 = time.perf_counter()
        # The gap that spans the end is the work's too: wait for the wake-up
        # after it.
        while self.ticks[-1] <= t1:
            time.sleep(1e-3)
        ticks = self.ticks[:]
        # From the last wake-up before the work to the first one after it.
        window = ticks[max(bisect.bisect_right(ticks, t0) - 1, 0):bisect.bisect_right(ticks, t1) + 1]
        return result, max(b - a for a, b in zip(window, window[1:])), t1 - t0

    def close(self):
        self._stop.set()
        self._thread.join()


def repeated(call, seconds):
    """Calls `call` until `seconds` have passed; the time of one call."""
    def work():
        t0 = time.perf_counter()
        n = 0
        while time.perf_counter() - t0 < seconds:
            call()
            n += 1
        return (time.perf_counter() - t0) / n
    return work


# ---- hold ----

def fmod_case(m, rng):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([x.mod(y)])
    a = np.column_stack([1e300 * (1 + rng.rand(m)), 1e-300 * (1 + rng.rand(m))])
    return program, a, np.fmod(a[:, 0], a[:, 1])


def subnormal_case(m, rng):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    program = s.compile([x * y * y * y * y])
    a = np.column_stack([1e-310 * (1 + rng.rand(m)), 0.5 + 0.5 * rng.rand(m)])
    x, y = a[:, 0], a[:, 1]
    return program, a, x * y * y * y * y


def bench_hold(ticker):
    print(f"hold: the ticker's longest gap while this thread works for {SECONDS:.2f} s, "
          f"the smallest of {ROUNDS} rounds")
    rows = []
    for name, case in (("fmod", fmod_case), ("subnormal", subnormal_case)):
        for backend in ("interpreted", "native"):
            for m in POINTS:
                program, a, want = case(m, np.random.RandomState(1))
                if backend == "native":
                    program.compile_native()
                out = np.empty(m)
                program.eval_many(a, out=out)
                if out.tobytes() != want.tobytes():
                    raise SystemExit(f"{name} {backend} {m} points: eval_many differs from numpy")
                rows.append(((name, backend, m), lambda p=program, a=a, o=out: p.eval_many(a, out=o)))
    # The rows take turns, the baseline before every group of sizes in every
    # round, so that a slow spell of the machine falls on all of them; a
    # row's figure is its smallest longest gap, which a hold of the GIL
    # raises in every round.
    baseline = float("inf")
    gaps = [float("inf")] * len(rows)
    calls = [float("inf")] * len(rows)
    for _ in range(ROUNDS):
        for i, (_, call) in enumerate(rows):
            if i % len(POINTS) == 0:
                _, gap, _ = ticker.longest_gap(lambda: other_work(SECONDS))
                baseline = min(baseline, gap)
            per_call, gap, _ = ticker.longest_gap(repeated(call, SECONDS))
            gaps[i] = min(gaps[i], gap)
            calls[i] = min(calls[i], per_call)
    print(f"{'work':>10} {'backend':>12} {'points':>7} | {'gap ms':>7} {'excess ms':>9} | {'call ms':>8}")
    print(f"{'python':>10} {'loop':>12} {'':>7} | {baseline * 1e3:7.2f} {'':>9} | {'':>8}")
    misses = []
    for ((name, backend, m), _), gap, call in zip(rows, gaps, calls):
        excess = gap - baseline
        print(f"{name:>10} {backend:>12} {m:>7} | {gap * 1e3:7.2f} {excess * 1e3:9.2f} | {call * 1e3:8.3f}")
        if excess > HOLD_GOAL:
            misses.append(f"{name} {backend} {m} points held {excess * 1e3:.1f} ms over the baseline")
    return misses


# ---- derivatives ----

def chained_sum(n):
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    v = xs[0] * xs[0]
    for x in xs[1:]:
        v = v + x * x
    return s, v


def composed(gradient, n):
    """A scope of n inputs and the outputs of `gradient` composed over them."""
    s = _kelto.Scope()
    ys = [s.input() for _ in range(n)]
    return s, gradient.compose(*ys)


def tridiagonal(n):
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    v = xs[0]
    for a, b in zip(xs, xs[1:]):
        v = v + (b * a).sin()
    return composed(s.gradient(v), n)


def tridiagonal_hessian(v, rows, cols):
    """The entries (rows[k], cols[k]) of the Hessian of
    x0 + sum sin(x_i x_{i-1}), written out."""
    a, b = v[:-1], v[1:]
    p = a * b
    s, c = np.sin(p), np.cos(p)
    diagonal = np.zeros(len(v))
    diagonal[:-1] -= s * b * b
    diagonal[1:] -= s * a * a
    # The entry beside the diagonal in row and column min(i, j); a zero past
    # the end keeps the index of the last diagonal entry in range.
    beside = np.append(c - s * p, 0.0)
    rows, cols = np.asarray(rows), np.asarray(cols)
    return np.where(rows == cols, diagonal[rows], beside[np.minimum(rows, cols)])


def trigonometric(n):
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    c = _kelto.reduce("sum", [x.cos() for x in xs])
    residuals = [float(n) - c + float(i + 1) * (1.0 - x.cos()) - x.sin() for i, x in enumerate(xs)]
    f = _kelto.reduce("sum", [r * r for r in residuals])
    return composed(s.gradient(f), n)


def trigonometric_hessian(v):
    """The Hessian of the trigonometric sum of squares, written out."""
    n = len(v)
    k = np.arange(1, n + 1)
    r = n - np.cos(v).sum() + k * (1 - np.cos(v)) - np.sin(v)
    # dr_i/dx_j = sin x_j + [i == j] (k_i sin x_i - cos x_i)
    jac = np.tile(np.sin(v), (n, 1)) + np.diag(k * np.sin(v) - np.cos(v))
    # d2r_i/dx_j^2 = cos x_j + [i == j] (k_i cos x_i + sin x_i), zero off the diagonal
    second = r.sum() * np.diag(np.cos(v)) + np.diag(r * (k * np.cos(v) + np.sin(v)))
    return 2 * (jac.T @ jac + second)


def bench_derivatives(ticker):
    sizes = (50_000, 10_000, 300) if QUICK else (200_000, 30_000, 1000)
    print("derivatives: the ticker's longest gap during one call")
    print(f"{'call':>16} {'inputs':>8} | {'gap ms':>8} | {'call s':>7}")
    rng = np.random.default_rng(7)
    misses = []

    def report(label, n, gap, seconds):
        print(f"{label:>16} {n:>8} | {gap * 1e3:8.2f} | {seconds:7.3f}")
        if gap > DERIVATIVE_GOAL:
            misses.append(f"{label} of {n} inputs held {gap * 1e3:.0f} ms")

    n = sizes[0]
    s, v = chained_sum(n)
    point = rng.uniform(-1.0, 1.0, n)
    program, gap, seconds = ticker.longest_gap(lambda: s.compile([v]))
    if not np.isclose(program.eval(point)[0], np.sum(point * point), rtol=1e-12):
        raise SystemExit("compile: the chained sum differs from numpy")
    report("compile", n, gap, seconds)
    program, gap, seconds = ticker.longest_gap(lambda: s.gradient(v))
    if not np.array_equal(program.eval(point), 2 * point):
        raise SystemExit("gradient: differs from 2 x")
    report("gradient", n, gap, seconds)
    del s, v, program

    n = sizes[1]
    s, outs = tridiagonal(n)
    program, gap, seconds = ticker.longest_gap(lambda: s.sparse_jacobian(outs))
    point = rng.uniform(-1.0, 1.0, n)
    rows, cols = program.pattern
    if len(rows) != 3 * n - 2 or not np.allclose(program.eval(point), tridiagonal_hessian(point, rows, cols),
                                                 rtol=1e-12, atol=1e-12):
        raise SystemExit("sparse_jacobian: the Hessian differs from numpy")
    report("sparse_jacobian", n, gap, seconds)
    del s, outs, program

    n = sizes[2]
    s, outs = trigonometric(n)
    program, gap, seconds = ticker.longest_gap(lambda: s.jacobian(outs))
    point = rng.uniform(-1.0, 1.0, n)
    got = np.array(program.eval(point)).reshape(n, n)
    want = trigonometric_hessian(point)
    if np.abs(got - want).max() > 1e-12 * np.abs(want).max():
        raise SystemExit("jacobian: the Hessian differs from numpy")
    report("jacobian", n, gap, seconds)
    return misses


# ---- release ----

def bench_release(ticker):
    n = 100_000 if QUICK else 500_000
    print("release: the ticker's longest gap while one object is released, over 3 rounds")
    print(f"{'released':>22} {'inputs':>8} | {'gap ms':>8} | {'release ms':>10}")
    point = np.random.default_rng(8).uniform(-1.0, 1.0, n)
    rows = {"program, scope alive": [], "program, scope gone": [], "scope": []}
    for _ in range(3):
        for row in rows:
            s, v = chained_sum(n)
            program = s.gradient(v)
            if not np.array_equal(program.eval(point), 2 * point):
                raise SystemExit("gradient: differs from 2 x")
            del v
            # `doomed` holds the last reference to what is released; `kept`
            # outlives the release.
            if row == "scope":
                doomed, kept = [s], program
            elif row == "program, scope alive":
                doomed, kept = [program], s
            else:
                doomed, kept = [program], None
            del s, program
            _, gap, seconds = ticker.longest_gap(doomed.clear)
            del kept
            rows[row].append((gap, seconds))
    misses = []
    for row, results in rows.items():
        gap = max(g for g, _ in results)
        seconds = max(t for _, t in results)
        print(f"{row:>22} {n:>8} | {gap * 1e3:8.2f} | {seconds * 1e3:10.2f}")
        if gap > RELEASE_GOAL:
            misses.append(f"releasing the {row} of {n} inputs held {gap * 1e3:.1f} ms")
    return misses


if __name__ == "__main__":
    which = [a for a in sys.argv[1:] if not a.startswith("--")]
    ticker = Ticker()
    misses = []
    if not which or "hold" in which:
        misses += bench_hold(ticker)
    if not which or "derivatives" in which:
        if not which:
            print()
        misses += bench_derivatives(ticker)
    if not which or "release" in which:
        if not which:
            print()
        misses += bench_release(ticker)
    ticker.close()
    print("goals: " + ("all met" if not misses else "missed: " + "; ".join(misses)))
