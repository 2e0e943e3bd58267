#!/usr/bin/env python3
"""A program composed many times into another, against the same arithmetic
written out flat.

The body is a 50-op program of two inputs. The composed program calls it
`--calls` times (default 10^4) on (x, y + c_i) and sums the first outputs;
the flat program traces the same arithmetic inline. Printed in one run, as
ratios flat / composed:

- compile: closing the scope into a program (the body compiles once, however
  often it is called, so composing should compile far faster than the flat
  form: goal at least 10x), and tracing plus compiling together;
- eval: one evaluation of each program (the calls run as one batched call:
  goal within 1.5x of the flat program, that is a ratio of at least 0.67).

Both programs are checked to agree before timing.

usage: bench_compose.py [--calls N] [--seconds S] [--repeat R]
"""
import argparse
import time

import _kelto
from bench_common import timed, per_call  # noqa: E402


def body(x, y):
    """22 steps of a multiply-add and its constant, every fifth followed by a
    sine; with the second output the body program has 50 ops."""
    v = x
    for i in range(22):
        v = (v * y + (0.5 + 0.01 * i)).sin() if i % 5 == 4 else v * y + (0.5 + 0.01 * i)
    return [v, (v * x).sqrt()]


def body_program():
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    return s.compile(body(x, y))


def shifts(n):
    return [1e-4 * i for i in range(n)]


def composed(inner, n):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    outs = [inner.compose(x, y + c)[0] for c in shifts(n)]
    t0 = time.perf_counter()
    program = s.compile([_kelto.reduce("sum", outs)])
    return program, time.perf_counter() - t0


def flat(n):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    outs = [body(x, y + c)[0] for c in shifts(n)]
    t0 = time.perf_counter()
    program = s.compile([_kelto.reduce("sum", outs)])
    return program, time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    inner = body_program()
    print(f"body: {inner.n_ops} ops; {args.calls} calls")
    # Best of three builds each, alternating, against the noise of a shared machine.
    comp_compile = comp_total = flat_compile = flat_total = float("inf")
    for _ in range(args.repeat):
        (comp, t_close), t_all = timed(lambda: composed(inner, args.calls))
        comp_compile, comp_total = min(comp_compile, t_close), min(comp_total, t_all)
        (flat_prog, t_close), t_all = timed(lambda: flat(args.calls))
        flat_compile, flat_total = min(flat_compile, t_close), min(flat_total, t_all)
    point = (0.3, 0.7)
    a, b = comp.eval(*point)[0], flat_prog.eval(*point)[0]
    assert abs(a - b) <= 1e-12 * abs(b), (a, b)
    print(f"ops: composed {comp.n_ops}, flat {flat_prog.n_ops}")
    print(f"compile (close the scope): flat {flat_compile * 1e3:.1f} ms, composed {comp_compile * 1e3:.1f} ms, "
          f"ratio {flat_compile / comp_compile:.1f}x (goal >= 10x)")
    print(f"trace + compile: flat {flat_total * 1e3:.1f} ms, composed {comp_total * 1e3:.1f} ms, "
          f"ratio {flat_total / comp_total:.1f}x")
    t_comp = per_call(lambda: comp.eval(*point), args.seconds)
    t_flat = per_call(lambda: flat_prog.eval(*point), args.seconds)
    print(f"eval: flat {t_flat * 1e6:.0f} us, composed {t_comp * 1e6:.0f} us, "
          f"composed / flat {t_comp / t_flat:.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    main()
