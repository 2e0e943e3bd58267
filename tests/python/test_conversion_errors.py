"""What evaluation does when converting an argument raises.

A conversion that refuses its object (TypeError, ValueError) hands the
argument on to the next reading, numpy at last, which converts it again. Any
other exception is the caller's: it comes out of eval, eval_many and a
Dispatch call as raised, from the first conversion that raised it, and no
conversion runs twice for it.
"""
import math
import subprocess
import sys

import numpy as np
import pytest

import _kelto
from conftest import identity


class OwnValueError(ValueError):
    """A subclass of a refusal is a refusal."""


class Identity(_kelto.Dispatch):
    """The identity over every value of the arguments. It has no `_traced`:
    a call that asked it would raise AttributeError."""

    def _trace(self, shapes):
        n = sum(1 if s is None else math.prod(s) for s in shapes)
        return identity(n), (n,)


def counted_numbers(n, fail_at, error):
    """n numbers 0.0, 1.0, ...; their conversions share one count (returned),
    and the `fail_at`-th conversion, only that one, raises `error`."""
    calls = []

    class Number:
        def __init__(self, value):
            self.value = value

        def __float__(self):
            calls.append(self.value)
            if len(calls) == fail_at:
                raise error
            return self.value

    return [Number(float(i)) for i in range(n)], calls


# Each call evaluates the identity on three numbers, with the number of
# conversions when the second one refuses: numpy converts again the argument
# that refused, or every element of the sequence that held it.
CALLS = [
    ("eval, a bare argument", lambda numbers: identity(3).eval(*numbers), 4),
    ("eval, a list element", lambda numbers: identity(3).eval(numbers), 5),
    ("eval, a tuple element", lambda numbers: identity(3).eval(tuple(numbers)), 5),
    ("eval_many of a list", lambda numbers: identity(1).eval_many(numbers), 5),
    ("eval_many of a tuple", lambda numbers: identity(1).eval_many(tuple(numbers)), 5),
    ("Dispatch, a bare argument", lambda numbers: list(Identity()(*numbers)), 4),
    ("Dispatch, a list element", lambda numbers: list(Identity()(numbers)), 5),
    ("Dispatch.program, a list element", lambda numbers: Identity().program(numbers).eval(0.0, 1.0, 2.0), 5),
]
CALL_IDS = [row[0] for row in CALLS]
CALL_ROWS = [row[1:] for row in CALLS]

NOT_REFUSALS = [KeyboardInterrupt, SystemExit, MemoryError, RecursionError, OverflowError, ZeroDivisionError]
REFUSALS = [TypeError, ValueError, OwnValueError]


@pytest.mark.parametrize("call, refused_calls", CALL_ROWS, ids=CALL_IDS)
@pytest.mark.parametrize("kind", NOT_REFUSALS, ids=lambda kind: kind.__name__)
def test_a_conversions_own_exception_reaches_the_caller_unchanged(call, refused_calls, kind):
    error = kind("the second conversion's")
    numbers, calls = counted_numbers(3, 2, error)
    with pytest.raises(kind) as raised:
        call(numbers)
    assert raised.value is error
    assert calls == [0.0, 1.0]


@pytest.mark.parametrize("call, refused_calls", CALL_ROWS, ids=CALL_IDS)
@pytest.mark.parametrize("kind", REFUSALS, ids=lambda kind: kind.__name__)
def test_a_refused_conversion_goes_on_to_numpy(call, refused_calls, kind):
    numbers, calls = counted_numbers(3, 2, kind("not a number to me"))
    assert call(numbers) == [0.0, 1.0, 2.0]
    assert len(calls) == refused_calls


def test_a_dispatch_call_inside_a_trace_keeps_a_conversions_interrupt():
    # Only arguments gathering refused can be a trace's: an interrupt of a
    # conversion is raised without asking `_traced` whether to compose.
    class Composing(Identity):
        def __init__(self):
            self.asked = []

        def _traced(self, args):
            self.asked.append(args)
            return True

        def _compose(self, *args):
            return "composed"

    interrupt = KeyboardInterrupt()
    numbers, calls = counted_numbers(1, 1, interrupt)
    d = Composing()
    with pytest.raises(KeyboardInterrupt) as raised:
        d(numbers[0], _kelto.Scope().input())
    assert raised.value is interrupt
    assert calls == [0.0] and d.asked == []
    # A tracer is refused by its conversion and still composes.
    assert d(_kelto.Scope().input(), 1.0) == "composed"


INTERRUPTED_BATCH = r"""
import os, signal, threading, time
import _kelto

converted = []
started = threading.Event()

class Slow:
    # A number whose conversion runs Python code, as Fraction's and mpmath's do.
    def __float__(self):
        converted.append(self)
        if len(converted) == 100:
            started.set()
        time.sleep(0.001)
        return 1.0

def interrupt():
    started.wait()
    os.kill(os.getpid(), signal.SIGINT)

s = _kelto.Scope()
x = s.input()
p = s.compile([x * 2.0])
numbers = [Slow() for _ in range(2000)]
threading.Thread(target=interrupt).start()
try:
    p.eval_many(numbers)
    print("returned", len(converted))
except KeyboardInterrupt:
    print("interrupted", len(converted))
"""


def test_ctrl_c_during_a_batchs_conversions_raises_keyboard_interrupt():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_BATCH], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    outcome, converted = done.stdout.split()
    assert outcome == "interrupted"
    # The signal came at the 100th conversion; the batch stopped soon after,
    # converting nothing twice.
    assert 100 <= int(converted) < 2000


needs_buffer_hook = pytest.mark.skipif(sys.version_info < (3, 12),
                                       reason="a class exports a buffer from Python from 3.12 on")


class Exporter:
    """Any object whose buffer request raises `error`; counts the requests."""

    def __init__(self, error):
        self.error = error
        self.requests = 0

    def __buffer__(self, flags):
        self.requests += 1
        raise self.error


@needs_buffer_hook
@pytest.mark.parametrize("call", [
    lambda p, x: p.eval(x),
    lambda p, x: p.eval_many(x),
    lambda p, x: Identity()(x),
], ids=["eval", "eval_many", "Dispatch"])
@pytest.mark.parametrize("kind", NOT_REFUSALS, ids=lambda kind: kind.__name__)
def test_a_buffer_requests_own_exception_reaches_the_caller(call, kind):
    error = kind("from __buffer__")
    x = Exporter(error)
    with pytest.raises(kind) as raised:
        call(identity(1), x)
    assert raised.value is error
    assert x.requests == 1


@needs_buffer_hook
@pytest.mark.parametrize("call", [
    lambda p, out: p.eval(1.0, 2.0, out=out),
    lambda p, out: p.eval(np.array([1.0, 2.0]), out=out),
    lambda p, out: p.eval_many([1.0, 2.0], out=out),
], ids=["eval", "eval in place", "eval_many"])
@pytest.mark.parametrize("kind", NOT_REFUSALS + [TypeError, ValueError, BufferError], ids=lambda kind: kind.__name__)
def test_an_outs_buffer_request_raises_its_own_exception(call, kind):
    error = kind("from __buffer__")
    out = Exporter(error)
    if kind in (TypeError, ValueError, BufferError):
        # The buffer protocol's refusals: out is not a float64 buffer.
        with pytest.raises(TypeError, match="^out takes a buffer of float64$"):
            call(identity(2), out)
    else:
        with pytest.raises(kind) as raised:
            call(identity(2), out)
        assert raised.value is error
        assert out.requests == 1
