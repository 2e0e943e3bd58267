"""eval_many and eval over inputs and outs in every memory layout: read and
written where they lie, with the same bits as the points in C order.

Each case runs on both sides of the size where a native batch spreads over the
worker pool. numpy lays the arrays out; the oracle is the same program on the
same points in C order, itself checked against numpy's arithmetic.
"""
import numpy as np
import pytest

import _kelto

SIZES = [50, 200_000]
SENTINEL = -7.25


def two_by_two(native):
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    p = s.compile([(x * y + 1.0).sin() + (x - y) ** 2, (x * y + 1.0).cos()])
    if native:
        p.compile_native()
    return p


def points(n, seed=5):
    rng = np.random.default_rng(seed + n)
    return rng.uniform(-2.0, 2.0, n), rng.uniform(-2.0, 2.0, n)


def numpy_outputs(xs, ys):
    return np.column_stack([np.sin(xs * ys + 1.0) + (xs - ys) ** 2, np.cos(xs * ys + 1.0)])


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def c_order_outputs(p, xs, ys):
    want = p.eval_many(np.column_stack([xs, ys]), out=np.empty((len(xs), 2)))
    np.testing.assert_allclose(want, numpy_outputs(xs, ys), rtol=1e-13, atol=1e-13)
    return want


def stride_3(xs, ys):
    wide = np.full((len(xs), 3), SENTINEL)
    wide[:, 0], wide[:, 1] = xs, ys
    return wide[:, :2]


def column_slice(xs, ys):
    wide = np.full((len(xs), 4), SENTINEL)
    wide[:, 1], wide[:, 2] = xs, ys
    return wide[:, 1:3]


def flat_strided(xs, ys):
    flat = np.full(4 * len(xs), SENTINEL)
    flat[::2] = np.column_stack([xs, ys]).ravel()
    return flat[::2]


def misaligned_fortran(xs, ys):
    raw = np.zeros(16 * len(xs) + 1, dtype=np.uint8)[1:].view(np.float64)
    raw[:] = np.concatenate([xs, ys])
    a = raw.reshape(2, len(xs)).T
    assert not a.flags.aligned
    return a


