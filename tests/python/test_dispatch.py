"""Dispatch: one program per argument shape, traced on demand by a subclass.

The subclasses here trace identity programs (the outputs are the inputs), so
the oracle of every call is numpy's own row-major flattening of the arguments.
"""
import array
import gc
import math
import re
import subprocess
import sys
import textwrap
import threading
import types
import weakref

import numpy as np
import pytest

import _kelto
from conftest import identity


def size(shape):
    return 1 if shape is None else math.prod(shape)


def flat(args):
    """The values a call with `args` gathers, by numpy."""
    if not args:
        return np.zeros(0)
    return np.concatenate([np.ravel(np.asarray(a, dtype=np.float64)) for a in args])


def without_outputs(n):
    s = _kelto.Scope()
    for _ in range(n):
        s.input()
    return s.compile([])


def default_answer(shapes, n):
    return identity(n), None if n == 1 else (n,)


class Traced(_kelto.Dispatch):
    """Traces the identity over every value of the arguments and records the
    shapes it was asked for; `answer(shapes, n)` makes what `_trace` returns."""

    def __init__(self, answer=default_answer):
        self.traces = []
        self.answer = answer

    def _trace(self, shapes):
        self.traces.append(shapes)
        return self.answer(shapes, sum(size(s) for s in shapes))


def shifted(x):
    """The same shape, other values."""
    if isinstance(x, list):
        return [v + 1.0 for v in x]
    if isinstance(x, tuple):
        return tuple(v + 1.0 for v in x)
    return x + 1.0


M23 = np.arange(6.0).reshape(2, 3) + 0.5


@pytest.mark.parametrize(
    "args, shapes",
    [
        ((1.5,), (None,)),
        (([1.0, 2.0],), ((2,),)),
        (((1.0, 2.0, 3.0),), ((3,),)),
        ((M23,), ((2, 3),)),
        ((np.arange(24.0).reshape(2, 3, 4),), ((2, 3, 4),)),
        ((np.asfortranarray(M23),), ((2, 3),)),
        ((1.5, [1.0, 2.0], M23), (None, (2,), (2, 3))),
        ((np.zeros((0, 3)),), ((0, 3),)),
        ((), ()),
    ],
)
def test_a_new_shape_is_traced_once_then_served_from_the_cache(args, shapes):
    d = Traced()
    first = d(*args)
    assert d.traces == [shapes]
    again = tuple(shifted(a) for a in args)
    second = d(*again)
    assert d.traces == [shapes]  # the hit ran no Python code of the subclass
    for result, given in ((first, args), (second, again)):
        expected = flat(given)
        if expected.size == 1:
            assert type(result) is float and result == expected[0]
        else:
            assert isinstance(result, np.ndarray) and result.dtype == np.float64
            np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "forms",
    [
        [[1.0, 2.0], (3.0, 4.0), np.array([5.0, 6.0]), array.array("d", [7.0, 8.0]), [1, 2]],
        [1.5, 2, True, np.float64(3.0), np.array(4.0), np.array(5.0, dtype=">f8")],
        [[[1.0, 2.0], [3.0, 4.0]], np.ones((2, 2)), np.ones((2, 2), dtype=np.float32)],
    ],
    ids=["sequences-of-two", "numbers", "two-by-two"],
)
def test_arguments_of_one_shape_share_one_entry(forms):
    d = Traced()
    for x in forms:
        np.testing.assert_array_equal(np.ravel(d(x)), flat((x,)))
    assert len(d.traces) == 1
    assert len({id(d.program(x)) for x in forms}) == 1


