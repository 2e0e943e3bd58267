#!/usr/bin/env python3
"""Programs that call programs that make calls, level on level.

Level 0 is sin(x / 2); level i is p(x) + p(x + 1) for p the program of level
i - 1, traced with `compose` and compiled. A callee that makes no calls is one
body however often it is called, but a callee that makes calls is spliced
into its caller, so each level doubles the tape of the one below: from level
2 on, level k has 2**(k + 1) + 1 ops, the additions of every level below
around one batched call of level 0's body 2**k times over.

For each depth, in a process of its own: the top level's `n_ops`, the seconds
its `compile` took and those of all levels together, and the process's peak
resident memory over what it held before the first level was traced.

    python bench/bench_nested_calls.py [DEPTH ...]     (default 10 14 17 20)
"""
import math
import resource
import subprocess
import sys
import time

import _kelto


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def levels(depth):
    """(top program, seconds of its compile, seconds of every level's)."""
    total = 0.0
    s = _kelto.Scope()
    x = s.input("x")
    t0 = time.perf_counter()
    program = s.compile([(x * 0.5).sin()])
    total += time.perf_counter() - t0
    for _ in range(depth):
        s = _kelto.Scope()
        x = s.input("x")
        (a,) = program.compose(x)
        (b,) = program.compose(x + 1.0)
        t0 = time.perf_counter()
        program = s.compile([a + b])
        top = time.perf_counter() - t0
        total += top
    return program, top, total


def child(depth):
    before = peak_mb()
    program, top, total = levels(depth)
    assert program.n_ops == 2 ** (depth + 1) + 1
    # Level k is the sum over j of C(k, j) sin((x + j) / 2).
    x = 0.25
    want = sum(math.comb(depth, j) * math.sin((x + j) / 2) for j in range(depth + 1))
    assert math.isclose(program.eval(x)[0], want, rel_tol=0.0, abs_tol=2**depth * 1e-14)
    print(program.n_ops, top, total, peak_mb() - before)


def main(depths):
    print(f"{'depth':>5} {'n_ops':>11} {'compile s':>10} {'all levels s':>13} {'peak MB':>9}")
    for depth in depths:
        run = subprocess.run([sys.executable, __file__, "--child", str(depth)],
                             capture_output=True, text=True, check=True)
        n_ops, top, total, mb = run.stdout.split()
        print(f"{depth:>5} {int(n_ops):>11,} {float(top):>10.3f} {float(total):>13.3f} {float(mb):>9.0f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]))
    else:
        main([int(a) for a in sys.argv[1:]] or [10, 14, 17, 20])
