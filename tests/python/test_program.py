"""Closing a scope into a program and evaluating it from Python.

Programs whose outputs are their own inputs make the oracle trivial: every
argument form must come back as the values it holds, in row-major order.
"""
import array
import ast
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import _kelto
from conftest import collect_garbage_here, identity, is_panic, run_in_thread


def misaligned(values):
    raw = bytearray(8 * len(values) + 1)
    a = np.frombuffer(raw, dtype=np.float64, offset=1, count=len(values))
    a[:] = values
    assert not a.flags.aligned
    return a


class Floaty:
    def __float__(self):
        return 4.25


M23 = np.arange(6.0).reshape(2, 3) + 0.5
ROWS = [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1.5, [1.0, 2.0], M23), [1.5, 1.0, 2.0] + ROWS),
        ((np.asfortranarray(M23),), ROWS),
        ((np.arange(12.0).reshape(2, 6)[:, ::2] + 0.5,), [0.5, 2.5, 4.5, 6.5, 8.5, 10.5]),
        ((M23[::-1, ::-1],), ROWS[::-1]),
        ((M23.astype(">f8"),), ROWS),  # byte-swapped: numpy converts it
        ((np.array([3.0], dtype=">f8"), 2.0), [3.0, 2.0]),  # one element: float() takes it where numpy allows, else numpy converts it
        ((M23.astype(np.float32),), ROWS),  # item size 4: numpy converts it
        ((np.array(2.5), 1), [2.5, 1.0]),
        ((3, True, (4, 5)), [3.0, 1.0, 4.0, 5.0]),
        (([[1, 2], [3, 4]],), [1.0, 2.0, 3.0, 4.0]),  # nested: numpy's 2-D array
        (("2.5", ["1", 2]), [2.5, 1.0, 2.0]),  # numpy parses the strings
        ((Floaty(), np.float64(7.0)), [4.25, 7.0]),
        ((array.array("d", [1.0, 2.0]), memoryview(array.array("d", [3.0]))), [1.0, 2.0, 3.0]),
        ((misaligned([1.0, 2.0, 3.0]),), [1.0, 2.0, 3.0]),
        ((np.zeros((0, 3)), [], ()), []),
    ],
)
def test_eval_gathers_every_argument_form(args, expected):
    p = identity(len(expected))
    assert p.eval(*args) == expected


def test_misaligned_matrix_keeps_its_row_order():
    a = misaligned(ROWS).reshape(2, 3)
    assert identity(6).eval(a.T) == [0.5, 3.5, 1.5, 4.5, 2.5, 5.5]


@pytest.mark.parametrize(
    "args, exc",
    [
        (([1.0, "x"],), ValueError),  # numpy cannot parse "x"
        ((object(),), TypeError),
        ((None,), None),  # numpy makes NaN of None: no error, one value
    ],
)
def test_numpy_errors_come_back_unchanged(args, exc):
    p = identity(1)
    if exc is None:
        assert np.isnan(p.eval(*args)[0])
    else:
        with pytest.raises(exc):
            p.eval(*args)


@pytest.mark.parametrize("args, got", [((1.0, [2.0, 3.0, 4.0]), 4), ((1.0,), 1), ((), 0)])
def test_eval_counts_values_not_arguments(args, got):
    with pytest.raises(ValueError, match=f"^expected 3 inputs, got {got}$"):
        identity(3).eval(*args)


def test_eval_values_spread_over_arguments_alike():
    p = identity(3)
    assert p.eval(1.0, [2.0, 3.0]) == p.eval(1.0, 2.0, 3.0) == p.eval(np.array([1.0, 2.0, 3.0]))


# ---- out buffers ----


def test_out_receives_the_outputs_in_row_major_order():
    out = np.zeros((2, 3))
    result = identity(6).eval(*ROWS, out=out)
    assert result is out
    assert out.tolist() == [ROWS[:3], ROWS[3:]]


@pytest.mark.parametrize(
    "make_out",
    [
        lambda: np.zeros((3, 4))[:, ::2],  # strided
        lambda: np.zeros((2, 3), order="F"),
        lambda: array.array("d", [0.0] * 6),
        lambda: memoryview(bytearray(48)).cast("d"),
    ],
)
def test_out_of_any_layout_is_filled_in_c_order(make_out):
    out = make_out()
    assert identity(6).eval(*ROWS, out=out) is out
    assert np.asarray(out).reshape(-1).tolist() == ROWS


