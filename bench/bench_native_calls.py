#!/usr/bin/env python3
"""Composed programs, native against interpreted, as ratios measured in one run:

1. Program.eval of a program that calls a 50-op body 10**4 times (the calls
   are independent, so they run as one batch of the body).
2. Program.eval_many over 10**5 points of a program that calls the same body
   10 times, some calls on the results of others.

    python bench/bench_native_calls.py
"""
import random
import timeit

import _kelto


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def body_program():
    """A body of about 50 tape ops over three inputs, two outputs."""
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    vals = [x, y, z]
    rng = random.Random(7)
    while len(vals) < 53:
        a, b = rng.choice(vals[-6:]), rng.choice(vals)
        k = rng.randrange(6)
        if k == 0:
            vals.append(a + b)
        elif k == 1:
            vals.append(a * b)
        elif k == 2:
            vals.append(a - b * 0.5)
        elif k == 3:
            vals.append((a * 0.25).sin())
        elif k == 4:
            vals.append(_kelto.select(a < b, a, b))
        else:
            vals.append(a * a + 1.0)
    program = s.compile([vals[-1], vals[-2]])
    return program


def wide_caller(body, calls):
    """`calls` independent calls of the body, their first outputs summed."""
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    outs = [body.compose(x + 0.001 * i, y, x * y)[0] for i in range(calls)]
    return s.compile([_kelto.reduce("sum", outs)])


def chained_caller(body, calls):
    """`calls` calls of the body, every other one on the results of the one before."""
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    acc, other = x, y
    outs = []
    for i in range(calls):
        a, b = body.compose(acc, other + 0.5 * i, x)
        outs.append(a)
        if i % 2 == 0:
            acc, other = a, b
    return s.compile([_kelto.reduce("sum", outs)])


def timed_pair(make, run, number):
    """Seconds per run of the interpreted program and of its native form."""
    program = make()
    interp = best(lambda: run(program), number)
    program.compile_native()
    native = best(lambda: run(program), number)
    return interp, native


def main():
    body = body_program()
    print(f"body: {len(body.dump().splitlines())} dump lines")

    wide = lambda: wide_caller(body, 10_000)  # noqa: E731
    interp, native = timed_pair(wide, lambda p: p.eval(0.3, -1.2), 20)
    print("1. eval of a program calling a 50-op body 10**4 times")
    print(f"   interpreted {interp * 1e3:9.3f} ms   native {native * 1e3:9.3f} ms   native/interpreted {native / interp:6.3f}")

    points = [v for i in range(100_000) for v in (0.001 * i, 1.0 - 0.0005 * i)]
    chained = lambda: chained_caller(body, 10)  # noqa: E731
    interp, native = timed_pair(chained, lambda p: p.eval_many(points), 3)
    print("2. eval_many over 10**5 points of a program calling the body 10 times")
    print(f"   interpreted {interp * 1e3:9.3f} ms   native {native * 1e3:9.3f} ms   native/interpreted {native / interp:6.3f}")


if __name__ == "__main__":
    main()
