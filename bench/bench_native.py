#!/usr/bin/env python3
"""Native code against its baselines, as ratios measured in one run:

1. Program.eval of a 10-op, 3-input program and of a 1-op program, native,
   against the same arithmetic as a plain Python function (goals: at most
   0.5x at 10 ops, at most 1.3x at 1 op); the interpreter is shown beside.
2. eval_many over 10**6 points on one worker (a child process with
   KELTO_NUM_THREADS=1 pinned to one processor), against numpy on the same
   processor: x + y against numpy's x + y (goal: at most 5x), ten
   multiply-adds against numpy's ten in-place passes (goal: at most 0.6x).
3. eval_many over 10**6 points of a 20-op expression (+ * / sin exp sqrt),
   native on all worker threads and on one, against the same expression in
   numpy with out= buffers (goal: at least 5x faster on all threads) and in a
   numba parallel loop (goal: at most 1x), and the scaling from one thread to
   all (goal: at least 7x on 8).
3. The gradient of Rosenbrock at n = 10**4 (Scope.gradient), native eval
   against the same gradient written in vectorised numpy (goal: at most 1x),
   and against the native function itself (goal: at most 4x).

Compile time per op over long chains is bench_native (C++).

    python bench/bench_native.py
"""
import os
import subprocess
import sys
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _kelto  # noqa: E402
from bench_common import rosenbrock_terms, rosenbrock_gradient  # noqa: E402


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def f10(x, y, z):
    t = x * y + z
    t = t * t - x
    t = t * 0.5 + y
    u = t * z - 1.0
    return [u * u + t]


def f1(x, y, z):
    return [x * y]


def call_ns(fn, args, number=400_000):
    """Nanoseconds per call of fn(*args), timed as a bare statement so that both
    sides pay the same harness cost."""
    t = timeit.repeat("fn(a, b, c)", globals={"fn": fn, "a": args[0], "b": args[1], "c": args[2]},
                      number=number, repeat=9)
    return min(t) / number * 1e9


def bench_eval():
    print("Program.eval per call against a Python function doing the same arithmetic")
    print(f"{'program':>8} {'tape ops':>8} {'python ns':>10} {'interp ns':>10} {'native ns':>10} {'native/python':>14} {'goal':>6}")
    for name, f, goal in (("10 ops", f10, 0.5), ("1 op", f1, 1.3)):
        s = _kelto.Scope()
        p = s.compile(f(s.input(), s.input(), s.input()))
        args = (0.75, 1.25, -0.5)
        assert p.eval(*args) == f(*args)
        t_py = call_ns(f, args)
        t_interp = call_ns(p.eval, args)
        p.compile_native()
        assert p.eval(*args) == f(*args)
        t_native = call_ns(p.eval, args)
        print(f"{name:>8} {p.n_ops:>8} {t_py:>10.1f} {t_interp:>10.1f} {t_native:>10.1f} {t_native / t_py:>14.2f} {goal:>6}")


def mixed(s):
    x, y = s.input(), s.input()
    t = x * y + x
    t = t.sin() / (y + 2.0)
    t = t * t + 1.0
    t = t.sqrt() * x
    t = (t - 0.25).exp() * y
    t = t / (x * x + 1.5)
    t = t * 0.75 + y
    t = (t * y).sin() - x
    return [t]


def mixed_numpy(x, y, out, tmp):
    np.multiply(x, y, out=out); np.add(out, x, out=out)
    np.sin(out, out=out); np.add(y, 2.0, out=tmp); np.divide(out, tmp, out=out)
    np.multiply(out, out, out=out); np.add(out, 1.0, out=out)
    np.sqrt(out, out=out); np.multiply(out, x, out=out)
    np.subtract(out, 0.25, out=out); np.exp(out, out=out); np.multiply(out, y, out=out)
    np.multiply(x, x, out=tmp); np.add(tmp, 1.5, out=tmp); np.divide(out, tmp, out=out)
    np.multiply(out, 0.75, out=out); np.add(out, y, out=out)
    np.multiply(out, y, out=out); np.sin(out, out=out); np.subtract(out, x, out=out)
    return out


def many_seconds():
    """Seconds of one native eval_many over 10**6 points of the mixed expression."""
    n = 10**6
    rng = np.random.default_rng(1)
    x, y = rng.uniform(0.1, 1.0, n), rng.uniform(0.1, 1.0, n)
    s = _kelto.Scope()
    p = s.compile(mixed(s))
    p.compile_native()
    inputs = np.column_stack((x, y)).ravel()
    out = np.empty(n)
    p.eval_many(inputs, out)
    want = mixed_numpy(x, y, np.empty(n), np.empty(n))
    np.testing.assert_allclose(out, want, rtol=1e-12, atol=1e-14)
    return best(lambda: p.eval_many(inputs, out), 1, 5), p.n_ops


def madd10(s):
    x, y = s.input(), s.input()
    t = x
    for _ in range(10):
        t = t * y + x
    return [t]


def madd10_numpy(x, y, out):
    np.copyto(out, x)
    for _ in range(10):
        np.multiply(out, y, out=out)
        np.add(out, x, out=out)
    return out