def readonly(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "out, exc, message",
    [
        (np.zeros(6, dtype=np.float32), TypeError, "out takes a buffer of float64"),
        (np.zeros(6, dtype=np.int64), TypeError, "out takes a buffer of float64"),
        (bytearray(48), TypeError, "out takes a buffer of float64"),
        (b"\0" * 48, TypeError, "out takes a buffer of float64"),
        ([0.0] * 6, TypeError, "out takes a buffer of float64"),
        (np.zeros(6, dtype=">f8"), TypeError, "out takes a buffer of float64"),
        (misaligned([0.0] * 6), TypeError, "out takes a buffer of float64"),
        (readonly(misaligned([0.0] * 6)), TypeError, "out takes a buffer of float64"),
        (readonly(np.zeros(6)), BufferError, "cannot write to read-only buffer"),
        (readonly(np.zeros(5)), BufferError, "cannot write to read-only buffer"),
        (memoryview(array.array("d", [0.0] * 6)).toreadonly(), BufferError, "cannot write to read-only buffer"),
        (
            np.zeros((5,)),
            BufferError,
            r"slice to copy from \(of length 6\) does not match buffer length of 5",
        ),
        (
            np.zeros((2, 4)),
            BufferError,
            r"slice to copy from \(of length 6\) does not match buffer length of 8",
        ),
    ],
)
def test_unusable_out_buffers(out, exc, message):
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(exc, match=f"^{message}$"):
        identity(6).eval(*ROWS, out=out)
    if before is not None:
        assert np.array_equal(np.asarray(out), before)


def test_out_length_message_names_outputs_then_elements():
    with pytest.raises(BufferError, match=r"of length 5\) does not match buffer length of 6"):
        identity(5).eval(*ROWS[:5], out=np.zeros((2, 3)))


def test_zero_dimensional_out_takes_the_one_output():
    # A buffer of no dimensions has neither shape nor strides, by the buffer
    # protocol's own rule; it still holds one float64.
    out = np.zeros(())
    assert identity(1).eval(2.5, out=out) is out
    assert out[()] == 2.5
    with pytest.raises(BufferError, match=r"^slice to copy from \(of length 2\) does not match buffer length of 1$"):
        identity(2).eval(1.0, 2.0, out=np.zeros(()))
    with pytest.raises(TypeError, match="^out takes a buffer of float64$"):
        identity(1).eval(2.5, out=np.zeros((), dtype=np.float32))


def test_program_without_outputs():
    s = _kelto.Scope()
    s.input()
    p = s.compile([])
    assert (p.n_inputs, p.n_outputs) == (1, 0)
    assert p.eval(1.0) == []
    out = np.zeros(0)
    assert p.eval(1.0, out=out) is out
    assert p.eval(1.0, out=None) == []


def test_out_is_keyword_only():
    with pytest.raises(ValueError, match="expected 1 inputs, got 2"):
        identity(1).eval(1.0, np.zeros(1))


# ---- eval_many ----


def test_eval_many_runs_vectors_back_to_back():
    s = _kelto.Scope()
    a, b = s.input(), s.input()
    p = s.compile([b, a, 7.0])
    assert p.eval_many([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]) == [2.0, 1.0, 7.0, 4.0, 3.0, 7.0, 6.0, 5.0, 7.0]
    assert p.eval_many(np.arange(6.0).reshape(3, 2)) == [1.0, 0.0, 7.0, 3.0, 2.0, 7.0, 5.0, 4.0, 7.0]
    out = np.zeros((3, 3))
    assert p.eval_many([1.0, 2.0] * 3, out) is out
    assert p.eval_many(inputs=[1.0, 2.0] * 3, out=out) is out
    assert out[:, 2].tolist() == [7.0, 7.0, 7.0]
    assert p.eval_many([]) == []


def test_eval_many_refuses_a_partial_vector():
    p = identity(2)
    with pytest.raises(ValueError, match="^5 inputs are not a whole number of vectors of 2$"):
        p.eval_many([1.0] * 5)


def test_eval_many_without_inputs_counts_every_value():
    s = _kelto.Scope()
    p = s.compile([2.5, 1.0])
    assert p.n_inputs == 0
    assert p.eval_many([0.0] * 4) == [2.5, 1.0] * 4
    assert p.eval_many([]) == []
    assert p.eval() == [2.5, 1.0]


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("inputs, points", [
    (np.ones((3, 0)), 3),
    ([[], [], []], 3),
    (((), ()), 2),
    (np.ones((2, 2, 0)), 4),
    (np.ones((0, 0)), 0),
    (np.ones((3, 0))[::2], 2),
    (np.broadcast_to(np.ones((1, 0)), (5, 0)), 5),
], ids=["array", "rows", "tuples", "3d", "no rows", "strided", "broadcast"])
def test_eval_many_without_inputs_takes_a_point_per_empty_row(inputs, points, native):
    s = _kelto.Scope()
    p = s.compile([2.5, 1.0])
    if native:
        p.compile_native()
    assert p.eval_many(inputs) == [2.5, 1.0] * points
    out = np.zeros((points, 2))
    assert p.eval_many(inputs, out=out) is out
    np.testing.assert_array_equal(out, np.tile([2.5, 1.0], (points, 1)))
    with pytest.raises(BufferError, match=re.escape(f"(of length {2 * points}) does not match buffer length of {2 * points + 2}")):
        p.eval_many(inputs, out=np.zeros(2 * points + 2))