def test_distinct_shapes_get_distinct_programs():
    d = Traced()
    calls = [(1.0,), ([1.0, 2.0],), ([1.0, 2.0, 3.0],), (np.ones((2, 3)),), (np.ones((3, 2)),),
             (np.ones(6),), (1.0, 2.0), ([1.0], 2.0), (1.0, [2.0])]
    programs = [d.program(*args) for args in calls]
    assert len(d.traces) == len(calls)
    assert len({id(p) for p in programs}) == len(calls)
    # program() and a call use the same cache, both ways round.
    for args, p in zip(calls, programs):
        d(*args)
        assert d.program(*args) is p
    assert len(d.traces) == len(calls)


@pytest.mark.parametrize(
    "answer, args, expected",
    [
        (lambda shapes, n: (identity(n), (2, 3)), ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0],),
         np.arange(1.0, 7.0).reshape(2, 3)),
        (lambda shapes, n: (identity(n), shapes[0]), (M23.T,), M23.T),
        # A scalar result is the first output; the others are not returned.
        (lambda shapes, n: (identity(n), None), ([7.0, 8.0, 9.0],), 7.0),
        # The empty shape is numpy's own: a zero-dimensional array of the one output.
        (lambda shapes, n: (identity(n), ()), (7.5,), np.array(7.5)),
    ],
    ids=["reshaped", "transposed-shape", "scalar-of-several", "zero-dimensional"],
)
def test_result_takes_the_traced_shape(answer, args, expected):
    d = Traced(answer)
    result = d(*args)
    if isinstance(expected, float):
        assert type(result) is float and result == expected
        return
    assert isinstance(result, np.ndarray) and result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)
    assert d(*args) is not result  # a new array per call


def raise_key_error(shapes, n):
    raise KeyError("from _trace")


@pytest.mark.parametrize(
    "answer, exc, match",
    [
        (lambda s, n: (identity(3), (2, 2)), ValueError,
         r"^_trace answered the shape \(2, 2\) for a program of 3 outputs"),
        (lambda s, n: (identity(n), [n]), TypeError, "tuple"),
        (lambda s, n: (identity(n), None, None), ValueError, "length 2"),
        (lambda s, n: [identity(n), None], TypeError, "tuple"),
        (lambda s, n: ("program", None), TypeError, "Program"),
        (raise_key_error, KeyError, "from _trace"),
        (lambda s, n: (identity(4), None), ValueError,
         r"^_trace answered a program of 4 inputs for the shapes \(\(3,\),\), which hold 3 values"),
        (lambda s, n: (identity(2), (2,)), ValueError,
         r"^_trace answered a program of 2 inputs for the shapes \(\(3,\),\), which hold 3 values"),
        (lambda s, n: (identity(n), (-1,)), ValueError, r"^_trace answered the shape \(-1,\)"),
        (lambda s, n: (without_outputs(n), None), ValueError,
         "a scalar result needs a program with at least one output"),
    ],
    ids=["shape-size", "list-shape", "three-tuple", "list-answer", "not-a-program", "trace-raises",
         "more-inputs", "fewer-inputs", "negative-shape", "scalar-without-outputs"],
)
def test_failing_calls(answer, exc, match):
    d = Traced(answer)
    for _ in range(2):
        with pytest.raises(exc, match=match):
            d([1.0, 2.0, 3.0])
    # A bad answer is never cached: the next call asks again.
    assert len(d.traces) == 2


