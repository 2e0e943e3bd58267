"""Objects whose fields no constructor built.

The classes are mutable: once Python code replaces a class's `__new__`,
`object.__new__(cls)` (and `cls()` through the replacement) hands out an object
of zeroed memory. Every entry of every class refuses such an object with a
TypeError before it reads a field, and releasing one is silent.

Replacing `__new__` cannot be undone within a process (the interpreter keeps
the generic constructor slot), so the cases run in one child interpreter,
which reports each outcome on a line of its own; a crash shows as the first
case without an outcome.
"""
import gc
import json
import math
import subprocess
import sys
import threading

import pytest

import _kelto


def refused(kind):
    return ["raised", "TypeError", f"{kind} object is not initialized"]


# (kind of the unbuilt object `r`, the entry as written, the call). `e` holds
# built objects: a tracer `e.t` of scope `e.s`, a program `e.p` of one input,
# and `e.d`, a Dispatch subclass whose `_trace` answers an unbuilt Program.
# "Compiled" is a Python subclass of Dispatch, the documented use, defined
# before `Dispatch.__new__` is replaced.
ENTRIES = [
    ("Scope", "r.input()", lambda r, e: r.input()),
    ("Scope", "r.input('x')", lambda r, e: r.input("x")),
    ("Scope", "r.constant(1.0)", lambda r, e: r.constant(1.0)),
    ("Scope", "r.n_inputs()", lambda r, e: r.n_inputs()),
    ("Scope", "r.compile([])", lambda r, e: r.compile([])),
    ("Scope", "r.jacobian([t])", lambda r, e: r.jacobian([e.t])),
    ("Scope", "r.sparse_jacobian([t])", lambda r, e: r.sparse_jacobian([e.t])),
    ("Scope", "r.gradient(t)", lambda r, e: r.gradient(e.t)),
    ("Scope", "r.n_nodes()", lambda r, e: r.n_nodes()),
    ("Scope", "Scope.n_nodes(r, 1)", lambda r, e: type(r).n_nodes(r, 1)),
    ("Tracer", "math.floor(r)", lambda r, e: math.floor(r)),
    ("Tracer", "math.ceil(r)", lambda r, e: math.ceil(r)),
    ("Tracer", "math.trunc(r)", lambda r, e: math.trunc(r)),
    ("Tracer", "Tracer.select(r, t, 1.0)", lambda r, e: _kelto.Tracer.select(r, e.t, 1.0)),
    ("Tracer", "Tracer.expr(r)", lambda r, e: _kelto.Tracer.expr(r)),
    ("Tracer", "repr(r)", lambda r, e: repr(r)),
    ("Tracer", "str(r)", lambda r, e: str(r)),
    ("Tracer", "r < 1.0", lambda r, e: r < 1.0),
    ("Tracer", "1.0 < r", lambda r, e: 1.0 < r),
    ("Tracer", "r == t", lambda r, e: r == e.t),
    ("Tracer", "r != None", lambda r, e: r != None),  # noqa: E711
    ("Tracer", "-r", lambda r, e: -r),
    ("Tracer", "+r", lambda r, e: +r),
    ("Tracer", "abs(r)", lambda r, e: abs(r)),
    ("Tracer", "bool(r)", lambda r, e: bool(r)),
    ("Tracer", "float(r)", lambda r, e: float(r)),
    ("Tracer", "r.sin", lambda r, e: r.sin),
    ("Tracer", "r.__class__", lambda r, e: r.__class__),
    ("Tracer", "r + 1.0", lambda r, e: r + 1.0),
    ("Tracer", "1.0 + r", lambda r, e: 1.0 + r),
    ("Tracer", "r - 1.0", lambda r, e: r - 1.0),
    ("Tracer", "1.0 - r", lambda r, e: 1.0 - r),
    ("Tracer", "r * 2.0", lambda r, e: r * 2.0),
    ("Tracer", "r / 2.0", lambda r, e: r / 2.0),
    ("Tracer", "2.0 // r", lambda r, e: 2.0 // r),
    ("Tracer", "r % 2.0", lambda r, e: r % 2.0),
    ("Tracer", "r ** 2", lambda r, e: r**2),
    ("Tracer", "2.0 ** r", lambda r, e: 2.0**r),
    ("Tracer", "pow(r, 2, 3)", lambda r, e: pow(r, 2, 3)),
    ("Tracer", "r + object()", lambda r, e: r + object()),
    # The unbuilt tracer as an operand of built objects and module functions.
    ("Tracer", "t + r", lambda r, e: e.t + r),
    ("Tracer", "r * t", lambda r, e: r * e.t),
    ("Tracer", "t ** r", lambda r, e: e.t**r),
    ("Tracer", "t < r", lambda r, e: e.t < r),
    ("Tracer", "t.select(r, 1.0)", lambda r, e: e.t.select(r, 1.0)),
    ("Tracer", "t.arctan2(r)", lambda r, e: e.t.arctan2(r)),
    ("Tracer", "t.maximum(r)", lambda r, e: e.t.maximum(r)),
    ("Tracer", "s.compile([t, r])", lambda r, e: e.s.compile([e.t, r])),
    ("Tracer", "s.gradient(r)", lambda r, e: e.s.gradient(r)),
    ("Tracer", "s.jacobian([r])", lambda r, e: e.s.jacobian([r])),
    ("Tracer", "select(r, 1.0, t)", lambda r, e: _kelto.select(r, 1.0, e.t)),
    ("Tracer", "select(t, r, 1.0)", lambda r, e: _kelto.select(e.t, r, 1.0)),
    ("Tracer", "reduce('sum', [r, t])", lambda r, e: _kelto.reduce("sum", [r, e.t])),
    ("Tracer", "matmul([r], [t], 1)", lambda r, e: _kelto.matmul([r], [e.t], 1)),
    ("Tracer", "solve([t], [r])", lambda r, e: _kelto.solve([e.t], [r])),
    ("Tracer", "p.eval(r)", lambda r, e: e.p.eval(r)),
    ("Tracer", "p.compose(r)", lambda r, e: e.p.compose(r)),
    ("Method", "r()", lambda r, e: r()),
    ("Method", "r(t)", lambda r, e: r(e.t)),
    ("Method", "r(x=1)", lambda r, e: r(x=1)),
    ("Program", "r.eval()", lambda r, e: r.eval()),
    ("Program", "r.eval(1.0, out=None)", lambda r, e: r.eval(1.0, out=None)),
    ("Program", "r.eval_many([1.0])", lambda r, e: r.eval_many([1.0])),
    ("Program", "r.dump()", lambda r, e: r.dump()),
    ("Program", "r.compose(t)", lambda r, e: r.compose(e.t)),
    ("Program", "r.n_inputs", lambda r, e: r.n_inputs),
    ("Program", "r.n_outputs", lambda r, e: r.n_outputs),
    ("Program", "r.pattern", lambda r, e: r.pattern),
    ("Program", "r.n_ops", lambda r, e: r.n_ops),
    ("Program", "d(1.0), _trace answering r", lambda r, e: e.d(1.0)),
    ("Program", "d.program([1.0, 2.0]), _trace answering r", lambda r, e: e.d.program([1.0, 2.0])),
    ("Dispatch", "r(1.0)", lambda r, e: r(1.0)),
    ("Dispatch", "r(t)", lambda r, e: r(e.t)),
    ("Dispatch", "r(x=1)", lambda r, e: r(x=1)),
    ("Dispatch", "r.program(1.0)", lambda r, e: r.program(1.0)),
    ("Compiled", "r(1.0)", lambda r, e: r(1.0)),
    ("Compiled", "r([1.0, 2.0])", lambda r, e: r([1.0, 2.0])),
    ("Compiled", "r(t)", lambda r, e: r(e.t)),
    ("Compiled", "r.program(1.0)", lambda r, e: r.program(1.0)),
]

# Entries that refuse such an object in their own way, reading no field either.
OTHER_REFUSALS = [
    ("Tracer", "hash(r)", lambda r, e: hash(r), "unhashable type"),
    ("Tracer", "{r: 1}", lambda r, e: {r: 1}, "unhashable type"),
    ("Tracer", "iter(r)", lambda r, e: iter(r), "is not iterable"),
]

KINDS = ["Scope", "Tracer", "Method", "Program", "Dispatch", "Compiled"]

# A use of each kind, for the object that calling the class through its
# replaced constructor hands out.
FIRST_USE = {
    "Scope": lambda r: r.n_nodes(),
    "Tracer": lambda r: -r,
    "Method": lambda r: r(),
    "Program": lambda r: r.n_ops,
    "Dispatch": lambda r: r(1.0),
    "Compiled": lambda r: r(1.0),
}


def release_here(make):
    r = make()
    del r
    gc.collect()


def release_on_another_thread(make):
    holder = [make()]
    th = threading.Thread(target=holder.clear)
    th.start()
    th.join()
    gc.collect()


def release_in_a_cycle(make):
    r = make()
    r.self = r
    del r
    gc.collect()


def release_after_a_collection(make):
    r = make()
    gc.collect()
    del r


# (the release, kinds): each must end without a crash and report nothing as
# unraisable.
RELEASES = [
    (release_here, KINDS),
    (release_on_another_thread, KINDS),
    (release_in_a_cycle, ["Compiled"]),
    (release_after_a_collection, ["Dispatch", "Compiled"]),
]
RELEASE_CASES = [(kind, release.__name__) for release, kinds in RELEASES for kind in kinds]

# The classes whose `__new__` the child replaces, and every kind besides.
BUILT_CLASSES = ["Scope", "Tracer", "Method", "Program", "Dispatch"]
SHIPPED_CLASSES = BUILT_CLASSES + ["Compiled"]


# ---- the child interpreter ----


def outcome_of(call):
    try:
        value = call()
    except BaseException as e:  # PanicException derives from BaseException
        return ["raised", type(e).__name__, str(e)]
    return ["returned", type(value).__name__]


def report(key, outcome):
    print(json.dumps([key, outcome]), flush=True)


def child():
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(f"{u.exc_type.__name__}: {u.exc_value}")

    class Env:
        pass

    e = Env()
    e.s = _kelto.Scope()
    e.t = e.s.input()
    e.p = e.s.compile([e.t])

    class AnswersUnbuilt(_kelto.Dispatch):
        def _trace(self, shapes):
            return object.__new__(_kelto.Program), None

    class Compiled(_kelto.Dispatch):
        def _trace(self, shapes):
            raise AssertionError("an unbuilt Dispatch asked for a trace")

        def _traced(self, args):
            raise AssertionError("an unbuilt Dispatch asked whether it is traced")

    e.d = AnswersUnbuilt()
    classes = {
        "Scope": _kelto.Scope,
        "Tracer": _kelto.Tracer,
        "Method": type(e.t.sin),
        "Program": _kelto.Program,
        "Dispatch": _kelto.Dispatch,
        "Compiled": Compiled,
    }

    for name, cls in classes.items():
        report(f"{name}: object.__new__ as shipped", outcome_of(lambda: object.__new__(cls)))

    def raw_new(cls, *args, **kwargs):
        return object.__new__(cls)

    # Replacing the base's constructor reaches its subclasses too.
    for name in BUILT_CLASSES:
        classes[name].__new__ = raw_new
    make = {name: (lambda cls=cls: object.__new__(cls)) for name, cls in classes.items()}

    for name, cls in classes.items():
        report(f"{name}: {name}() is unbuilt", outcome_of(lambda: FIRST_USE[name](cls())))
    for kind, entry, call in ENTRIES:
        report(f"{kind}: {entry}", outcome_of(lambda: call(make[kind](), e)))
    for kind, entry, call, _ in OTHER_REFUSALS:
        report(f"{kind}: {entry}", outcome_of(lambda: call(make[kind](), e)))
    for release, kinds in RELEASES:
        for kind in kinds:
            del unraisable[:]
            release(make[kind])
            report(f"{kind}: {release.__name__}", ["unraisable", list(unraisable)])
    # Built objects made afterwards still work: only the replaced constructors
    # changed, not the classes' entries.
    report("built objects still work", outcome_of(lambda: e.s.compile([e.t * 2.0]).eval(1.5)))


# ---- the tests ----


@pytest.fixture(scope="module")
def outcomes():
    proc = subprocess.run([sys.executable, __file__], capture_output=True, text=True, timeout=300)
    found = dict(json.loads(line) for line in proc.stdout.splitlines())
    return found, proc


def outcome(outcomes, key):
    found, proc = outcomes
    if key not in found:
        last = list(found)[-1] if found else None
        pytest.fail(
            f"no outcome for {key!r}: the child ended with {proc.returncode} after {last!r}\n{proc.stderr[-2000:]}"
        )
    return found[key]


@pytest.mark.parametrize("name", SHIPPED_CLASSES)
def test_object_new_is_refused_as_shipped(outcomes, name):
    kind, exc, message = outcome(outcomes, f"{name}: object.__new__ as shipped")
    assert (kind, exc) == ("raised", "TypeError")
    assert "is not safe" in message


@pytest.mark.parametrize("name", KINDS)
def test_calling_a_class_through_a_replaced_constructor_gives_an_unbuilt_object(outcomes, name):
    assert outcome(outcomes, f"{name}: {name}() is unbuilt") == refused(name)


@pytest.mark.parametrize("kind, entry", [(k, e) for k, e, _ in ENTRIES])
def test_every_entry_refuses_an_unbuilt_object(outcomes, kind, entry):
    assert outcome(outcomes, f"{kind}: {entry}") == refused(kind)


@pytest.mark.parametrize("kind, entry, message", [(k, e, m) for k, e, _, m in OTHER_REFUSALS])
def test_interpreter_refusals_read_no_field(outcomes, kind, entry, message):
    result, exc, text = outcome(outcomes, f"{kind}: {entry}")
    assert (result, exc) == ("raised", "TypeError")
    assert message in text


@pytest.mark.parametrize("kind, release", RELEASE_CASES)
def test_an_unbuilt_object_is_released_silently(outcomes, kind, release):
    assert outcome(outcomes, f"{kind}: {release}") == ["unraisable", []]


def test_built_objects_work_beside_unbuilt_ones(outcomes):
    assert outcome(outcomes, "built objects still work") == ["returned", "list"]


def test_the_child_ended_cleanly(outcomes):
    _, proc = outcomes
    assert proc.returncode == 0, proc.stderr[-2000:]


if __name__ == "__main__":
    child()