@pytest.mark.parametrize("inputs, shape", [
    (np.ones((2, 3)), "(2, 3)"),
    ([[1.0], [2.0]], "(2, 1)"),
    (np.ones((3, 0, 2)), "(3, 0, 2)"),
])
def test_eval_many_without_inputs_refuses_rows_of_values(inputs, shape):
    s = _kelto.Scope()
    p = s.compile([2.5])
    out = np.zeros(6)
    message = f"eval_many takes one point per row, an array of shape (M, 0); got shape {shape}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        p.eval_many(inputs, out=out)
    assert not out.any()


# Counts of outputs past 2^64 wrap around in 64 bits: each is refused before
# anything runs, `out` untouched. A child runs each, since a count that wraps
# can end the process.
HUGE_BATCH = r"""
import sys
import numpy as np
import _kelto

outputs, inputs, backend, with_out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "out"
s = _kelto.Scope()
xs = [s.input() for _ in range(inputs)]
p = s.compile([sum(xs) + i for i in range(outputs)])
if backend == "native":
    p.compile_native()
points = np.broadcast_to(np.arange(1.0, inputs + 1.0), (2**58, inputs))
out = np.full(3, 7.0) if with_out else None
try:
    p.eval_many(points, out=out)
except MemoryError as e:
    print(e)
if with_out:
    assert (out == 7.0).all(), out
"""


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("with_out", ["list", "out"])
@pytest.mark.parametrize("outputs, inputs", [(32, 2), (64, 2), (128, 2), (256, 2), (64, 1), (65, 1)])
def test_eval_many_refuses_a_count_of_outputs_past_any_buffer(outputs, inputs, backend, with_out):
    run = subprocess.run([sys.executable, "-c", HUGE_BATCH, str(outputs), str(inputs), backend, with_out],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert run.stdout == f"storing the outputs needs {2**58 * outputs} float64 values " \
                         f"({2**61 * outputs / 2**30:.1f} GiB), more than could be allocated\n"


def test_eval_many_out_errors():
    p = identity(2)
    with pytest.raises(BufferError, match="of length 4"):
        p.eval_many([1.0] * 4, np.zeros(3))
    with pytest.raises(TypeError, match="out takes a buffer of float64"):
        p.eval_many([1.0] * 4, out=[0.0] * 4)


def test_eval_many_argument_errors():
    p = identity(2)
    with pytest.raises(TypeError, match="missing required argument 'inputs'"):
        p.eval_many()
    with pytest.raises(TypeError, match="positional"):
        p.eval_many([1.0, 2.0], None, None)


XS = np.linspace(-1.0, 2.0, 6)
YS = np.linspace(3.0, 0.5, 6)
POINTS = np.column_stack([XS, YS])


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("with_out", [False, True], ids=["list", "out"])
@pytest.mark.parametrize("inputs", [
    POINTS,
    np.asfortranarray(POINTS),
    np.vstack([XS, YS]).T,
    POINTS[::-1][::-1],
    POINTS.ravel(),
    POINTS.ravel().tolist(),
    POINTS.tolist(),
    POINTS.reshape(3, 2, 2),
], ids=["rows", "fortran", "transposed back", "strided", "flat array", "flat list", "nested list", "3d"])
def test_eval_many_reads_points_along_the_last_axis(inputs, with_out, native):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x - y, x * y, 2.0])
    if native:
        p.compile_native()
    want = np.column_stack([XS - YS, XS * YS, np.full(6, 2.0)]).ravel()
    out = np.zeros((6, 3)) if with_out else None
    got = p.eval_many(inputs, out=out)
    if with_out:
        assert got is out
    np.testing.assert_array_equal(np.asarray(got).ravel(), want)


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("inputs, shape", [
    (np.vstack([XS, YS]), "(2, 6)"),               # one row per input: the costliest trip-up
    (np.zeros((4, 3)), "(4, 3)"),                  # a whole number of points, read across the rows
    (np.zeros((3, 5)), "(3, 5)"),
    (np.zeros((6, 2, 1)), "(6, 2, 1)"),
    (np.zeros((2, 0)), "(2, 0)"),
    (np.vstack([XS, YS]).tolist(), "(2, 6)"),
    (np.broadcast_to(1.0, (2, 6)), "(2, 6)"),
])
@pytest.mark.parametrize("with_out", [False, True], ids=["list", "out"])
def test_eval_many_refuses_points_across_the_rows(inputs, shape, with_out, native):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x - y, x * y])
    if native:
        p.compile_native()
    out = np.zeros(12) if with_out else None
    message = f"eval_many takes one point per row, an array of shape (M, 2); got shape {shape}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        p.eval_many(inputs, out=out)
    if with_out:
        assert not out.any()


