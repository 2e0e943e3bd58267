#!/usr/bin/env python3
"""Many Python threads calling one shared program, and a trickle of batches.

threads: 1, 2, 4 and 8 Python threads call one shared program in a loop for a
fixed time, each on its own arrays; the table gives the calls per second of
all threads together, interpreted and native. The calls: eval_many of M = 1,
10, 100, 300, 1,000, 3,000 and 10,000 points of the 21-op expression of
bench_batch_sizes.py into out, and eval of one point of that expression and of
a 299-op program; for reference, two calls that never release the GIL, a
Python builtin and numpy on 10 values (what the interpreter's own switching
of the GIL between threads leaves of one thread's rate, which varies from run
to run). Goals: in every row 8 threads give at least 0.8 of the reference's
8/1 ratio (the mean of the two reference rows, measured in the same run); and
with KELTO_NUM_THREADS=1 (a child process), interpreted batches of 10,000
points from 8 threads reach at least 3x one thread's rate.

trickle: one thread calls native eval_many on a batch, then does other Python
work for a pause, over and over. Each row runs in a fresh process, with the
default pool and with KELTO_NUM_THREADS=1, the two interleaved; "busy" is the
process's CPU time over wall time, "speed-up" the calls made against
KELTO_NUM_THREADS=1. Goal: in every row busy is at most 1.5, or the speed-up
is at least half of busy.

    python bench/bench_threads.py [--quick] [threads|trickle]
"""
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np

import _kelto
from bench_common import other_work

QUICK = "--quick" in sys.argv
SECONDS = 0.1 if QUICK else 0.25
ROUNDS = 1 if QUICK else 5
THREADS = [1, 2, 4, 8]
SIZES = [1, 10, 100, 300, 1000, 3000, 10000]
TRICKLE = [(1000, 60e-6), (2000, 60e-6), (2000, 0.0), (4000, 100e-6), (10000, 100e-6), (20000, 150e-6)]


def expression(x, y, z):
    return (x * x + y * y + 1.0).sqrt() * (x * y + z).sin() + (-0.5 * z * z).exp() / (1.0 + x * x) \
        - y * z * 0.25 + z.sin() * x


def programs():
    """{(kind, backend): program} for the 21-op expression and the long one."""
    s = _kelto.Scope()
    x, y, z = s.input("x"), s.input("y"), s.input("z")
    short = [s.compile([expression(x, y, z)]) for _ in range(2)]
    # A long chain whose ops cannot fold or merge: 299 ops in all.
    v = x
    for i in range(149):
        v = v * y + (0.5 + i * 1e-3)
    long_ = [s.compile([v + z]) for _ in range(2)]
    short[1].compile_native()
    long_[1].compile_native()
    return {("short", "interpreted"): short[0], ("short", "native"): short[1],
            ("long", "interpreted"): long_[0], ("long", "native"): long_[1]}


def total_rate(n_threads, make_call):
    """Calls per second of n_threads threads together, each calling its own
    make_call() in a loop for SECONDS."""
    counts = [0] * n_threads
    stop = threading.Event()
    start = threading.Barrier(n_threads + 1)

    def worker(i):
        call = make_call()
        call()
        start.wait()
        n = 0
        while not stop.is_set():
            call()
            n += 1
        counts[i] = n

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n_threads)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - t0)


def rows_of_calls(progs, backends, sizes):
    """(label, backend, make_call) for every row of the threads table."""
    rng = np.random.default_rng(41)
    rows = []
    for backend in backends:
        p = progs[("short", backend)]
        for m in sizes:
            def make(m=m, p=p):
                data = rng.uniform(-2.0, 2.0, size=(m, 3))
                out = np.empty(m)
                return lambda: p.eval_many(data, out=out)
            rows.append((f"eval_many M={m}", backend, make))
        for kind in ("short", "long"):
            q = progs[(kind, backend)]
            label = f"eval {q.n_ops}-op"
            rows.append((label, backend, lambda q=q: (lambda: q.eval(0.3, -0.7, 1.1))))
    return rows