class Reanswering(_kelto.Dispatch):
    """Answers `_trace` from a list of answers, one per trace."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.traces = 0

    def _trace(self, shapes):
        self.traces += 1
        return self.answers.pop(0)


class IndexFailure(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise IndexFailure("from __index__")


@pytest.mark.parametrize(
    "program, shape, outputs",
    [
        (lambda: identity(3), (2, 2), 3),
        (lambda: identity(3), (4,), 3),
        (lambda: identity(3), (1, 99), 3),
        (lambda: identity(3), (), 3),
        (lambda: identity(3), (3, 0), 3),
        (lambda: identity(3), (-1, -3), 3),
        (lambda: identity(3), (3.0,), 3),
        (lambda: identity(3), ("3",), 3),
        (lambda: identity(3), (True, 3), 3),
        (lambda: identity(3), (2**64 + 3,), 3),
        (lambda: without_outputs(3), (1,), 0),
        (lambda: without_outputs(3), (2**62, 2**62, 0), 0),
        (lambda: without_outputs(3), (0, 2**62), 0),
        (lambda: without_outputs(3), None, 0),
    ],
    ids=["2x2-for-3", "4-for-3", "1x99-for-3", "zero-dimensional-for-3", "empty-for-3", "negatives-for-3",
         "float-dimension", "str-dimension", "bool-dimension", "past-64-bits", "1-for-0", "too-big-for-numpy", "too-big-for-a-buffer",
         "scalar-for-0"],
)
def test_a_result_shape_that_does_not_hold_the_outputs_is_refused_when_traced(program, shape, outputs):
    good = identity(3) if outputs == 3 else without_outputs(3)
    good_shape = (3,) if outputs == 3 else (0,)
    d = Reanswering([(program(), shape), (program(), shape), (good, good_shape)])
    message = f"_trace answered {'a scalar result (shape None)' if shape is None else f'the shape {shape!r}'} " \
              f"for a program of {outputs} output{'' if outputs == 1 else 's'}"
    with pytest.raises(ValueError) as info:
        d.program([1.0, 2.0, 3.0])
    assert str(info.value).startswith(message)
    # Nothing was cached: the next call with these shapes traces again.
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        d([4.0, 5.0, 6.0])
    assert d.traces == 2
    # An answer that holds the outputs is cached and serves the calls after it.
    np.testing.assert_array_equal(d([7.0, 8.0, 9.0]), np.array([7.0, 8.0, 9.0])[:outputs])
    assert d.program([1.0, 2.0, 3.0]) is good
    assert d.traces == 3


def test_the_counts_in_a_refusal_are_singular_for_one():
    d = Reanswering([(identity(1), (2,))])
    with pytest.raises(ValueError, match=r"^_trace answered the shape \(2,\) for a program of 1 output: "):
        d(1.0)
    d = Reanswering([(identity(1), None)])
    with pytest.raises(ValueError, match=r"^_trace answered a program of 1 input for the shapes \(None, None\), "
                                         r"which hold 2 values: "):
        d(1.0, 2.0)
    d = Reanswering([(identity(2), None)])
    with pytest.raises(ValueError, match=r"^_trace answered a program of 2 inputs for the shapes \(None,\), "
                                         r"which hold 1 value: "):
        d(1.0)


class Drifting:
    """A dimension whose __index__ answers 3 the first time and 5 after."""

    def __init__(self):
        self.reads = 0

    def __index__(self):
        self.reads += 1
        return 3 if self.reads == 1 else 5


class Misreporting(tuple):
    """A shape whose sequence methods disagree with its items."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return 7

    def __iter__(self):
        return iter([7, 7])


@pytest.mark.parametrize("shape", [lambda: (Drifting(),), lambda: Misreporting((3,))], ids=["drifting", "misreporting"])
def test_a_result_shape_is_read_once_when_traced(shape):
    answer = shape()
    d = Reanswering([(identity(3), answer)])
    for k in range(3):
        result = d([1.0 + k, 2.0, 3.0])
        assert result.shape == (3,)
        np.testing.assert_array_equal(result, [1.0 + k, 2.0, 3.0])
    assert d.traces == 1
    if isinstance(answer[0], Drifting):
        assert answer[0].reads == 1


def test_a_dimension_whose_index_raises_reaches_the_caller():
    d = Reanswering([(identity(1), (RaisingIndex(),)), (identity(1), None)])
    with pytest.raises(IndexFailure, match="^from __index__$"):
        d(1.5)
    assert d(2.5) == 2.5
    assert d.traces == 2


def test_keyword_arguments_are_refused():
    d = Traced()
    for call in (lambda: d(x=1.0), lambda: d(1.0, x=1.0), lambda: d.program(x=1.0)):
        with pytest.raises(TypeError, match="keyword"):
            call()
    assert d.traces == []