@pytest.mark.parametrize("inputs", [np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(3, 2).T,
                                    np.arange(6.0).reshape(1, 2, 3), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]])
def test_eval_many_of_one_input_takes_any_shape(inputs):
    # Every value is a point, whatever the layout.
    s = _kelto.Scope()
    x = s.input()
    p = s.compile([x * 2.0])
    want = (np.asarray(inputs, dtype=np.float64).ravel() * 2.0).tolist()
    assert p.eval_many(inputs) == want
    p.compile_native()
    assert p.eval_many(inputs) == want


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("make_out", [
    lambda: array.array("d"),
    lambda: np.zeros(0),
    lambda: np.zeros((0, 2)),
    lambda: memoryview(bytearray()).cast("d"),
], ids=["array.array", "numpy", "numpy 2d", "memoryview"])
def test_empty_out_of_any_kind_takes_no_outputs(make_out, native):
    p = identity(2)
    if native:
        p.compile_native()
    out = make_out()
    assert p.eval_many([], out=out) is out
    s = _kelto.Scope()
    s.input()
    q = s.compile([])
    out = make_out()
    assert q.eval(1.0, out=out) is out


def three_outputs(native):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x - y, x * y, (x + y).exp()])
    if native:
        p.compile_native()
    return p


POINTS = np.column_stack([XS[:5], YS[:5]])
POINT_OUTPUTS = np.column_stack([XS[:5] - YS[:5], XS[:5] * YS[:5], np.exp(XS[:5] + YS[:5])])


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("make_out, shape", [
    (lambda: np.zeros((3, 5)), "(3, 5)"),                   # one row per output: the costliest trip-up
    (lambda: np.zeros((5, 3)).T, "(3, 5)"),
    (lambda: np.zeros((15, 1)), "(15, 1)"),
    (lambda: np.zeros((1, 15)), "(1, 15)"),
    (lambda: np.zeros((5, 3, 1)), "(5, 3, 1)"),
    (lambda: np.zeros((3, 4)), "(3, 4)"),                   # of the wrong size too: the layout is told first
    (lambda: misaligned(np.zeros(15)).reshape(3, 5), "(3, 5)"),
])
@pytest.mark.parametrize("writeable", [True, False], ids=["writable", "read-only"])
def test_eval_many_refuses_an_out_of_outputs_across_the_rows(make_out, shape, writeable, native):
    p = three_outputs(native)
    out = make_out()
    out.flags.writeable = writeable
    message = f"eval_many writes one point per row, an out of shape (M, 3); got shape {shape}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        p.eval_many(POINTS, out=out)
    assert not out.any()


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("make_out", [
    lambda: np.zeros(15),
    lambda: np.zeros((5, 3)),
    lambda: np.zeros((5, 3), order="F"),
    lambda: np.zeros((3, 5)).T,                              # transposed back: one row per point
    lambda: np.zeros((5, 6))[:, ::2],
    lambda: np.zeros((5, 1, 3)),
    lambda: array.array("d", bytes(120)),
], ids=["flat", "C", "Fortran", "transposed", "strided", "three-dimensions", "array.array"])
def test_eval_many_fills_an_out_of_one_point_per_row(make_out, native):
    p = three_outputs(native)
    out = make_out()
    assert p.eval_many(POINTS, out=out) is out
    np.testing.assert_allclose(np.asarray(out).reshape(5, 3), POINT_OUTPUTS, rtol=1e-15)


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
def test_an_out_of_one_value_per_point_takes_any_shape(native):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    one, none = s.compile([x * y]), s.compile([])
    if native:
        one.compile_native()
        none.compile_native()
    for shape in [(5,), (1, 5), (5, 1), (5, 1, 1)]:
        out = np.zeros(shape)
        assert one.eval_many(POINTS, out=out) is out
        np.testing.assert_array_equal(out.ravel(), XS[:5] * YS[:5])
    for shape in [(0,), (0, 3), (3, 0)]:
        out = np.zeros(shape)
        assert none.eval_many(POINTS, out=out) is out
    # eval's out holds one point: any shape of n_outputs values.
    out = np.zeros((3, 1))
    assert three_outputs(native).eval(POINTS[0], out=out) is out
    np.testing.assert_allclose(out.ravel(), POINT_OUTPUTS[0], rtol=1e-15)


