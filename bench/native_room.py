#!/usr/bin/env python3
"""How much address space `compile_native()` needs beyond what the process holds.

Each run is a subprocess that traces the sum of sin(k * x) for k = 1..terms,
compiles it twice and compiles one copy natively (so that what a first native
compile sets up once is in place), reads its address space (VmSize), sets
RLIMIT_AS to that plus a margin and compiles the other copy natively. It
reports "compiled", MemoryError or the ValueError of executable memory that
could not be mapped, and checks that the program still evaluates after a
failure. The room depends on the processors the process may use (its worker
pool has one thread per processor, and which thread takes which allocation
varies), so each child runs on `--processors` of this process's processors,
every count in turn. For each program size a bisection over single runs at
each count finds a margin that compiles; then a grid of margins from 0 to
twice the largest of those runs `--repeat` times each at every count, and
the table counts the outcomes at each margin, over all counts and by count.
With `--confirm`, the margin from which every run compiled and the one up to
which every run failed are tried again that many times on each count, each
moved a step of the grid out (up, down) until all of its runs agree.

usage: native_room.py [--terms 800 20000 100000] [--processors 1 2 4 8] [--repeat 3] [--confirm 0] [--jobs 4]
"""
import argparse
import itertools
import math
import os
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

CHILD = r"""
import resource, sys
import _kelto

terms, margin = int(sys.argv[1]), int(sys.argv[2])
s = _kelto.Scope()
x = s.input()
y = _kelto.reduce("sum", [(x * float(k)).sin() for k in range(1, terms + 1)])
program = s.compile([y])
warm = s.compile([y])
warm.compile_native()
value = program.eval(0.3)


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10


held = address_space()
resource.setrlimit(resource.RLIMIT_AS, (held + margin, resource.RLIM_INFINITY))
try:
    program.compile_native()
    outcome = "compiled"
except MemoryError:
    outcome = "MemoryError"
except ValueError as e:
    outcome = f"ValueError {e}"
print(outcome, held, flush=True)
assert program.eval(0.3) == value
"""
OUTCOMES = ["compiled", "MemoryError", "mmap failed", "none"]
MAPPING_FAILED = 'ValueError native compile failed: Codegen("mmap of executable memory failed")'
KB = 1 << 10
MB = 1 << 20


PROCESSORS = sorted(os.sched_getaffinity(0))
# Children at once on few processors take turns on different ones.
_turns = itertools.count()


def pinned(count):
    """CHILD restricted to `count` of this process's processors, or as it is
    for None; the restriction comes before the worker pool starts, which
    takes its size from it."""
    if count is None:
        return CHILD
    first = next(_turns) * count
    cpus = [PROCESSORS[(first + i) % len(PROCESSORS)] for i in range(count)]
    return f"import os\nos.sched_setaffinity(0, {cpus})\n" + CHILD


def run(terms, margin, processors=None):
    """(outcome, address space held before, exit status); outcome "none" if the child printed none."""
    done = subprocess.run([sys.executable, "-c", pinned(processors), str(terms), str(margin)], capture_output=True,
                          text=True, timeout=600)
    lines = done.stdout.strip().splitlines()
    if not lines:
        return "none", None, done.returncode
    *outcome, held = lines[-1].split()
    if not held.isdigit():
        return " ".join(lines), None, done.returncode
    outcome = " ".join(outcome)
    return "mmap failed" if outcome == MAPPING_FAILED else outcome, int(held), done.returncode


