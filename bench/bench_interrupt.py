#!/usr/bin/env python3
"""What Ctrl-C does during a long eval_many.

A signal handled as Ctrl-C arrives part way through 10**7 points of the
batch-size benchmark's expression (an (M, 3) array, `out=`), natively and
interpreted: in one call, and in blocks of 10**6 and 10**5 points written into
slices of one out. Python raises KeyboardInterrupt only once the running call
has returned, so the time from the signal to the exception is the rest of that
call: the rest of the batch in one call, of one block in blocks.

For each way the table gives the time of the whole batch uninterrupted (the
best of five), how long after the signal the exception arrived (the median and
the largest of seven runs, the signal sent between a fifth and four fifths of
that time in), and the share of out's rows each run had written by then.

    python bench/bench_interrupt.py [--quick]

--quick takes 10**6 points, in blocks of 10**5 and 10**4, for a smoke test.
"""
import signal
import statistics
import sys
import time

import numpy as np

import _kelto
from bench_batch_sizes import expression
from bench_common import timed

QUICK = "--quick" in sys.argv
POINTS = 10**6 if QUICK else 10**7
RUNS = 7


def programs():
    s = _kelto.Scope()
    f = expression(s.input("x"), s.input("y"), s.input("z"))
    interpreted, native = s.compile([f]), s.compile([f])
    native.compile_native()
    return {"interpreted": interpreted, "native": native}


def evaluate(program, data, out, block):
    for start in range(0, len(data), block):
        program.eval_many(data[start:start + block], out=out[start:start + block])


def interrupted(program, data, out, block, whole, rng):
    """(seconds from the signal to the KeyboardInterrupt, rows of out written)
    of each run, the signal sent between a fifth and four fifths of the way.

    The signal is the kernel's SIGALRM from a timer, handled as Python handles
    Ctrl-C: it arrives at the moment set whatever the processors are doing
    (a thread sending SIGINT is itself held up while the pool keeps every
    processor busy), so the moment it was sent is known."""
    runs = []
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        for _ in range(RUNS):
            out.fill(np.nan)
            delay = whole * rng.uniform(0.2, 0.8)
            t0 = time.perf_counter()
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                evaluate(program, data, out, block)
                time.sleep(10.0)  # the signal came after the last block: it arrives here
            except KeyboardInterrupt:
                runs.append((time.perf_counter() - (t0 + delay), int(np.count_nonzero(~np.isnan(out)))))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)
    return runs


def main():
    data = np.random.default_rng(7).uniform(-2.0, 2.0, size=(POINTS, 3))
    out = np.empty(POINTS)
    rng = np.random.default_rng(8)
    blocks = [POINTS, 10**6, 10**5] if not QUICK else [POINTS, 10**5, 10**4]
    print(f"eval_many of {POINTS:,} points, Ctrl-C part way: ms from the signal to KeyboardInterrupt")
    print(f"{'backend':>12} {'block':>11} {'whole':>9} {'median':>9} {'largest':>9}   rows written")
    for name, program in programs().items():
        for block in blocks:
            evaluate(program, data, out, block)
            whole = min(timed(lambda: evaluate(program, data, out, block))[1] for _ in range(5))
            runs = interrupted(program, data, out, block, whole, rng)
            seconds = [t for t, _ in runs]
            written = ", ".join(f"{rows / POINTS:.0%}" for _, rows in runs)
            print(f"{name:>12} {block:>11,} {whole * 1e3:9.1f} {statistics.median(seconds) * 1e3:9.2f} "
                  f"{max(seconds) * 1e3:9.2f}   {written}")


if __name__ == "__main__":
    main()