# ---- refusing an unusable out before anything runs ----

SENTINEL = -7.25


def sentinels(n, dtype=np.float64):
    return np.full(n, SENTINEL, dtype=dtype)


def contents(out):
    """What `out` holds, to tell that a refused call left it as it was."""
    if isinstance(out, (str, list)):
        return list(out)
    return memoryview(out).tobytes()


def wrong_count(n, m):
    return rf"^slice to copy from \(of length {n}\) does not match buffer length of {m}$"


NOT_FLOAT64 = "^out takes a buffer of float64$"
READ_ONLY = "^cannot write to read-only buffer$"

# Each row: the out a call producing n outputs is handed, and what it raises.
# Where more than one thing is wrong, the first of these wins: not an aligned
# float64 buffer, read-only, the wrong element count.
OUT_REFUSALS = [
    ("str", lambda n: "out", TypeError, lambda n: NOT_FLOAT64),
    ("list", lambda n: [SENTINEL] * n, TypeError, lambda n: NOT_FLOAT64),
    ("bytearray", lambda n: bytearray(sentinels(n).tobytes()), TypeError, lambda n: NOT_FLOAT64),
    ("float32", lambda n: sentinels(n, np.float32), TypeError, lambda n: NOT_FLOAT64),
    ("int64", lambda n: sentinels(n, np.int64), TypeError, lambda n: NOT_FLOAT64),
    ("big-endian", lambda n: sentinels(n, ">f8"), TypeError, lambda n: NOT_FLOAT64),
    ("misaligned", lambda n: misaligned([SENTINEL] * n), TypeError, lambda n: NOT_FLOAT64),
    ("float32 of the wrong count", lambda n: sentinels(n + 1, np.float32), TypeError, lambda n: NOT_FLOAT64),
    ("misaligned read-only", lambda n: readonly(misaligned([SENTINEL] * n)), TypeError, lambda n: NOT_FLOAT64),
    ("read-only", lambda n: readonly(sentinels(n)), BufferError, lambda n: READ_ONLY),
    ("read-only memoryview", lambda n: memoryview(array.array("d", [SENTINEL] * n)).toreadonly(),
     BufferError, lambda n: READ_ONLY),
    ("read-only of the wrong count", lambda n: readonly(sentinels(n - 1)), BufferError, lambda n: READ_ONLY),
    ("one short", lambda n: sentinels(n - 1), BufferError, lambda n: wrong_count(n, n - 1)),
    ("one over", lambda n: sentinels(n + 1), BufferError, lambda n: wrong_count(n, n + 1)),
    ("a row over", lambda n: sentinels((n // 3 + 1, 3)), BufferError, lambda n: wrong_count(n, n + 3)),
    ("array.array one short", lambda n: array.array("d", [SENTINEL] * (n - 1)), BufferError,
     lambda n: wrong_count(n, n - 1)),
]

# Each call, with the number of outputs it produces: eval one point's
# n_outputs, eval_many M x n_outputs, with the inputs read in place or gathered.
OUT_CALLS = [
    ("eval in place", lambda p, out: p.eval(POINTS[0], out=out), 3),
    ("eval gathered", lambda p, out: p.eval(*POINTS[0].tolist(), out=out), 3),
    ("eval_many in place", lambda p, out: p.eval_many(POINTS, out=out), 15),
    ("eval_many gathered", lambda p, out: p.eval_many(POINTS.tolist(), out=out), 15),
]


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("call, n", [row[1:] for row in OUT_CALLS], ids=[row[0] for row in OUT_CALLS])
@pytest.mark.parametrize("make_out, exc, message", [row[1:] for row in OUT_REFUSALS],
                         ids=[row[0] for row in OUT_REFUSALS])
def test_an_unusable_out_is_refused_and_left_as_it_was(make_out, exc, message, call, n, native):
    p = three_outputs(native)
    out = make_out(n)
    before = contents(out)
    with pytest.raises(exc, match=message(n)):
        call(p, out)
    assert contents(out) == before
    # The same call with a usable out gives the outputs, so the refusal was the out's alone.
    good = sentinels(n)
    assert call(p, good) is good
    np.testing.assert_allclose(good, POINT_OUTPUTS.ravel()[:n], rtol=1e-15)


# Faults of the inputs are told before any fault of the out, its layout included.
@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("make_out", [
    lambda: "out",
    lambda: np.zeros(15, dtype=np.float32),
    lambda: readonly(np.zeros(15)),
    lambda: np.zeros(14),
    lambda: np.zeros((3, 5)),
], ids=["str", "float32", "read-only", "wrong count", "rows of outputs"])
@pytest.mark.parametrize("call, exc, message", [
    (lambda p, out: p.eval(1.0, 2.0, 3.0, out=out), ValueError, "^expected 2 inputs, got 3$"),
    (lambda p, out: p.eval(POINTS, out=out), ValueError, "^expected 2 inputs, got 10$"),
    (lambda p, out: p.eval(object(), out=out), TypeError, None),
    (lambda p, out: p.eval_many([1.0] * 5, out=out), ValueError,
     "^5 inputs are not a whole number of vectors of 2$"),
    (lambda p, out: p.eval_many(POINTS.T, out=out), ValueError,
     re.escape("eval_many takes one point per row, an array of shape (M, 2); got shape (2, 5)")),
], ids=["eval count", "eval array count", "eval ungatherable", "eval_many partial vector", "eval_many layout"])
def test_input_faults_are_told_before_out_faults(call, exc, message, make_out, native):
    with pytest.raises(exc, match=message) as raised:
        call(three_outputs(native), make_out())
    assert "out" not in str(raised.value)


# The layout of an out of several dimensions is told first (see the refusal of
# outputs across the rows above), but only a float64 buffer has one to tell.
# Past it, the out's faults come in eval's order.
@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
@pytest.mark.parametrize("make_out, exc, message", [
    (lambda: np.zeros((3, 5), dtype=np.float32), TypeError, NOT_FLOAT64),
    (lambda: misaligned(np.zeros(12)).reshape(4, 3), TypeError, NOT_FLOAT64),
    (lambda: readonly(np.zeros((4, 3))), BufferError, READ_ONLY),
    (lambda: np.zeros((4, 3)), BufferError, wrong_count(15, 12)),
], ids=["float32 rows of outputs", "misaligned rows of points, too few", "read-only rows of points, too few",
        "rows of points, too few"])
def test_eval_many_refuses_an_out_of_rows_of_points_as_eval_does(make_out, exc, message, native):
    out = make_out()
    with pytest.raises(exc, match=message):
        three_outputs(native).eval_many(POINTS, out=out)
    assert not out.any()


NOTHING_RUNS = r"""
import os, resource, sys
import numpy as np
import _kelto

M = 4_000_000
native = sys.argv[1] == "native"


def refused(n):
    readonly = np.zeros(n)
    readonly.flags.writeable = False
    misaligned = np.zeros(8 * n + 1, dtype=np.uint8)[1:].view(np.float64)
    return ["out", np.zeros(n, dtype=np.float32), misaligned, readonly, np.zeros(n - 1)]


def under_the_limit(call, outs):
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
    for out in outs + [None]:
        try:
            call(out)
            print("ran")
        except Exception as e:
            print(f"{type(e).__name__}: {e}")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def threads():
    return len(os.listdir("/proc/self/task"))


s = _kelto.Scope()
x, y = s.input(), s.input()
many = s.compile([x - y, x * y, (x + y).exp()])
if native:
    many.compile_native()
points = np.random.default_rng(0).uniform(-1.0, 1.0, size=(M, 2))
before = threads()
under_the_limit(lambda out: many.eval_many(points, out=out), refused(3 * M))
print(threads() - before)
out = np.empty((M, 3))
assert many.eval_many(points, out=out) is out
print(threads() - before)
xs, ys = points[:, 0], points[:, 1]
np.testing.assert_allclose(out, np.column_stack([xs - ys, xs * ys, np.exp(xs + ys)]), rtol=1e-15)

wide = s.compile([x] * M)
if native:
    wide.compile_native()
under_the_limit(lambda out: wide.eval(0.5, 1.5, out=out), refused(M))
"""


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
def test_a_refused_out_runs_nothing(native):
    # Deterministic witnesses, no clock. With the address space limited to
    # what the child holds plus 16 MiB, the outputs array of 4e6 points of
    # three outputs (91.6 MiB), or of one point of 4e6 outputs (30.5 MiB),
    # cannot be allocated: a refusal other than MemoryError means the call
    # stopped before it, and the same call without out shows that it would
    # have run into the limit. The worker pool starts with the first native
    # eval_many that runs, so no new thread means none ran.
    done = subprocess.run([sys.executable, "-c", NOTHING_RUNS, "native" if native else "interpreted"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    refusals = [
        "TypeError: out takes a buffer of float64",
        "TypeError: out takes a buffer of float64",
        "TypeError: out takes a buffer of float64",
        "BufferError: cannot write to read-only buffer",
    ]
    assert lines[:6] == refusals + [
        "BufferError: slice to copy from (of length 12000000) does not match buffer length of 11999999",
        "MemoryError: storing the outputs needs 12000000 float64 values (91.6 MiB), more than could be allocated",
    ]
    started_by_refusals, started_by_a_run = int(lines[6]), int(lines[7])
    assert started_by_refusals == 0
    assert (started_by_a_run > 0) == native
    assert lines[8:13] == refusals + [
        "BufferError: slice to copy from (of length 4000000) does not match buffer length of 3999999",
    ]
    assert lines[13].startswith("MemoryError")


def test_eval_many_says_how_much_memory_it_needed():
    # More than any address space holds, so that no overcommit setting lets it through.
    p = identity(1)
    # A broadcast along one stride is read where it lies; only its outputs need room.
    with pytest.raises(MemoryError, match=r"^storing the outputs needs 100000000000000 float64 values "
                                          r"\(745058\.1 GiB\), more than could be allocated$"):
        p.eval_many(np.broadcast_to(1.0, (10**14,)))
    # Two strides that do not make rows of points: the array is gathered whole first.
    with pytest.raises(MemoryError, match=r"^gathering the inputs needs 100000000000000 float64 values "
                                          r"\(745058\.1 GiB\), more than could be allocated$"):
        p.eval_many(np.broadcast_to(np.arange(2.0)[:, None], (2, 5 * 10**13)))
    assert p.eval_many(np.broadcast_to(1.0, (3,))) == [1.0, 1.0, 1.0]


SHORT_OF_MEMORY = """
import ctypes, os, re, resource, sys
import numpy as np
import _kelto

inner = _kelto.Scope()
a, b = inner.input(), inner.input()
callee = inner.compile([_kelto.reduce("sum", [(a * float(i) + b).sin() for i in range(200_000)])])
del a, b, inner
outer = _kelto.Scope()
x, y = outer.input(), outer.input()
program = outer.compile([_kelto.reduce("sum", [callee.compose(x + float(k), y)[0] for k in range(8)])])
if sys.argv[1] == "native":
    program.compile_native()
points = np.random.default_rng(0).uniform(size=(64, 2))
# Compiling leaves megabytes free inside the heap, room for the work arrays of
# a few workers without new address space: what failed would depend on how
# many workers took one. Blocks below the mmap threshold hold that room until
# the limit is lifted, so that a margin is all the room a call gets.
class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
if mallinfo2 is None:
    sys.exit("the C library has no mallinfo2")
mallinfo2.restype = MallInfo2
filler = [bytearray(1 << 15) for _ in range(mallinfo2().fordblks >> 15)]

def limited(call, margin):
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + margin, resource.RLIM_INFINITY))
    try:
        return repr(call()[0])
    except MemoryError as e:
        return str(e)

# A batch with room for no work array; one point with room for the program's
# own (1.5 MiB native, 3.1 MiB interpreted), a callee's short of it.
lines = [limited(lambda: program.eval_many(points), 1 << 20),
         limited(lambda: program.eval(points[0]), 5 << 19)]
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
del filler
lines.append(repr(program.eval_many(points)))
print("\\n".join(lines))
"""


@pytest.mark.parametrize("native", [False, True], ids=["interpreted", "native"])
def test_a_callees_memory_error_says_how_much_it_needed(native):
    """A callee of 200,000 live values called at 8 sites, evaluated with the
    address space limited to what the process holds plus a margin, the room
    free inside its heap held, so that what fails does not depend on how many
    workers take a work array: a batch under 1 MiB, which no work array fits,
    and one point under 2.5 MiB, which fits the native program's own but not
    a callee's beside it."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", SHORT_OF_MEMORY, "native" if native else "interpreted"],
                          capture_output=True, text=True, timeout=120, env=env)
    if done.stderr.strip() == "the C library has no mallinfo2":
        pytest.skip("the C library has no mallinfo2, to tell the room free inside the heap")
    assert done.returncode == 0, done.stderr
    *during, after = done.stdout.splitlines()
    needed = re.compile(r"^(the program's|a callee's) work array needs (\d+) float64 values "
                        r"\((\d+\.\d) MiB\), more than could be allocated$")
    found = [needed.match(line) for line in during]
    # The interpreter's work array holds its callees' work areas; native code
    # gives each callee a work array of its own besides the program's.
    assert [m and m[1] for m in found] == ["the program's", "a callee's" if native else "the program's"], done.stdout
    # Each holds the callee's live values at once, and says so in MiB too.
    for m in found:
        assert int(m[2]) >= 200_000 and m[3] == f"{int(m[2]) * 8 / 2**20:.1f}", m[0]
    # The process goes on: with the limit lifted, the same call gives the numbers.
    points = np.random.default_rng(0).uniform(size=(64, 2))
    i = np.arange(200_000.0)
    want = [sum(np.sin((x + k) * i + y).sum() for k in range(8)) for x, y in points]
    np.testing.assert_allclose(ast.literal_eval(after), want, rtol=1e-9, atol=1e-8)


# ---- closing a scope ----


def test_compile_counts_and_attributes():
    s = _kelto.Scope()
    x, y = s.input("x"), s.input("y")
    p = s.compile([y, 2.5, x])
    assert (p.n_inputs, p.n_outputs, p.pattern) == (2, 3, None)
    assert isinstance(p.n_ops, int)
    assert p.eval(1.0, 2.0) == [2.0, 2.5, 1.0]
    with pytest.raises(AttributeError):
        p.n_inputs = 3


def test_scope_stays_open_after_compile():
    s = _kelto.Scope()
    x = s.input()
    p1 = s.compile([x])
    y = s.input()
    p2 = s.compile([y, x])
    assert (p1.n_inputs, p2.n_inputs) == (1, 2)
    assert p1.eval(3.0) == [3.0]
    assert p2.eval(3.0, 4.0) == [4.0, 3.0]


def test_repeated_inputs_take_one_value_per_position():
    s = _kelto.Scope()
    a = s.input("a")
    s.input("a")
    p = s.compile([a])
    assert p.n_inputs == 2
    assert len(p.eval(1.0, 2.0)) == 1


@pytest.mark.parametrize(
    "outputs, exc, message, note",
    [
        ((1.0,), TypeError, None, "while processing 'outputs'"),
        (None, TypeError, None, "while processing 'outputs'"),
        ([1.0, "x"], TypeError, "^outputs must be tracers or numbers$", None),
        ([object()], TypeError, "^outputs must be tracers or numbers$", None),
        ([_kelto.Scope().input()], ValueError, "^tracers from different scopes$", None),
    ],
)
def test_compile_argument_errors(outputs, exc, message, note):
    s = _kelto.Scope()
    s.input()
    with pytest.raises(exc, match=message) as info:
        s.compile(outputs)
    assert getattr(info.value, "__notes__", [None]) == [note]


def test_compile_of_a_tracer_from_another_thread_panics():
    t = _kelto.Scope().input()
    error_type, message = run_in_thread(lambda: _kelto.Scope().compile([t]))["error"]
    assert is_panic(error_type)
    assert "_kelto::Tracer is unsendable, but sent to another thread" in message


# ---- sharing a program between threads ----


def test_program_is_shared_between_threads():
    p = identity(3)
    collect_garbage_here()
    results = [None] * 8

    def work(i):
        results[i] = [p.eval(float(i), [1.0, 2.0]) for _ in range(200)][-1]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [[float(i), 1.0, 2.0] for i in range(8)]


def test_programs_outlive_their_scope_and_cross_threads():
    p = identity(2)
    box = run_in_thread(lambda: p.eval(1.0, 2.0))
    assert box == {"value": [1.0, 2.0]}
    assert sys.getrefcount(p) >= 2


# ---- dump and long tapes ----


def test_dump_text():
    s = _kelto.Scope()
    x, y = s.input("x"), s.input()
    assert s.compile([y, x, x]).dump() == "outputs [i1, i0, i0]\n"
    assert s.compile([]).dump() == "outputs []\n"
    p = s.compile([y, 2.5])
    lines = p.dump().splitlines()
    assert len(lines) == p.n_ops + 1
    assert lines[-1].startswith("outputs [i1, ")
    assert "    0: s0 <- Const(2.5)" in lines


@pytest.mark.parametrize("n_ops", [255, 256, 600])
def test_long_tapes_evaluate_around_the_lock_threshold(n_ops):
    s = _kelto.Scope()
    consts = [0.5 + i for i in range(n_ops)]
    p = s.compile(consts)
    assert p.n_ops == n_ops
    results = [run_in_thread(lambda: p.eval()) for _ in range(4)]
    assert all(r == {"value": consts} for r in results)
    assert p.eval_many([0.0, 0.0]) == consts + consts
