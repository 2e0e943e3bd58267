#!/usr/bin/env python3
"""The cost of dispatching by argument shape, measured in the same run.

For a scalar argument and for a 100-element float64 array, prints ns per call
of a Dispatch whose cache already holds the program (gather, shape-key lookup,
evaluation, result object) against ns per call of that cached Program's `eval`
on the same argument, once returning its list and once writing into a
preallocated `out`, and the ratios: the dispatch overhead. The list of 100
floats costs more than the array a dispatch makes, so the second baseline, which
makes no result object, is the fair one for the array. The programs are
identities, so the evaluation itself costs next to nothing and the numbers are
the call paths. Run against a Release build of the module (`pip install .`).

usage: bench_dispatch.py [--repeat R] [--number N]
"""
import argparse
import timeit

import numpy as np

import _kelto


def identity(n):
    s = _kelto.Scope()
    return s.compile([s.input() for _ in range(n)])


class Identity(_kelto.Dispatch):
    def _trace(self, shapes):
        n = 1 if shapes[0] is None else int(np.prod(shapes[0]))
        return identity(n), None if shapes[0] is None else shapes[0]


def best_ns(fn, repeat, number):
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    opts = parser.parse_args()

    d = Identity()
    cases = [("scalar", 1.5), ("array[100]", np.linspace(0.0, 1.0, 100))]
    print("ns per call")
    print(f"{'argument':<12}{'dispatch':>10}{'eval':>10}{'eval(out)':>11}{'ratio':>8}{'ratio(out)':>12}")
    for name, x in cases:
        program = d.program(x)
        out = np.empty(program.n_outputs)
        d(x)  # warm: the thread's workspace has its sizes
        program.eval(x, out=out)
        dispatched = best_ns(lambda: d(x), opts.repeat, opts.number)
        direct = best_ns(lambda: program.eval(x), opts.repeat, opts.number)
        into = best_ns(lambda: program.eval(x, out=out), opts.repeat, opts.number)
        print(
            f"{name:<12}{dispatched:>10.1f}{direct:>10.1f}{into:>11.1f}"
            f"{dispatched / direct:>8.2f}{dispatched / into:>12.2f}"
        )


if __name__ == "__main__":
    main()
