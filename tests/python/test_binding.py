"""Argument handling, access flags and thread binding shared by every class."""
import gc
import re
import sys
import threading

import numpy as np
import pytest

import _kelto
from conftest import collect_garbage_here, is_panic, malloc_in_use, run_in_thread


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.input(1, 2), "positional"),
        (lambda s: s.input(nam="x"), "unexpected keyword argument 'nam'"),
        (lambda s: s.input("x", name="y"), "multiple values for argument 'name'"),
        (lambda s: s.constant(), "missing required argument 'v'"),
        (lambda s: s.constant(1, 2), "positional"),
        (lambda s: s.n_inputs(1), "positional"),
        (lambda s: s.n_nodes(x=1), "takes no keyword arguments"),
    ],
)
def test_argument_count_and_keyword_errors(scope, call, message):
    with pytest.raises(TypeError, match=message) as info:
        call(scope)
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "call, name, exc",
    [
        (lambda s: s.input(3), "name", TypeError),
        (lambda s: s.input(b"x"), "name", TypeError),
        (lambda s: s.constant("1.5"), "v", TypeError),
        (lambda s: s.constant(None), "v", TypeError),
        (lambda s: s.constant(10**400), "v", OverflowError),
    ],
)
def test_conversion_errors_carry_the_argument_note(scope, call, name, exc):
    with pytest.raises(exc) as info:
        call(scope)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_keywords_are_accepted_by_name(scope):
    assert scope.input(name="x").__class__ is _kelto.Tracer
    scope.constant(v=2.0)
    assert scope.n_inputs() == 1


@pytest.mark.parametrize(
    "use",
    [
        lambda s, t: s.n_nodes(),
        lambda s, t: s.n_inputs(),
        lambda s, t: s.input(),
        lambda s, t: s.constant(1.0),
    ],
)
def test_scope_used_on_another_thread_panics(capfd, use):
    s = _kelto.Scope()
    t = s.input()
    box = run_in_thread(lambda: use(s, t))
    assert "value" not in box
    error_type, message = box["error"]
    assert is_panic(error_type)
    assert "_kelto::Scope is unsendable, but sent to another thread" in message
    err = capfd.readouterr().err
    assert "_kelto::Scope is unsendable, but sent to another thread" in err
    # The report names the file by its place in the source tree, not the build machine's path.
    assert re.search(r"panicked at py/src/\w+\.cpp:\d+:", err), err
    assert s.n_inputs() == 1  # still usable on its own thread


def test_objects_of_a_finished_thread_stay_bound_to_it(capfd):
    # Thread identities may be reused after a thread ends; the binding must not.
    made = run_in_thread(lambda: (lambda s: (s, s.input()))(_kelto.Scope()))["value"]
    for _ in range(8):
        box = run_in_thread(lambda: made[0].n_nodes())
        assert is_panic(box["error"][0])
    capfd.readouterr()


def test_panic_is_not_caught_by_except_exception():
    s = _kelto.Scope()

    def body():
        try:
            s.n_nodes()
        except Exception:
            return "caught"

    assert is_panic(run_in_thread(body)["error"][0])


def traced_objects(n=20_000):
    """A scope of n inputs chained into one sum (a graph of megabytes) and
    one Scope, Tracer and Method of it, by class name; nothing else of the
    scope is kept."""
    s = _kelto.Scope()
    xs = [s.input() for _ in range(n)]
    f = _kelto.reduce("sum", [(xs[i] * xs[i + 1]).sin() for i in range(n - 1)])
    return {"Scope": s, "Tracer": f, "Method": xs[0].cos}


# The objects each case keeps. A list is cleared from its end, by the
# releasing thread and by the cyclic collector alike, so the first goes last.
KEPT = {
    "Scope": ["Scope"],
    "Tracer": ["Tracer"],
    "Method": ["Method"],
    "tracer last": ["Tracer", "Method", "Scope"],
    "scope last": ["Scope", "Method", "Tracer"],
}


def release_by_last_reference(taken):
    """Releases the list that `taken()` gives up on another thread."""
    holder = taken()
    return run_in_thread(holder.clear)


