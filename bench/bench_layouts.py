#!/usr/bin/env python3
"""eval_many over inputs and outs in other memory layouts than C order.

For 10**6 points of (x*y+1).sin() + (x-y)**2, interpreted and native, best of
7, against the same call on an (M, 2) array in C order (np.column_stack), run
in this process:

- inputs: Fortran order (np.vstack(...).T), rows of stride 3 (two columns of
  a three-column array), a column slice (columns 1:3 of a four-column array),
  negative strides (a C-ordered array read backwards, [::-1, ::-1]);
- outs (a second output, (x*y+1).cos(), makes an out two columns wide; inputs
  in C order): C order as the base, Fortran order, two columns of a
  five-column array, negative strides.

Goals: every other layout at most 1.5x the C-order time natively and at most
1.2x interpreted.

    python bench/bench_layouts.py
"""
import timeit

import numpy as np

import _kelto

M = 10**6
GOALS = {"native": 1.5, "interpreted": 1.2}


def best(fn, repeat=7):
    fn()
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def programs():
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    f = (x * y + 1.0).sin() + (x - y) ** 2
    one = s.compile([f])
    s2 = _kelto.Scope()
    x, y = s2.input("x"), s2.input("y")
    f = (x * y + 1.0).sin() + (x - y) ** 2
    two = s2.compile([f, (x * y + 1.0).cos()])
    return one, two


def input_layouts(xs, ys):
    wide3 = np.empty((M, 3))
    wide3[:, 0], wide3[:, 1] = xs, ys
    wide4 = np.empty((M, 4))
    wide4[:, 1], wide4[:, 2] = xs, ys
    backwards = np.column_stack([ys[::-1], xs[::-1]])[::-1, ::-1]
    return [
        ("C order", np.column_stack([xs, ys])),
        ("Fortran", np.vstack([xs, ys]).T),
        ("rows of stride 3", wide3[:, :2]),
        ("column slice", wide4[:, 1:3]),
        ("negative strides", backwards),
    ]


def out_layouts():
    return [
        ("out C order", np.empty((M, 2))),
        ("out Fortran", np.empty((2, M)).T),
        ("out 2 of 5 columns", np.empty((M, 5))[:, 1:3]),
        ("out negative strides", np.empty((M, 2))[::-1, ::-1]),
    ]


def table(backend, one, two, xs, ys):
    rows = []
    layouts = input_layouts(xs, ys)
    base_in = layouts[0][1]
    want = one.eval_many(base_in, out=np.empty(M))
    for name, arr in layouts:
        got = one.eval_many(arr, out=np.empty(M))
        assert np.array_equal(got.view(np.int64), want.view(np.int64)), name
        rows.append((name, best(lambda: one.eval_many(arr, out=np.empty(M)))))
    want2 = two.eval_many(base_in, out=np.empty((M, 2)))
    for name, out in out_layouts():
        two.eval_many(base_in, out=out)
        assert np.array_equal(out.view(np.int64), want2.view(np.int64)), name
        rows.append((name, best(lambda: two.eval_many(base_in, out=out))))
    in_base, out_base = rows[0][1], rows[len(layouts)][1]
    print(f"{backend}, {M} points, best of 7")
    print(f"{'layout':>22} {'ms':>8} {'ratio':>6}")
    failed = []
    for i, (name, t) in enumerate(rows):
        ratio = t / (in_base if i < len(layouts) else out_base)
        print(f"{name:>22} {t * 1e3:>8.2f} {ratio:>6.2f}")
        if ratio > GOALS[backend]:
            failed.append(f"{backend} {name} {ratio:.2f}x > {GOALS[backend]}x")
    print()
    return failed


def main():
    rng = np.random.default_rng(7)
    xs, ys = rng.uniform(-2.0, 2.0, M), rng.uniform(-2.0, 2.0, M)
    one, two = programs()
    failed = table("interpreted", one, two, xs, ys)
    one.compile_native()
    two.compile_native()
    failed += table("native", one, two, xs, ys)
    print("goals: all met" if not failed else "goals failed: " + "; ".join(failed))


if __name__ == "__main__":
    main()