def three_axes(xs, ys):
    # Shape (10, M / 10, 2) over memory laid out as (M / 10, 10, 2): no two
    # strides reach its points, so it is copied whole.
    n = len(xs)
    a = np.empty((n // 10, 10, 2)).transpose(1, 0, 2)
    a[...] = np.column_stack([xs, ys]).reshape(10, n // 10, 2)
    return a


INPUT_LAYOUTS = {
    "C": lambda xs, ys: np.column_stack([xs, ys]),
    "Fortran": lambda xs, ys: np.vstack([xs, ys]).T,
    "rows of stride 3": stride_3,
    "column slice": column_slice,
    "negative strides": lambda xs, ys: np.column_stack([ys[::-1], xs[::-1]])[::-1, ::-1],
    "rows backwards": lambda xs, ys: np.column_stack([xs[::-1], ys[::-1]])[::-1],
    "flat, strided": flat_strided,
    "Fortran, misaligned": misaligned_fortran,
    "three axes": three_axes,
}

# An out is a view of a base array filled with sentinels: (base, view of it).
OUT_LAYOUTS = {
    "C": (lambda n: np.full((n, 2), SENTINEL), lambda b: b),
    "Fortran": (lambda n: np.full((2, n), SENTINEL), lambda b: b.T),
    "2 of 5 columns": (lambda n: np.full((n, 5), SENTINEL), lambda b: b[:, 1:3]),
    "negative strides": (lambda n: np.full((n, 2), SENTINEL), lambda b: b[::-1, ::-1]),
    "rows backwards": (lambda n: np.full((n, 2), SENTINEL), lambda b: b[::-1]),
    "flat, strided": (lambda n: np.full(4 * n, SENTINEL), lambda b: b[::2]),
    "three axes": (lambda n: np.full((n // 10, 10, 2), SENTINEL), lambda b: b.transpose(1, 0, 2)),
}


def expected_base(make_base, view, n, outputs):
    """The base array as it must be after the call: sentinels but for the view."""
    want = make_base(n)
    v = view(want)
    v[...] = outputs.reshape(v.shape)
    return want


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("layout", INPUT_LAYOUTS)
def test_eval_many_reads_every_input_layout_bit_for_bit(layout, n, native):
    p = two_by_two(native)
    xs, ys = points(n)
    want = c_order_outputs(p, xs, ys)
    inputs = INPUT_LAYOUTS[layout](xs, ys)
    before = np.array(inputs, copy=True)
    got = p.eval_many(inputs, out=np.empty((n, 2)))
    np.testing.assert_array_equal(bits(got), bits(want))
    np.testing.assert_array_equal(bits(p.eval_many(inputs)), bits(want.ravel()))
    np.testing.assert_array_equal(bits(inputs), bits(before))


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("inputs", ["C", "Fortran", "rows of stride 3"])
@pytest.mark.parametrize("layout", OUT_LAYOUTS)
def test_eval_many_writes_every_out_layout_and_nothing_around_it(layout, inputs, n, native):
    p = two_by_two(native)
    xs, ys = points(n)
    want = c_order_outputs(p, xs, ys)
    make_base, view = OUT_LAYOUTS[layout]
    base = make_base(n)
    out = view(base)
    assert p.eval_many(INPUT_LAYOUTS[inputs](xs, ys), out=out) is out
    np.testing.assert_array_equal(bits(base), bits(expected_base(make_base, view, n, want)))


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("layout", [
    lambda xs: np.repeat(xs, 3)[::3],
    lambda xs: xs[::-1].copy()[::-1],
    lambda xs: np.column_stack([xs, xs, xs])[:, 1],
    lambda xs: np.asfortranarray(xs.reshape(len(xs) // 10, 10)),          # any shape: read in C order
    lambda xs: xs.reshape(len(xs) // 10, 10)[::-1, ::-1].copy()[::-1, ::-1],  # one stride of -8
], ids=["strided", "backwards", "a column", "Fortran", "backwards in two axes"])
def test_a_one_input_program_reads_any_shape_in_any_layout(layout, n, native):
    s = _kelto.Scope()
    x = s.input()
    p = s.compile([(x * x + 1.0).sin(), x - 0.5])
    if native:
        p.compile_native()
    xs, _ = points(n)
    want = p.eval_many(xs.copy(), out=np.empty((n, 2)))
    np.testing.assert_allclose(want[:, 0], np.sin(xs * xs + 1.0), rtol=1e-13, atol=1e-13)
    base = np.full((2, n + 3), SENTINEL)
    out = base[:, 3:].T                                       # a strided out around the points
    assert p.eval_many(layout(xs), out=out) is out
    np.testing.assert_array_equal(bits(out), bits(want))
    assert (base[:, :3] == SENTINEL).all()


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("inputs", ["C", "Fortran", "negative strides", "rows of stride 3", "Fortran, misaligned"])
@pytest.mark.parametrize("layout", ["C", "Fortran", "2 of 5 columns", "negative strides", "flat, strided"])
def test_eval_reads_and_writes_one_point_in_every_layout(layout, inputs, native):
    # A row of each layout is one point of its strides: eval takes it, and
    # writes into a row of each out layout.
    n = 50
    p = two_by_two(native)
    xs, ys = points(n)
    want = c_order_outputs(p, xs, ys)
    rows = INPUT_LAYOUTS[inputs](xs, ys)
    make_base, view = OUT_LAYOUTS[layout]
    base = make_base(n)
    out = view(base).reshape(n, 2)
    assert np.shares_memory(out, base)
    for i in (0, 17, n - 1):
        np.testing.assert_array_equal(bits(p.eval(rows[i])), bits(want[i]))
        row = out[i]
        assert p.eval(rows[i], out=row) is row
    expected = make_base(n)
    view(expected).reshape(n, 2)[[0, 17, n - 1]] = want[[0, 17, n - 1]]
    np.testing.assert_array_equal(bits(base), bits(expected))


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("overlap", [
    lambda base: (base[1:], base[1:]),               # out is the inputs themselves
    lambda base: (base[:-1], base[1:]),              # out one row past the inputs
    lambda base: (base[1:], base[:-1]),              # out one row before them
    lambda base: (base[1:].T.copy().T, base[1:]),    # apart: a copy, not a view
], ids=["same", "one row on", "one row back", "apart"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_an_out_over_the_inputs_gets_the_outputs_of_the_inputs_as_they_were(order, overlap, n, native):
    p = two_by_two(native)
    base = np.asarray(np.random.default_rng(n).uniform(-2.0, 2.0, (n + 1, 2)), order=order)
    inputs, out = overlap(base)
    xs, ys = inputs[:, 0].copy(), inputs[:, 1].copy()
    want = c_order_outputs(p, xs, ys)
    assert p.eval_many(inputs, out=out) is out
    np.testing.assert_array_equal(bits(out), bits(want))