def release_by_the_cyclic_collector(taken):
    """The list that `taken()` gives up becomes garbage of a cycle, which a
    collection on another thread releases (the collector runs on whichever
    thread allocates)."""
    holder = taken()
    holder.append(holder)
    del holder
    box = {}
    th = threading.Thread(target=lambda: box.update(value=gc.collect()))
    th.start()
    th.join()
    return {"value": None} if box.get("value", 0) > 0 else box


@pytest.mark.parametrize("release", [release_by_last_reference, release_by_the_cyclic_collector])
@pytest.mark.parametrize("kept", list(KEPT))
def test_objects_released_on_another_thread_free_their_scope(monkeypatch, capfd, kept, release):
    collect_garbage_here()
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    gc.disable()  # only the other thread's collection may find the cycle
    try:
        before = malloc_in_use()
        objects = traced_objects()
        holder = [[objects[name] for name in KEPT[kept]]]
        assert [type(o).__name__ for o in holder[0]] == KEPT[kept]
        del objects
        held = malloc_in_use()
        assert release(lambda: holder.pop()) == {"value": None}
        after = malloc_in_use()
    finally:
        gc.enable()
    assert seen == []
    assert "unsendable" not in capfd.readouterr().err
    if before is not None:
        assert held - before > 2 << 20  # the scope's graph
        assert after - before < (held - before) / 8, (before, held, after)


def test_objects_of_a_finished_thread_are_released_here(monkeypatch, capfd):
    collect_garbage_here()
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    before = malloc_in_use()
    holder = run_in_thread(lambda: list(traced_objects().values()))["value"]
    held = malloc_in_use()
    holder.clear()
    after = malloc_in_use()
    assert seen == []
    assert "unsendable" not in capfd.readouterr().err
    if before is not None:
        assert after - before < (held - before) / 8, (before, held, after)


# Each call converts an argument whose conversion takes a new input of the
# same scope, as tracing code may: the input is the scope's like any other,
# and the call goes on with it.
INPUT_DURING_CONVERSION = {
    "compile, an output's __float__": lambda s, x, n: s.compile([x, n("__float__", 2.0)]),
    "jacobian, an output's __float__": lambda s, x, n: s.jacobian([x, n("__float__", 2.0)]),
    "jacobian, wrt's __index__": lambda s, x, n: s.jacobian([x], [n("__index__", 0)]),
    "sparse_jacobian, an output's __float__": lambda s, x, n: s.sparse_jacobian([x * x, n("__float__", 2.0)]),
    "sparse_jacobian, wrt's __index__": lambda s, x, n: s.sparse_jacobian([x], [n("__index__", 0)]),
    "gradient, wrt's __index__": lambda s, x, n: s.gradient(x, [n("__index__", 0)]),
}


@pytest.mark.parametrize("case", list(INPUT_DURING_CONVERSION))
def test_an_input_taken_while_an_argument_converts_joins_the_scope(scope, case):
    x = scope.input()
    taken = []

    def number(method, value):
        def convert(self):
            taken.append(scope.input())
            return value

        return type("Tracing", (), {method: convert})()

    program = INPUT_DURING_CONVERSION[case](scope, x, number)
    assert len(taken) == 1 and scope.n_inputs() == 2
    assert program.n_inputs == 2
    # Every input of the scope at the close is an input of the program.
    assert program.eval(3.0, 5.0) == program.eval_many([3.0, 5.0])


def test_a_conversion_may_read_the_scope_it_converts_for(scope):
    x = scope.input()

    class Reading:
        def __index__(self):
            return scope.n_inputs() - 1

    assert scope.gradient(x, [Reading()]).n_outputs == 1


class ConversionError(ValueError):
    """A number's own failure to convert, which is not "not a number"."""


def number_raising(method, error):
    """A number read through `method` (__float__ or __index__) alone, which raises `error`."""
    def convert(self):
        raise error

    return type("RaisingNumber", (), {method: convert})()


def product_program():
    s = _kelto.Scope()
    a, b = s.input("a"), s.input("b")
    return s.compile([a * b])