def test_missing_trace_hook_raises_attribute_error():
    with pytest.raises(AttributeError, match="_trace"):
        _kelto.Dispatch()(1.0)


class Raises:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class Composing(Traced):
    """Answers `_traced` with `inside` (or raises it) and composes into a record."""

    def __init__(self, inside, compose=None):
        super().__init__()
        self.inside = inside
        self.compose = compose
        self.asked = []

    def _traced(self, args):
        self.asked.append(args)
        if isinstance(self.inside, BaseException):
            raise self.inside
        return self.inside

    def _compose(self, *args):
        if self.compose is not None:
            raise self.compose
        return ("composed", args)


def gathering_error(*args):
    """The exception gathering raises for `args`, by the path without hooks."""
    with pytest.raises(Exception) as info:
        Traced().program(*args)
    return info.type, str(info.value)


@pytest.mark.parametrize(
    "inside, compose, exc, match",
    [
        (True, None, None, None),
        (1, None, None, None),
        (False, None, "gathering", None),
        ([], None, "gathering", None),
        (OSError("from _traced"), None, OSError, "from _traced"),
        (Raises(), None, ZeroDivisionError, "truth"),
        (True, LookupError("from _compose"), LookupError, "from _compose"),
    ],
)
def test_tracer_arguments_fall_back_to_the_hooks(inside, compose, exc, match):
    t = _kelto.Scope().input()
    d = Composing(inside, compose)
    if exc is None:
        result = d(t, 2.0)
        assert result[0] == "composed" and result[1][0] is t and result[1][1] == 2.0
    elif exc == "gathering":
        with pytest.raises(Exception) as info:
            d(t, 2.0)
        assert (info.type, str(info.value)) == gathering_error(t, 2.0)
    else:
        with pytest.raises(exc, match=match):
            d(t, 2.0)
    assert len(d.asked) == 1 and d.asked[0][0] is t and d.asked[0][1] == 2.0
    assert d.traces == []


def test_program_raises_the_gathering_error_without_asking_traced():
    t = _kelto.Scope().input()
    d = Composing(True)
    with pytest.raises(Exception) as info:
        d.program(t)
    assert (info.type, str(info.value)) == gathering_error(t)
    assert d.asked == [] and d.traces == []


def test_threads_share_one_dispatch():
    # Tracers left in cycles by earlier tests must not be collected on a worker.
    gc.collect()
    # One shape's program is long enough to run without the interpreter lock.
    def answer(shapes, n):
        extra = 300 if shapes == ((5,),) else 0
        return identity(n, extra), (n + extra,)

    makers = [
        lambda v: [v, v + 1.0],
        lambda v: np.full((2, 3), v),
        lambda v: np.arange(5.0) + v,
        lambda v: (v, -v, 2.0 * v),
    ]
    d = Traced(answer)
    n_threads, n_calls = 8, 400
    failures = []
    start = threading.Barrier(n_threads)

    def worker(k):
        start.wait()
        for i in range(n_calls):
            v = float(k * n_calls + i)
            x = makers[(i + k) % len(makers)](v)
            got = d(x)
            want = flat((x,))
            if not np.array_equal(got[: want.size], want):
                failures.append((k, i, got, want))
            if got.size > want.size and not np.array_equal(got[want.size:], np.arange(300.0)):
                failures.append((k, i, "constants"))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(old)
    assert failures == []
    # Threads that miss one key at once may each trace it; no other tracing happens.
    assert {s for s in d.traces} == {((2,),), ((2, 3),), ((5,),), ((3,),)}
    assert len(d.traces) <= n_threads * len(makers)
    before = len(d.traces)
    for make in makers:
        assert d.program(make(1.0)) is d.program(make(2.0))
    assert len(d.traces) == before


