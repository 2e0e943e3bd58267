#!/usr/bin/env python3
"""How much address space `compile_native()` needs beyond what the process holds.

Each run is a subprocess that traces the sum of sin(k * x) for k = 1..terms,
compiles it twice and compiles one copy natively (so that what a first native
compile sets up once is in place), reads its address space (VmSize), sets
RLIMIT_AS to that plus a margin and compiles the other copy natively. It
reports "compiled", MemoryError or the ValueError of executable memory that
could not be mapped, and checks that the program still evaluates after a
failure. For each program size a bisection over single runs finds a margin
that compiles; then a grid of margins from 0 to twice that one runs
`--repeat` times each, and the table counts the outcomes at each margin.

usage: native_room.py [--terms 800 20000 100000] [--repeat 3] [--jobs 4]
"""
import argparse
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


def run(terms, margin):
    """(outcome, address space held before, exit status); outcome "none" if the child printed none."""
    done = subprocess.run([sys.executable, "-c", CHILD, str(terms), str(margin)], capture_output=True, text=True,
                          timeout=600)
    lines = done.stdout.strip().splitlines()
    if not lines:
        return "none", None, done.returncode
    *outcome, held = lines[-1].split()
    if not held.isdigit():
        return " ".join(lines), None, done.returncode
    outcome = " ".join(outcome)
    return "mmap failed" if outcome == MAPPING_FAILED else outcome, int(held), done.returncode


def compiling_margin(terms):
    """A margin at which a single run compiled, by doubling and then bisection to 1/16 of it."""
    high = 64 * KB
    while run(terms, high)[0] != "compiled":
        high *= 2
        if high > 4096 * MB:
            raise SystemExit(f"{terms} terms: no compile with 4 GB to spare")
    low = high // 2
    while high - low > max(16 * KB, high // 16):
        mid = (low + high) // 2
        low, high = (low, mid) if run(terms, mid)[0] == "compiled" else (mid, high)
    return high


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--terms", type=int, nargs="+", default=[800, 20_000, 100_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--steps", type=int, default=16, help="margins in the grid, 0 included")
    parser.add_argument("--jobs", type=int, default=4, help="subprocesses at once")
    args = parser.parse_args()

    for terms in args.terms:
        found = compiling_margin(terms)
        top = found * 2
        step = max(KB, -(-top // (args.steps - 1)) // KB * KB)
        margins = [i * step for i in range(args.steps)]
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda m: (m, run(terms, m)), [m for m in margins for _ in range(args.repeat)]))
        counts = {m: Counter() for m in margins}
        deaths = {m: Counter() for m in margins}
        held = []
        for margin, (outcome, space, status) in results:
            counts[margin][outcome] += 1
            if status != 0:
                deaths[margin][status] += 1
            if space is not None:
                held.append(space)
        held.sort()
        print(f"{terms:,} terms: a single run compiled with {found / MB:.2f} MB to spare; "
              f"{args.repeat} runs at each margin; the process held {held[0] / MB:.0f} to {held[-1] / MB:.0f} MB")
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
        always = min((m for m in margins if all(counts[n]["compiled"] == args.repeat for n in margins if n >= m)),
                     default=None)
        never = max((m for m in margins if all(counts[n]["compiled"] == 0 for n in margins if n <= m)), default=None)
        first = min((m for m in margins if counts[m]["compiled"]), default=None)
        print(f"compiled in every run from {always / MB:.2f} MB to spare on" if always is not None
              else "no margin of the grid compiled in every run", end="; ")
        print(f"failed in every run up to {never / MB:.2f} MB" if never is not None else "compiled with 0 to spare",
              end="; ")
        print(f"the first to compile at {first / MB:.2f} MB" if first is not None else "none compiled")
        print()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