# Every place a Python operand becomes a node of the scope of `x`, with `k`
# the operand converted.
OPERAND_ENTRY_POINTS = [
    pytest.param(lambda s, x, k: x + k, id="x + k"),
    pytest.param(lambda s, x, k: k + x, id="k + x"),
    pytest.param(lambda s, x, k: x - k, id="x - k"),
    pytest.param(lambda s, x, k: k - x, id="k - x"),
    pytest.param(lambda s, x, k: x * k, id="x * k"),
    pytest.param(lambda s, x, k: k * x, id="k * x"),
    pytest.param(lambda s, x, k: x / k, id="x / k"),
    pytest.param(lambda s, x, k: k / x, id="k / x"),
    pytest.param(lambda s, x, k: x // k, id="x // k"),
    pytest.param(lambda s, x, k: k // x, id="k // x"),
    pytest.param(lambda s, x, k: x % k, id="x % k"),
    pytest.param(lambda s, x, k: k % x, id="k % x"),
    pytest.param(lambda s, x, k: x ** k, id="x ** k"),
    pytest.param(lambda s, x, k: k ** x, id="k ** x"),
    pytest.param(lambda s, x, k: x < k, id="x < k"),
    pytest.param(lambda s, x, k: x <= k, id="x <= k"),
    pytest.param(lambda s, x, k: x == k, id="x == k"),
    pytest.param(lambda s, x, k: x != k, id="x != k"),
    pytest.param(lambda s, x, k: k < x, id="k < x"),
    pytest.param(lambda s, x, k: k >= x, id="k >= x"),
    pytest.param(lambda s, x, k: x.arctan2(k), id="x.arctan2(k)"),
    pytest.param(lambda s, x, k: x.power(k), id="x.power(k)"),
    pytest.param(lambda s, x, k: x.maximum(k), id="x.maximum(k)"),
    pytest.param(lambda s, x, k: x.select(k, 1.0), id="x.select(k, 1.0)"),
    pytest.param(lambda s, x, k: _kelto.select(x, k, 1.0), id="select"),
    pytest.param(lambda s, x, k: _kelto.reduce("sum", [x, k]), id="reduce"),
    pytest.param(lambda s, x, k: _kelto.solve([x], [k]), id="solve"),
    pytest.param(lambda s, x, k: _kelto.matmul([x], [k], 1), id="matmul"),
    pytest.param(lambda s, x, k: s.compile([x, k]), id="compile outputs"),
    pytest.param(lambda s, x, k: s.jacobian([x, k]), id="jacobian outputs"),
    pytest.param(lambda s, x, k: product_program().compose(x, k), id="compose inputs"),
]


@pytest.mark.parametrize("make_error", [KeyboardInterrupt, MemoryError, lambda: ConversionError("no value")],
                         ids=["KeyboardInterrupt", "MemoryError", "own ValueError"])
@pytest.mark.parametrize("method", ["__float__", "__index__"])
@pytest.mark.parametrize("call", OPERAND_ENTRY_POINTS)
def test_a_conversions_own_exception_reaches_the_caller_unchanged(call, method, make_error):
    s = _kelto.Scope()
    x = s.input("x")
    error = make_error()
    with pytest.raises(type(error)) as info:
        call(s, x, number_raising(method, error))
    assert info.value is error


@pytest.mark.parametrize("call", OPERAND_ENTRY_POINTS)
def test_an_int_too_large_for_a_float_overflows_as_in_float_arithmetic(call):
    with pytest.raises(OverflowError) as expected:
        1.0 + 10**400
    s = _kelto.Scope()
    x = s.input("x")
    with pytest.raises(OverflowError) as info:
        call(s, x, 10**400)
    assert str(info.value) == str(expected.value) == "int too large to convert to float"


@pytest.mark.parametrize("call", [
    lambda x, k: x + k,
    lambda x, k: k + x,
    lambda x, k: x * k,
    lambda x, k: k ** x,
])
def test_an_array_operand_is_left_to_numpy(call):
    # float() of an array of one or more dimensions is a TypeError: not a
    # number to the tracer, which hands the operation to numpy, elementwise.
    x = _kelto.Scope().input("x")
    for k in (np.array([1.0, 2.0]), np.array([3.0])):
        assert x.__add__(k) is NotImplemented
        got = call(x, k)
        assert isinstance(got, np.ndarray) and got.shape == k.shape
        assert all(isinstance(item, _kelto.Tracer) for item in got)