def one_worker_child():
    """Run pinned to one processor with one worker: prints the ratios of eval_many
    per point against numpy on the same processor."""
    n = 10**6
    rng = np.random.default_rng(2)
    x, y = rng.uniform(0.1, 1.0, n), rng.uniform(0.1, 1.0, n)
    inputs = np.column_stack((x, y)).ravel()
    out, ref = np.empty(n), np.empty(n)
    rows = []
    for name, build, numpy_fn, goal in (
        ("x + y", lambda s: [s.input() + s.input()], lambda: x + y, 5.0),
        ("10 multiply-adds", madd10, lambda: madd10_numpy(x, y, ref), 0.6),
    ):
        s = _kelto.Scope()
        p = s.compile(build(s))
        p.compile_native()
        p.eval_many(inputs, out)
        np.testing.assert_array_equal(out, numpy_fn())
        t_native = best(lambda: p.eval_many(inputs, out), 1, 11)
        t_numpy = best(numpy_fn, 1, 11)
        rows.append(f"{name:>18} {t_native / n * 1e9:10.2f} {t_numpy / n * 1e9:10.2f} {t_native / t_numpy:13.2f} {goal:>6}")
    print("\n".join(rows))


def bench_one_worker():
    env = dict(os.environ, KELTO_NUM_THREADS="1")
    child = subprocess.run([sys.executable, __file__, "--one-worker-child"], env=env, capture_output=True,
                           text=True, check=True)
    print()
    print("eval_many over 10**6 points, one worker pinned to one processor, against numpy on it")
    print(f"{'expression':>18} {'native ns':>10} {'numpy ns':>10} {'native/numpy':>13} {'goal':>6}")
    print(child.stdout.rstrip())


def numba_mixed():
    """The mixed expression as a numba parallel loop, or None without numba."""
    try:
        import numba
    except ImportError:
        return None
    import math

    @numba.njit(parallel=True, fastmath=False)
    def run(x, y, out):
        for i in numba.prange(x.shape[0]):
            a, b = x[i], y[i]
            t = a * b + a
            t = math.sin(t) / (b + 2.0)
            t = t * t + 1.0
            t = math.sqrt(t) * a
            t = math.exp(t - 0.25) * b
            t = t / (a * a + 1.5)
            t = t * 0.75 + b
            out[i] = math.sin(t * b) - a
        return out

    return run


def bench_many():
    n = 10**6
    rng = np.random.default_rng(1)
    x, y = rng.uniform(0.1, 1.0, n), rng.uniform(0.1, 1.0, n)
    out, tmp = np.empty(n), np.empty(n)
    t_numpy = best(lambda: mixed_numpy(x, y, out, tmp), 1, 5)
    t_all, n_ops = many_seconds()
    env = dict(os.environ, KELTO_NUM_THREADS="1")
    child = subprocess.run([sys.executable, __file__, "--many-child"], env=env, capture_output=True, text=True,
                           check=True)
    t_one = float(child.stdout.strip())
    print()
    print(f"eval_many over 10**6 points of a 20-op expression ({n_ops} tape ops), numpy with out= {t_numpy * 1e3:.1f} ms")
    print(f"  native, all threads: {t_all * 1e3:8.1f} ms   numpy/native {t_numpy / t_all:6.2f}x  (goal >= 5)")
    print(f"  native, one thread on one processor: {t_one * 1e3:8.1f} ms   numpy/native {t_numpy / t_one:6.2f}x")
    print(f"  scaling, one thread to {len(os.sched_getaffinity(0))} processors: {t_one / t_all:5.2f}x  (goal >= 7 on 8)")
    run = numba_mixed()
    if run is None:
        print("  numba parallel loop: numba is not installed")
        return
    run(x, y, out)
    np.testing.assert_allclose(out, mixed_numpy(x, y, np.empty(n), np.empty(n)), rtol=1e-12, atol=1e-14)
    t_numba = best(lambda: run(x, y, out), 1, 5)
    print(f"  numba parallel loop: {t_numba * 1e3:8.1f} ms   native/numba {t_all / t_numba:6.2f}x  (goal <= 1)")


def bench_gradient():
    n = 10**4
    point = np.random.default_rng(n).uniform(-1.5, 1.5, size=n)
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    f = _kelto.reduce("sum", rosenbrock_terms(xs))
    function = s.compile([f])
    gradient = s.gradient(f)
    function.compile_native()
    gradient.compile_native()
    g_out, f_out = np.empty(n), np.empty(1)
    gradient.eval(point, out=g_out)
    np.testing.assert_allclose(g_out, rosenbrock_gradient(point), rtol=1e-10, atol=1e-9)
    t_numpy = best(lambda: rosenbrock_gradient(point), 200)
    t_grad = best(lambda: gradient.eval(point, out=g_out), 200)
    t_func = best(lambda: function.eval(point, out=f_out), 200)
    print()
    print(f"Rosenbrock, n = {n}: gradient tape {gradient.n_ops} ops, function tape {function.n_ops} ops")
    print(f"  native gradient {t_grad * 1e6:8.1f} us   numpy gradient {t_numpy * 1e6:8.1f} us   "
          f"native/numpy {t_grad / t_numpy:5.2f}x  (goal <= 1)")
    print(f"  native function {t_func * 1e6:8.1f} us   gradient/function {t_grad / t_func:5.2f}x  (goal <= 4)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--many-child"]:
        # One worker on one processor: the calling thread takes part in a
        # parallel loop, so without the pin one worker would be two runners.
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print(many_seconds()[0])
        sys.exit(0)
    if sys.argv[1:] == ["--one-worker-child"]:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        one_worker_child()
        sys.exit(0)
    bench_eval()
    bench_one_worker()
    bench_many()
    bench_gradient()