def bench_threads():
    progs = programs()
    print(f"threads: calls per second of all threads together, the best of {ROUNDS} runs of {SECONDS:.2f} s per cell")
    print(f"{'call':>16} {'backend':>12} | " + " ".join(f"{n:>9}" for n in THREADS) + f" | {'8/1':>5}")
    # What the interpreter's own switching of the GIL leaves of one thread's
    # rate: calls that never release it.
    reference = [("math.hypot", "python", lambda: (lambda: math.hypot(0.3, 0.4))),
                 ("np.sin, 10", "numpy",
                  lambda: (lambda a=np.linspace(0.0, 1.0, 10), o=np.empty(10): np.sin(a, out=o)))]
    ratios = []
    for label, backend, make in reference + rows_of_calls(progs, ("interpreted", "native"), SIZES):
        # The best of several rounds, the thread counts taking turns, so that
        # a slow spell of the machine falls on all of them.
        rates = [0.0] * len(THREADS)
        for _ in range(ROUNDS):
            for i, n in enumerate(THREADS):
                rates[i] = max(rates[i], total_rate(n, make))
        ratio = rates[-1] / rates[0]
        ratios.append((label, backend, ratio))
        cells = " ".join(f"{r:9.0f}" for r in rates)
        print(f"{label:>16} {backend:>12} | {cells} | {ratio:5.2f}")
    floor = 0.8 * sum(r for _, _, r in ratios[:len(reference)]) / len(reference)
    print(f"goal for every row: 8/1 at least 0.8 of the references' mean, {floor:.2f}")
    misses = [f"{label} {backend}: 8 threads {ratio:.2f}x one" for label, backend, ratio in ratios[len(reference):]
              if ratio < floor]
    child = subprocess.run([sys.executable, __file__, "--one-thread-child"] + (["--quick"] if QUICK else []),
                           capture_output=True, text=True, check=True,
                           env={**os.environ, "KELTO_NUM_THREADS": "1"})
    one, eight = (float(v) for v in child.stdout.split())
    print(f"KELTO_NUM_THREADS=1, interpreted eval_many of 10,000 points: 1 thread {one:.0f}/s, "
          f"8 threads {eight:.0f}/s, {eight / one:.2f}x (goal >= 3)")
    if eight / one < 3:
        misses.append(f"KELTO_NUM_THREADS=1: 8 threads {eight / one:.2f}x one")
    return misses


def one_thread_child():
    progs = programs()
    ((_, _, make),) = [r for r in rows_of_calls(progs, ("interpreted",), [10000]) if r[0].startswith("eval_many")]
    print(max(total_rate(1, make) for _ in range(ROUNDS)), max(total_rate(8, make) for _ in range(ROUNDS)))


def trickle_child(m, pause, seconds):
    """Calls made in `seconds` and the CPU time over wall time."""
    p = programs()[("short", "native")]
    data = np.random.default_rng(5).uniform(-2.0, 2.0, size=(m, 3))
    out = np.empty(m)
    for _ in range(20):
        p.eval_many(data, out=out)
        other_work(pause)
    c0, t0 = time.process_time(), time.perf_counter()
    calls = 0
    while time.perf_counter() - t0 < seconds:
        p.eval_many(data, out=out)
        other_work(pause)
        calls += 1
    wall = time.perf_counter() - t0
    print(calls / wall, (time.process_time() - c0) / wall)


def bench_trickle():
    seconds = 0.3 if QUICK else 1.0
    rounds = 1 if QUICK else 3
    print(f"trickle: native eval_many, then a pause of Python work; {rounds} fresh processes of {seconds:.1f} s "
          "per row and setting, interleaved")
    print(f"{'points':>8} {'pause':>8} | {'calls/s':>9} {'1 thread':>9} | {'busy':>5} {'speed-up':>8} {'ratio':>6}")
    misses = []
    for m, pause in TRICKLE:
        results = {"default": [], "one": []}
        for _ in range(rounds):
            for setting in ("default", "one"):
                env = dict(os.environ)
                env.pop("KELTO_NUM_THREADS", None)
                if setting == "one":
                    env["KELTO_NUM_THREADS"] = "1"
                out = subprocess.run([sys.executable, __file__, "--trickle-child", str(m), str(pause), str(seconds)],
                                     capture_output=True, text=True, check=True, env=env).stdout.split()
                results[setting].append((float(out[0]), float(out[1])))
        rate = sum(r for r, _ in results["default"]) / rounds
        busy = sum(b for _, b in results["default"]) / rounds
        base = sum(r for r, _ in results["one"]) / rounds
        speedup = rate / base
        print(f"{m:>8} {pause * 1e6:>6.0f}µs | {rate:9.0f} {base:9.0f} | {busy:5.2f} {speedup:8.2f} "
              f"{speedup / busy:6.2f}")
        if busy > 1.5 and speedup < busy / 2:
            misses.append(f"{m} points, {pause * 1e6:.0f} µs: busy {busy:.2f}, speed-up {speedup:.2f}")
    return misses


if __name__ == "__main__":
    if "--one-thread-child" in sys.argv:
        one_thread_child()
        sys.exit(0)
    if "--trickle-child" in sys.argv:
        i = sys.argv.index("--trickle-child")
        trickle_child(int(sys.argv[i + 1]), float(sys.argv[i + 2]), float(sys.argv[i + 3]))
        sys.exit(0)
    which = [a for a in sys.argv[1:] if not a.startswith("--")]
    misses = []
    if not which or "threads" in which:
        misses += bench_threads()
    if not which or "trickle" in which:
        print()
        misses += bench_trickle()
    # One verdict over every goal printed above, last.
    print()
    print("goals: " + ("all met" if not misses else "missed: " + "; ".join(misses)))