def compiling_margin(terms, processors):
    """A margin at which a single run compiled, by doubling and then bisection to 1/16 of it."""
    high = 64 * KB
    while run(terms, high, processors)[0] != "compiled":
        high *= 2
        if high > 4096 * MB:
            raise SystemExit(f"{terms} terms: no compile with 4 GB to spare")
    low = high // 2
    while high - low > max(16 * KB, high // 16):
        mid = (low + high) // 2
        low, high = (low, mid) if run(terms, mid, processors)[0] == "compiled" else (mid, high)
    return high


def edges(counts, margins, repeat):
    """The margin from which every run compiled, the one up to which none
    did, and the first at which one did (each None where there is none)."""
    always = min((m for m in margins if all(counts[n]["compiled"] == repeat for n in margins if n >= m)),
                 default=None)
    never = max((m for m in margins if all(counts[n]["compiled"] == 0 for n in margins if n <= m)), default=None)
    first = min((m for m in margins if counts[m]["compiled"]), default=None)
    return always, never, first


def summary(always, never, first):
    """The edges in MB, every run's compiling margin rounded up and every
    run's failing one down, so that each holds as printed."""
    return "; ".join([
        f"compiled in every run from {math.ceil(always / MB * 100) / 100:.2f} MB to spare on" if always is not None
        else "no margin of the grid compiled in every run",
        f"failed in every run up to {math.floor(never / MB * 100) / 100:.2f} MB" if never is not None
        else "compiled with 0 to spare",
        f"the first to compile at {first / MB:.2f} MB" if first is not None else "none compiled",
    ])


def confirm(terms, margin, step, processors, runs, jobs, compiles):
    """From `margin`, the first margin at which `runs` more runs on each count
    of `processors` all compiled (`compiles`) or all failed: a step of the
    grid up (down) after each margin where one did not; None for failures
    that reach below 0. Also the lowest margin at which one of these runs
    compiled, or None."""
    lowest = None
    while margin >= 0:
        cases = [(margin, n) for n in processors for _ in range(runs)]
        with ThreadPoolExecutor(jobs) as pool:
            outcomes = [outcome for outcome, _, _ in pool.map(lambda case: run(terms, *case), cases)]
        if "compiled" in outcomes:
            lowest = margin if lowest is None else min(lowest, margin)
        if all((outcome == "compiled") == compiles for outcome in outcomes):
            return margin, lowest
        margin += step if compiles else -step
    return None, lowest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--terms", type=int, nargs="+", default=[800, 20_000, 100_000])
    parser.add_argument("--processors", type=int, nargs="+",
                        default=[n for n in (1, 2, 4, 8) if n <= len(PROCESSORS)],
                        help="processor counts the children run on, each in turn (at most this process's)")
    parser.add_argument("--repeat", type=int, default=3, help="runs at each margin and processor count")
    parser.add_argument("--steps", type=int, default=16, help="margins in the grid, 0 included")
    parser.add_argument("--jobs", type=int, default=4, help="subprocesses at once")
    parser.add_argument("--confirm", type=int, default=0,
                        help="more runs on each count at the edges found, moved a step out until all agree")
    args = parser.parse_args()
    if not all(0 < n <= len(PROCESSORS) for n in args.processors):
        parser.error(f"--processors: from 1 to {len(PROCESSORS)}, the processors this process may use")

    for terms in args.terms:
        found = max(compiling_margin(terms, n) for n in args.processors)
        top = found * 2
        step = max(KB, -(-top // (args.steps - 1)) // KB * KB)
        margins = [i * step for i in range(args.steps)]
        cases = [(m, n) for m in margins for n in args.processors for _ in range(args.repeat)]
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda case: (case, run(terms, *case)), cases))
        counts = {m: Counter() for m in margins}
        by_count = {n: {m: Counter() for m in margins} for n in args.processors}
        deaths = {m: Counter() for m in margins}
        held = []
        for (margin, processors), (outcome, space, status) in results:
            counts[margin][outcome] += 1
            by_count[processors][margin][outcome] += 1
            if status != 0:
                deaths[margin][status] += 1
            if space is not None:
                held.append(space)
        held.sort()
        runs = args.repeat * len(args.processors)
        print(f"{terms:,} terms: a single run compiled with {found / MB:.2f} MB to spare; {runs} runs at each "
              f"margin, {args.repeat} on each of {', '.join(map(str, args.processors))} processors; "
              f"the process held {held[0] / MB:.0f} to {held[-1] / MB:.0f} MB")
        print("outcome of compile_native (none: the process ended before one), and the runs")
        print("whose process then exited with a status other than 0")
        print(f"{'MB to spare':>12} " + " ".join(f"{name:>12}" for name in OUTCOMES) + "  exited  other")
        for margin in margins:
            other = [f"{k} x{v}" for k, v in counts[margin].items() if k not in OUTCOMES]
            died = ", ".join(f"{v} with {k}" for k, v in sorted(deaths[margin].items())) or "-"
            print(f"{margin / MB:12.3f} " + " ".join(f"{counts[margin][name]:>12}" for name in OUTCOMES)
                  + f"  {died:>6}" + ("  " + "; ".join(other) if other else ""))
        total = sum(sum(d.values()) for d in deaths.values())
        print(f"{total} of {len(results)} runs exited with a status other than 0")
        for n in args.processors:
            print(f"on {n} processor{'s' if n > 1 else ''}: {summary(*edges(by_count[n], margins, args.repeat))}")
        always, never, first = edges(counts, margins, runs)
        print(f"on all: {summary(always, never, first)}")
        if args.confirm:
            if always is not None:
                always, _ = confirm(terms, always, step, args.processors, args.confirm, args.jobs, True)
            if never is not None:
                never, lowest = confirm(terms, never, step, args.processors, args.confirm, args.jobs, False)
                first = min((m for m in (first, lowest) if m is not None), default=None)
            print(f"over {args.confirm} more runs on each count at those margins, or a step out: "
                  f"{summary(always, never, first)}")
        print()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
