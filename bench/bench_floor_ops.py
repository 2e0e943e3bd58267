#!/usr/bin/env python3
"""`%` and `//` over 10^6 points against numpy's remainder and floor_divide.

Each operator by a constant (`x % 2.0`) and by a second input (`x % y`),
natively compiled and interpreted, against numpy on the same arrays, and
against the floor(a * b^-1) form written out by hand (`x - y * floor(x / y)`),
which is wrong by a whole period at exact multiples but shows what the exact
form costs. Then `x % y`, `x // y` and `x.mod(y)` where quotients reach 2^52
and beyond, against numpy's remainder on the same points: a and b of random
magnitudes from 1e-300 to 1e300 with random signs ("wide"), and 5% of the
points at quotients near 1e20, the rest as above ("5% 1e20"). Values are
checked against numpy first. Native batches run on `--threads` workers
(default 1, so that numpy's single thread is the match); the worker count is
fixed when the module starts, so this sets KELTO_NUM_THREADS before importing
it.

usage: bench_floor_ops.py [--points N] [--seconds S] [--threads T]
"""
import argparse
import os


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=10**6)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    os.environ["KELTO_NUM_THREADS"] = str(args.threads)

    import numpy as np

    import _kelto
    from bench_common import per_call

    rng = np.random.default_rng(1)
    n = args.points
    a = rng.uniform(-1000.0, 1000.0, n)
    b = rng.uniform(0.5, 50.0, n) * rng.choice([-1.0, 1.0], n)
    ab = np.column_stack([a, b])

    cases = [
        ("x % 2.0", lambda x, y: x % 2.0, lambda x, y: x - 2.0 * (x * 0.5).floor(), a, lambda: np.remainder(a, 2.0)),
        ("x // 2.0", lambda x, y: x // 2.0, lambda x, y: (x * 0.5).floor(), a, lambda: np.floor_divide(a, 2.0)),
        ("x % y", lambda x, y: x % y, lambda x, y: x - y * (x / y).floor(), ab, lambda: np.remainder(a, b)),
        ("x // y", lambda x, y: x // y, lambda x, y: (x / y).floor(), ab, lambda: np.floor_divide(a, b)),
    ]
    print(f"{n} points, {args.threads} worker thread(s); times per batch in ms, ratios to numpy")
    print(f"{'case':<10}{'numpy':>9}{'native':>9}{'ratio':>8}{'interp':>9}{'ratio':>8}{'by floor':>10}{'ratio':>8}")
    for name, build, by_floor, points, numpy_op in cases:
        inputs = points.ndim
        exact, floor_form = program_of(build, inputs), program_of(by_floor, inputs)
        interpreted = program_of(build, inputs)
        exact.compile_native()
        floor_form.compile_native()
        out = np.empty(n)
        exact.eval_many(points, out=out)
        want = numpy_op()
        np.testing.assert_array_equal(np.where(out == 0.0, 0.0, out), np.where(want == 0.0, 0.0, want))
        t_numpy = per_call(numpy_op, args.seconds)
        t_native = per_call(lambda: exact.eval_many(points, out=out), args.seconds)
        t_interp = per_call(lambda: interpreted.eval_many(points, out=out), args.seconds)
        t_floor = per_call(lambda: floor_form.eval_many(points, out=out), args.seconds)
        print(f"{name:<10}{t_numpy * 1e3:>9.2f}{t_native * 1e3:>9.2f}{t_native / t_numpy:>8.2f}"
              f"{t_interp * 1e3:>9.2f}{t_interp / t_numpy:>8.2f}{t_floor * 1e3:>10.2f}{t_floor / t_numpy:>8.2f}")

    # Far quotients: ratios against numpy's remainder on the same points.
    def sign():
        return rng.choice([-1.0, 1.0], n)

    wide_a = sign() * 10.0 ** rng.uniform(-300.0, 300.0, n)
    wide_b = sign() * 10.0 ** rng.uniform(-300.0, 300.0, n)
    far = rng.random(n) < 0.05
    mixed_a = np.where(far, b * rng.uniform(1e20, 1e21, n) * sign(), a)
    spreads = [("wide", wide_a, wide_b), ("5% 1e20", mixed_a, b)]
    # // ends by multiplying with b^-1 where numpy divides: an ulp apart at
    # quotients beyond 2^53, so it is checked to a relative 1e-15 there.
    far_cases = [
        ("x % y", lambda x, y: x % y, np.remainder, 0.0),
        ("x // y", lambda x, y: x // y, np.floor_divide, 1e-15),
        ("x.mod(y)", lambda x, y: x.mod(y), np.fmod, 0.0),
    ]
    print()
    print("far quotients; ratios to numpy's remainder on the same points")
    print(f"{'points':<10}{'case':<10}{'numpy':>9}{'native':>9}{'ratio':>8}{'interp':>9}{'ratio':>8}")
    for spread, xa, xb in spreads:
        points = np.column_stack([xa, xb])
        t_numpy = per_call(lambda: np.remainder(xa, xb), args.seconds)
        for name, build, numpy_op, rtol in far_cases:
            exact, interpreted = program_of(build, 2), program_of(build, 2)
            exact.compile_native()
            out, by_tape = np.empty(n), np.empty(n)
            exact.eval_many(points, out=out)
            interpreted.eval_many(points, out=by_tape)
            check_against(out, by_tape, 0.0, f"{spread} {name}, native against interpreted")
            with np.errstate(over="ignore", invalid="ignore"):  # quotients past the largest double
                want = numpy_op(xa, xb)
            check_against(out, want, rtol, f"{spread} {name}")
            t_native = per_call(lambda: exact.eval_many(points, out=out), args.seconds)
            t_interp = per_call(lambda: interpreted.eval_many(points, out=out), args.seconds)
            print(f"{spread:<10}{name:<10}{t_numpy * 1e3:>9.2f}{t_native * 1e3:>9.2f}{t_native / t_numpy:>8.2f}"
                  f"{t_interp * 1e3:>9.2f}{t_interp / t_numpy:>8.2f}")


def check_against(out, want, rtol, what):
    """Equal to want (within rtol where it is not 0), zeros of either sign alike."""
    import numpy as np

    out, want = np.where(out == 0.0, 0.0, out), np.where(want == 0.0, 0.0, want)
    if rtol == 0.0:
        np.testing.assert_array_equal(out, want, err_msg=what)
    else:
        np.testing.assert_allclose(out, want, rtol=rtol, atol=0.0, err_msg=what)


def program_of(build, inputs):
    """build(x, y) compiled over one input x (y is None) or two."""
    import _kelto

    s = _kelto.Scope()
    x = s.input("x")
    y = s.input("y") if inputs == 2 else None
    return s.compile([build(x, y)])


if __name__ == "__main__":
    main()
