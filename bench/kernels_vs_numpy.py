#!/usr/bin/env python3
"""Dense kernels against numpy, measured in the same run.

Runs bench_kernels (a Release build), then numpy in two child processes with
one OpenBLAS thread: once with OpenBLAS's default core and once with
OPENBLAS_CORETYPE=Haswell. Prints ns per system for stacked
numpy.linalg.solve against kelto's batched solve, GFLOP/s of A @ B.T against
matmul_nt at n = 512, and the ratios. Goals (reported, not asserted): at least
3x numpy per system for n <= 8, at least half of OpenBLAS at n = 512.

usage: kernels_vs_numpy.py [--bench PATH] [--max-batch N] [--quick]
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

SIZES = (2, 3, 4, 8, 16)
GEMM_N = 512


def openblas_core():
    """The OpenBLAS core numpy is running on, as OpenBLAS names it."""
    try:
        from threadpoolctl import threadpool_info

        for info in threadpool_info():
            if info.get("internal_api") == "openblas":
                return info.get("architecture") or "unknown"
    except ImportError:
        pass
    with open("/proc/self/maps") as maps:
        libs = sorted({line.split()[-1] for line in maps if "openblas" in line.lower() and "/" in line})
    for lib in libs:
        handle = ctypes.CDLL(lib)
        for name in ("openblas_get_corename", "openblas_get_corename64_", "scipy_openblas_get_corename64_",
                     "scipy_openblas_get_corename"):
            fn = getattr(handle, name, None)
            if fn is not None:
                fn.restype = ctypes.c_char_p
                return fn().decode()
    return "unknown"


def best_time(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_worker(max_batch, reps):
    import numpy as np

    rng = np.random.default_rng(42)
    out = {"core": openblas_core(), "numpy": np.__version__, "solve": {}, "gemm_gflops": None}
    for n in SIZES:
        batch = 10_000
        while batch <= max_batch:
            a = rng.uniform(-1, 1, (batch, n, n)) + n * np.eye(n)
            b = rng.uniform(-1, 1, (batch, n, 1))
            t = best_time(lambda: np.linalg.solve(a, b), reps if batch < 1_000_000 else 2)
            out["solve"][f"{n}/{batch}"] = 1e9 * t / batch
            batch *= 10
    a = rng.uniform(-1, 1, (GEMM_N, GEMM_N))
    b = rng.uniform(-1, 1, (GEMM_N, GEMM_N))
    t = best_time(lambda: a @ b.T, 3 * reps)
    out["gemm_gflops"] = 2.0 * GEMM_N**3 / t * 1e-9
    print(json.dumps(out))


def run_numpy(coretype, max_batch, reps):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.pop("OPENBLAS_CORETYPE", None)
    if coretype:
        env["OPENBLAS_CORETYPE"] = coretype
    cmd = [sys.executable, __file__, "--numpy-worker", "--max-batch", str(max_batch), "--reps", str(reps)]
    done = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_bench(path, max_batch, quick):
    cmd = [path, "--max-batch", str(max_batch)] + (["--quick"] if quick else [])
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    solve, gemm, header = {}, {}, {}
    for line in text.splitlines():
        kind, *fields = line.split()
        rec = dict(f.split("=", 1) for f in fields)
        if "=" in kind:
            header.update(dict(f.split("=", 1) for f in line.split()))
        elif kind == "solve":
            solve[(int(rec["n"]), int(rec["batch"]), rec["width"])] = float(rec["ns_per_system"])
        elif kind == "matmul":
            gemm[rec["width"]] = float(rec["gflops"])
    return header, solve, gemm


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(here, "..", "build", "rel", "bench", "bench_kernels"))
    ap.add_argument("--max-batch", type=int, default=1_000_000)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--numpy-worker", action="store_true")
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    if args.numpy_worker:
        return numpy_worker(args.max_batch, args.reps)

    reps = 2 if args.quick else 5
    header, solve, gemm = run_bench(args.bench, args.max_batch, args.quick)
    runs = [("default", run_numpy(None, args.max_batch, reps)), ("Haswell", run_numpy("Haswell", args.max_batch, reps))]
    widths = [w for w in ("avx", "sse2") if w in gemm]
    chosen = "avx" if header.get("four_lanes") == "1" else "sse2"

    print(f"kelto four_lanes={header.get('four_lanes')} (chosen width: {chosen})")
    for label, r in runs:
        print(f"numpy {r['numpy']} [{label}]: OpenBLAS core in use: {r['core']}, one thread")
    print()
    print("batched solve, k = 1, ns per system (ratio = numpy / kelto)")
    cols = "".join(f"{'kelto ' + w:>12}" for w in widths)
    cols += "".join(f"{'numpy ' + label:>16}{'ratio':>8}" for label, _ in runs)
    print(f"{'n':>3}{'batch':>9}{cols}")
    for n, batch, _ in sorted({(n, b, 0) for (n, b, _) in solve}):
        line = f"{n:>3}{batch:>9}" + "".join(f"{solve[(n, batch, w)]:>12.1f}" for w in widths)
        for _, r in runs:
            ns = r["solve"].get(f"{n}/{batch}")
            line += f"{ns:>16.1f}{ns / solve[(n, batch, chosen)]:>8.2f}" if ns else f"{'-':>16}{'-':>8}"
        goal = "  (goal >= 3x)" if n <= 8 else ""
        print(line + goal)
    print()
    print(f"A @ B.T at n = {GEMM_N}, one thread, GFLOP/s (ratio = kelto / numpy)")
    for w in widths:
        line = f"  kelto {w:<5}{gemm[w]:>8.1f}"
        for label, r in runs:
            line += f"   numpy {label} {r['gemm_gflops']:.1f}: ratio {gemm[w] / r['gemm_gflops']:.2f}"
        print(line + ("  (goal >= 0.5)" if w == chosen else ""))


if __name__ == "__main__":
    main()
