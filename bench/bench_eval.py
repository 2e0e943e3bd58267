"""Evaluation overhead: nanoseconds per Program.eval call for programs of 1,
10 and 100 traced operations against a plain Python function doing the same
arithmetic (goal: faster from 10 operations up, within 2x at 1); and
Program.eval_many over 10**6 points of a 20-operation expression against the
same expression in numpy. Prints ratios.

Every program is traced from the very function it is compared with, so both
sides do the same arithmetic; that function returns its output in a list, as
Program.eval does.

    python bench/bench_eval.py
"""
import math
import os
import timeit

# Elementwise numpy needs no BLAS; its idle worker threads would only compete
# with the timed thread for cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _kelto  # noqa: E402


def chain_source(n_ops):
    """A function of x and y made of n_ops alternating products and sums."""
    lines = ["def f(x, y):", "    t = x * y"]
    for i in range(1, n_ops):
        lines.append("    t = t + x" if i % 2 else "    t = t * y")
    lines.append("    return [t]")
    return "\n".join(lines)


# Twenty operations with two elementwise functions among them.
MIXED_SOURCE = """
def f(x, y, sin, sqrt):
    t = x * y
    t = t + x
    t = sin(t)
    t = t * 0.5
    t = t - y
    t = t * t
    t = t + 1.0
    t = sqrt(t)
    t = t * x
    t = t - 0.25
    t = t * y
    t = t + y
    t = t * t
    t = t - x
    t = t * 0.75
    t = t + 2.0
    t = t * y
    t = t - 1.5
    t = t * x
    t = t + y
    return [t]
"""


def compile_function(source, *extra):
    env = {}
    exec(source, env)
    f = env["f"]
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    return f, s.compile(f(x, y, *extra))


def ns_per_call(fn, number):
    best = min(timeit.repeat(fn, number=number, repeat=7))
    return best / number * 1e9


def bench_single_calls():
    print("Program.eval per call, against the same arithmetic in a Python function")
    print(f"{'traced ops':>10} {'tape ops':>8} {'eval ns':>9} {'python ns':>9} {'eval/python':>11}")
    x, y = 0.999, 0.001
    for n_ops in (1, 10, 100):
        f, program = compile_function(chain_source(n_ops))
        assert program.eval(x, y) == f(x, y)
        number = 200_000 if n_ops < 100 else 50_000
        t_eval = ns_per_call(lambda: program.eval(x, y), number)
        t_py = ns_per_call(lambda: f(x, y), number)
        print(f"{n_ops:>10} {program.n_ops:>8} {t_eval:>9.1f} {t_py:>9.1f} {t_eval / t_py:>11.2f}")
    out = np.empty(1)
    f, program = compile_function(chain_source(1))
    t_out = ns_per_call(lambda: program.eval(x, y, out=out), 200_000)
    print(f"{'1, out=':>10} {program.n_ops:>8} {t_out:>9.1f}")
    print("goal: eval/python < 1 from 10 ops up, < 2 at 1 op")


def bench_many():
    n = 10**6
    rng = np.random.default_rng(1)
    xs, ys = rng.uniform(0.1, 1.0, n), rng.uniform(0.1, 1.0, n)
    f, program = compile_function(MIXED_SOURCE, lambda t: t.sin(), lambda t: t.sqrt())
    inputs = np.column_stack((xs, ys)).ravel()
    out = np.empty(n)

    t_numpy = min(timeit.repeat(lambda: f(xs, ys, np.sin, np.sqrt), number=1, repeat=5))
    t_many = min(timeit.repeat(lambda: program.eval_many(inputs, out=out), number=1, repeat=5))
    t_list = min(timeit.repeat(lambda: program.eval_many(inputs), number=1, repeat=3))
    np.testing.assert_allclose(out, f(xs, ys, np.sin, np.sqrt)[0], rtol=1e-12)
    t_python = timeit.timeit(lambda: f(0.5, 0.5, math.sin, math.sqrt), number=100_000) / 100_000 * n

    print()
    print(f"eval_many over {n} points of a 20-op expression ({program.n_ops} tape ops)")
    print(f"  eval_many, out=array : {t_many * 1e3:8.1f} ms  ({t_many / n * 1e9:.1f} ns/point)")
    print(f"  eval_many, new list  : {t_list * 1e3:8.1f} ms")
    print(f"  numpy                : {t_numpy * 1e3:8.1f} ms")
    print(f"  python loop (est.)   : {t_python * 1e3:8.1f} ms")
    print(f"ratio eval_many/numpy: {t_many / t_numpy:.2f} (below 1 is faster)")


if __name__ == "__main__":
    bench_single_calls()
    bench_many()