REENTRANT_RELEASE = textwrap.dedent(
    """
    import _kelto

    calls = []

    class Shape(tuple):
        def __del__(self):
            # Runs when the cache drops this shape: calls the same Dispatch.
            calls.append(d(4.0))

    def identity(n):
        s = _kelto.Scope()
        return s.compile([s.input() for _ in range(n)])

    class Reentrant(_kelto.Dispatch):
        depth = 0

        def _trace(self, shapes):
            self.depth += 1
            if self.depth == 1:
                # The same key traced again inside: the inner entry goes in
                # first and the outer answer replaces it, dropping its Shape.
                inner = self(2.0)
                assert inner.tolist() == [2.0]
                return identity(1), None
            return identity(1), Shape((1,))

    d = Reentrant()
    assert d(1.0) == 1.0
    assert calls == [4.0], calls
    assert d.depth == 2
    del d
    print("ok")
    """
)


def test_a_replaced_entry_released_by_a_finaliser_that_calls_back():
    # Run apart: releasing the entry under the cache lock would hang the process.
    done = subprocess.run([sys.executable, "-c", REENTRANT_RELEASE], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_finaliser_calling_back_during_release_of_the_whole_cache():
    calls = []
    other = Traced()

    class Shape(tuple):
        def __del__(self):
            calls.append(other(3.0))

    d = Traced(lambda shapes, n: (identity(n), Shape((n,))))
    d([1.0, 2.0])
    del d
    gc.collect()
    assert calls == [3.0]


def test_a_cycle_through_the_cache_is_collected():
    program = identity(1)

    class Owned(tuple):
        pass

    class Cyclic(_kelto.Dispatch):
        def _trace(self, shapes):
            shape = Owned((1,))
            shape.owner = self  # the instance -> its cache -> this shape -> the instance
            return program, shape

    gc.collect()
    baseline = sys.getrefcount(program)
    d = Cyclic()
    np.testing.assert_array_equal(d(5.0), [5.0])
    assert sys.getrefcount(program) == baseline + 1
    alive = weakref.ref(d)
    del d
    gc.collect()
    assert alive() is None
    assert sys.getrefcount(program) == baseline


def test_base_and_subclass_instances_are_released():
    program = identity(2)

    def trace(self, shapes):
        return program, (2,)

    classes = [
        type("WithDict", (_kelto.Dispatch,), {"_trace": trace}),
        type("Slotted", (_kelto.Dispatch,), {"_trace": trace, "__slots__": ("x",)}),
    ]
    gc.collect()
    baseline = sys.getrefcount(program)
    for cls in classes:
        d = cls()
        np.testing.assert_array_equal(d([1.0, 2.0]), [1.0, 2.0])
        assert sys.getrefcount(program) == baseline + 1
        del d
        assert sys.getrefcount(program) == baseline
    base = _kelto.Dispatch(1, x=2)
    del base


@pytest.mark.parametrize(
    "numpy, exc",
    [(None, ImportError), (types.SimpleNamespace(), AttributeError)],
    ids=["not-importable", "without-empty"],
)
def test_creating_a_dispatch_needs_numpy(monkeypatch, numpy, exc):
    monkeypatch.setitem(sys.modules, "numpy", numpy)
    with pytest.raises(exc):
        Traced()


def test_class_shape_and_docstrings():
    cls = _kelto.Dispatch
    assert cls.__module__ == "builtins" and cls.__qualname__ == "Dispatch"
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == "(*_args, **_kwargs)"
    assert cls.__doc__.startswith("A traced function's programs by argument shapes, the base of the Python\n")
    assert cls.__doc__.endswith("for a scalar).")
    assert cls.program.__text_signature__ == "($self, *args)"
    assert cls.program.__doc__ == "The program traced for the shapes of `args`."

    class C(cls):
        pass

    assert isinstance(C(1, x=2), cls)
    assert isinstance(cls(1, 2, y=3), cls)
