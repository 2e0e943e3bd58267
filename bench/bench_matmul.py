#!/usr/bin/env python3
"""The traced n x n product (n = 512) from Python, as ratios in one run:

1. Program.eval of the compiled product, native and interpreted, against
   numpy's a @ b on one OpenBLAS thread with OpenBLAS's Haswell kernel, the
   four-lane AVX2 kernel that kelto's four-lane AVX kernel compares with
   (goals: native no slower than the interpreter and at least 0.5x OpenBLAS,
   in every round). All three read one float64 input array and write into a
   preallocated output, so every side pays the same conversions; each round
   times the three one after another, the median of 11 calls each, kelto's
   two in turn first. numpy with
   OpenBLAS's own choice of kernel for this processor is timed in a child
   process and shown beside.
2. Trace plus compile (matmul and Scope.compile), each run in a fresh child
   process: seconds (goal: at most 3 s in every run) and the peak resident set
   after tracing and after compiling (goal: below 3.6 GB).

    python bench/bench_matmul.py [--quick] [--rounds R] [--runs K]

--quick uses n = 128 for a smoke test.
"""
import argparse
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
if "--numpy-child" not in sys.argv:
    os.environ.setdefault("OPENBLAS_CORETYPE", "Haswell")

import numpy as np  # noqa: E402

import _kelto  # noqa: E402


def peak_mb():
    """Peak resident set of this process so far, in MB. VmHWM belongs to the
    address space, which exec makes new; getrusage's maxrss would carry the
    parent's peak over into the child."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def current_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def trace(n):
    s = _kelto.Scope()
    a = [s.input() for _ in range(n * n)]
    b = [s.input() for _ in range(n * n)]
    return s, a, b


def trace_compile_child(n):
    """One trace and compile in this (fresh) process; prints a JSON record."""
    s, a, b = trace(n)
    base = current_mb()
    t0 = time.perf_counter()
    c = _kelto.matmul(a, b, n)
    t1 = time.perf_counter()
    peak_trace = peak_mb()
    p = s.compile(c)
    t2 = time.perf_counter()
    print(json.dumps({"trace": t1 - t0, "compile": t2 - t1, "base_mb": base, "peak_trace_mb": peak_trace,
                      "peak_mb": peak_mb(), "ops": p.n_ops}))


def bench_trace_compile(n, runs):
    print(f"trace + compile of the {n} x {n} product, each run a fresh process (goals: <= 3 s, peak < 3600 MB)")
    print(f"{'run':>4} {'trace s':>8} {'compile s':>10} {'together':>9} {'base MB':>8} "
          f"{'peak trace MB':>14} {'peak MB':>8}")
    totals = []
    for r in range(runs):
        done = subprocess.run([sys.executable, __file__, "--trace-child", str(n)], capture_output=True, text=True,
                              check=True)
        rec = json.loads(done.stdout.strip().splitlines()[-1])
        total = rec["trace"] + rec["compile"]
        totals.append((total, rec["peak_mb"]))
        print(f"{r:>4} {rec['trace']:>8.3f} {rec['compile']:>10.3f} {total:>9.3f} {rec['base_mb']:>8.0f} "
              f"{rec['peak_trace_mb']:>14.0f} {rec['peak_mb']:>8.0f}")
    worst = max(t for t, _ in totals)
    print(f"  slowest {worst:.3f} s (goal <= 3), highest peak {max(m for _, m in totals):.0f} MB")


def numpy_child(n, rounds, calls):
    """numpy's a @ b alone (this process has OpenBLAS's default kernel); prints
    the median seconds of its rounds."""
    rng = np.random.default_rng(1)
    am, bm, out = rng.standard_normal((n, n)), rng.standard_normal((n, n)), np.empty((n, n))
    print(float(np.median([median_of(lambda: np.matmul(am, bm, out=out), calls) for _ in range(rounds)])))


def default_core_seconds(n, rounds, calls):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE")
    done = subprocess.run([sys.executable, __file__, "--numpy-child", str(n)], env=env, capture_output=True,
                          text=True, check=True)
    return float(done.stdout.strip().splitlines()[-1])


def median_of(fn, calls):
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def bench_eval(n, rounds, calls):
    s, a, b = trace(n)
    c = _kelto.matmul(a, b, n)
    interpreted = s.compile(c)
    native = s.compile(c)
    native.compile_native()
    del s, a, b, c
    rng = np.random.default_rng(1)
    am, bm = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    ab = np.concatenate([am.ravel(), bm.ravel()])
    out_i, out_n, out_np = np.empty(n * n), np.empty(n * n), np.empty((n, n))
    interpreted.eval(ab, out=out_i)
    native.eval(ab, out=out_n)
    np.matmul(am, bm, out=out_np)
    assert np.array_equal(out_i, out_n), "native and interpreted products differ"
    assert np.allclose(out_n, out_np.ravel())

    print(f"Program.eval of the {n} x {n} product ({native.n_ops} tape ops) against numpy a @ b, "
          f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']} "
          f"OPENBLAS_CORETYPE={os.environ['OPENBLAS_CORETYPE']}; median of {calls} calls per round")
    print(f"{'round':>5} {'numpy ms':>9} {'interp ms':>10} {'native ms':>10} {'native/interp':>14} "
          f"{'numpy/native':>13} {'numpy/interp':>13}")
    rows = []
    for r in range(rounds):
        t_np = median_of(lambda: np.matmul(am, bm, out=out_np), calls)
        if r % 2 == 0:
            t_i = median_of(lambda: interpreted.eval(ab, out=out_i), calls)
            t_n = median_of(lambda: native.eval(ab, out=out_n), calls)
        else:
            t_n = median_of(lambda: native.eval(ab, out=out_n), calls)
            t_i = median_of(lambda: interpreted.eval(ab, out=out_i), calls)
        rows.append((t_np, t_i, t_n))
        print(f"{r:>5} {t_np * 1e3:>9.2f} {t_i * 1e3:>10.2f} {t_n * 1e3:>10.2f} {t_n / t_i:>14.2f} "
              f"{t_np / t_n:>13.2f} {t_np / t_i:>13.2f}")
    slower = sum(t_n > t_i for _, t_i, t_n in rows)
    low = min(t_np / t_n for t_np, _, t_n in rows)
    print(f"  native slower than interpreted in {slower} of {rounds} rounds (goal 0); "
          f"lowest numpy/native {low:.2f} (goal >= 0.5)")
    t_default = default_core_seconds(n, rounds, calls)
    native_median = float(np.median([t_n for _, _, t_n in rows]))
    print(f"  numpy with OpenBLAS's default kernel: {t_default * 1e3:.2f} ms, "
          f"numpy/native {t_default / native_median:.2f} (median rounds)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--trace-child", type=int)
    ap.add_argument("--numpy-child", type=int)
    args = ap.parse_args()
    if args.trace_child:
        return trace_compile_child(args.trace_child)
    if args.numpy_child:
        return numpy_child(args.numpy_child, args.rounds, 11)
    n = 128 if args.quick else 512
    bench_eval(n, args.rounds, 11)
    print()
    bench_trace_compile(n, args.runs)


if __name__ == "__main__":
    main()
