"""Programs among many Python threads: daemon threads inside a call when the
interpreter exits, the GIL kept for small work and released for large work,
the same numbers from every thread, and scope objects released on threads
other than their own."""
import ctypes
import gc
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _kelto
from conftest import collect_garbage_here, lets_others_run

# Each child starts a daemon thread that calls into the module in a loop,
# lets it get going, and exits while the thread is inside a call.
EXIT_PRELUDE = r"""
import threading, time
import numpy as np
import _kelto

started = threading.Event()

def chain(s, n):
    x = s.input()
    v = x
    for i in range(n):
        v = v * 0.999 + 0.001 * i
    return v

def forever(step):
    def run():
        while True:
            step()
            started.set()
    threading.Thread(target=run, daemon=True).start()
"""

EXIT_CASES = {
    "eval_many native, large": r"""
s = _kelto.Scope(); x = s.input(); p = s.compile([x + 1.0]); p.compile_native()
xs, out = np.ones(200_000), np.empty(200_000)
forever(lambda: p.eval_many(xs, out=out))
""",
    "eval_many native, small": r"""
s = _kelto.Scope(); x = s.input(); p = s.compile([x + 1.0]); p.compile_native()
xs, out = np.ones(10), np.empty(10)
forever(lambda: p.eval_many(xs, out=out))
""",
    "eval_many interpreted, large": r"""
s = _kelto.Scope(); x = s.input(); p = s.compile([x + 1.0])
xs, out = np.ones(100_000), np.empty(100_000)
forever(lambda: p.eval_many(xs, out=out))
""",
    "eval_many interpreted, small": r"""
s = _kelto.Scope(); x = s.input(); p = s.compile([x + 1.0])
xs, out = np.ones(10), np.empty(10)
forever(lambda: p.eval_many(xs, out=out))
""",
    "eval of a long tape": r"""
s = _kelto.Scope(); p = s.compile([chain(s, 40_000)])
forever(lambda: p.eval(0.5))
""",
    "compile_native": r"""
def compile_one():
    s = _kelto.Scope()
    s.compile([chain(s, 3000)]).compile_native()
forever(compile_one)
""",
    "closing a large scope": r"""
def close_one():
    s = _kelto.Scope()
    s.compile([chain(s, 5000)])
forever(close_one)
""",
    "differentiating a large scope": r"""
def differentiate_one():
    s = _kelto.Scope()
    s.gradient(chain(s, 5000))
forever(differentiate_one)
""",
    # A graph that large is deleted without the GIL; the last two made are
    # kept for the main thread to release at exit, with the GIL kept.
    "releasing a large scope": r"""
kept = []
def release_one():
    s = _kelto.Scope()
    f = chain(s, 25_000)
    kept.append((f, f.exp, s))
    if len(kept) > 2:
        kept.pop(0)
forever(release_one)
""",
    # So is a program that large, here with its scope gone before it.
    "releasing a large program": r"""
kept = []
def release_one():
    s = _kelto.Scope()
    kept.append(s.compile([chain(s, 40_000)]))
    if len(kept) > 2:
        kept.pop(0)
forever(release_one)
""",
}


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_daemon_threads_inside_a_call_let_the_process_exit(case):
    script = EXIT_PRELUDE + EXIT_CASES[case] + "\nstarted.wait(60)\ntime.sleep(0.02)\n"
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert "terminate" not in run.stderr
        assert run.stderr == ""


# A daemon thread inside Python code that a call of the module runs (a hook of
# a Dispatch subclass, a conversion, a finaliser) when the main thread exits:
# the interpreter ends the thread where that code next waits for the GIL, and
# the process must still exit with the main thread's status and a quiet
# stderr. `wait()` is the Python code: a busy loop, or a loop of short sleeps.
PYTHON_INSIDE = r"""
import sys, threading, time
import numpy as np
import _kelto

wait_kind, mode, case = sys.argv[1:4]
started = threading.Event()

def wait():
    started.set()
    while True:
        if wait_kind == "nap":
            time.sleep(0.001)

class Slow:
    def __float__(self):
        wait()
    def __index__(self):
        wait()
    def __iter__(self):
        wait()

# A refusal whose release runs Python code: the module drops a TypeError of
# a conversion where another way remains, so the release comes inside the call.
class Dying(TypeError):
    def __del__(self):
        wait()

class Refusing:
    def __float__(self):
        raise Dying()
    def __index__(self):
        raise Dying()

class Tracing(_kelto.Dispatch):
    def _trace(self, shapes):
        wait()

class Answer(tuple):
    def __del__(self):
        wait()

class Composing(_kelto.Dispatch):
    def _trace(self, shapes):
        if mode == "answer":
            return Answer((p, None))
        return p, (Refusing() if mode == "refused" else Slow(),)
    def _traced(self, args):
        if mode == "_traced":
            wait()
        return True
    def _compose(self, *args):
        wait()

def chain(s, n):
    v = s.input()
    for i in range(n):
        v = v * 0.999 + 0.001 * i
    return v

def run():
    global p
    s = _kelto.Scope(); x = s.input(); p = s.compile([x + 1.0])
    s2 = _kelto.Scope(); p2 = s2.compile([s2.input() * s2.input()])
    try:
        exec(case)
    except BaseException:
        pass
    # Where the call gives the refusal back, its release runs here instead.
    wait()

threading.Thread(target=run, daemon=True).start()
started.wait(60)
time.sleep(0.2)
sys.exit(3)
"""

# Each case: the call the daemon thread makes, and what Composing waits in.
PYTHON_INSIDE_CASES = {
    "Dispatch call, _trace": ("Tracing()(1.0)", "-"),
    "Dispatch.program, _trace": ("Tracing().program(1.0)", "-"),
    "Dispatch call, _traced": ("Composing()(x)", "_traced"),
    "Dispatch call, _compose": ("Composing()(x)", "_compose"),
    "Dispatch call, a dimension's __index__": ("Composing()(1.0)", "-"),
    "Dispatch call, releasing _trace's answer": ("Composing()(1.0)", "answer"),
    "eval, __float__": ("p.eval(Slow())", "-"),
    "eval, a list item's __float__": ("p.eval([Slow()])", "-"),
    "eval_many, a row's __float__": ("p.eval_many([[Slow()]])", "-"),
    "eval_many, an object array": ("p.eval_many(np.array([Slow()], dtype=object))", "-"),
    "gradient, wrt's __index__": ("s.gradient(x * x, [Slow()])", "-"),
    "compile, an output's __float__": ("s.compile([Slow()])", "-"),
    "compose, an argument's __float__": ("p2.compose(x, Slow())", "-"),
    "constant, __float__": ("s.constant(Slow())", "-"),
    "tracer arithmetic, __float__": ("x * Slow()", "-"),
    "integer power, __index__": ("x ** Slow()", "-"),
    "reduce, __iter__": ("_kelto.reduce('sum', Slow())", "-"),
    "eval, a refused __float__": ("p.eval(Refusing())", "-"),
    "eval, a refused list item": ("p.eval([Refusing()])", "-"),
    "compile, a refused output": ("s.compile([Refusing()])", "-"),
    "jacobian, a refused output": ("s.jacobian([Refusing()])", "-"),
    "reduce, a refused item": ("_kelto.reduce('sum', [x, Refusing()])", "-"),
    "solve, a refused item": ("_kelto.solve([Refusing()], [x])", "-"),
    "Dispatch call, a refused dimension": ("Composing()(1.0)", "refused"),
    # The collector runs finalisers of garbage inside an allocation (3.11),
    # here the one of a Dispatch object.

    # Releasing 2^16 nodes or more asks whether the interpreter finalizes;
    # the answer must not come from code a user can replace.
    "releasing a large program, sys.is_finalizing replaced": (
        "sys.is_finalizing = lambda: threading.current_thread() is threading.main_thread() or wait()\n"
        "while True:\n"
        "    started.set(); q = _kelto.Scope(); q.compile([chain(q, 70_000)])", "-"),
    "releasing a large scope, sys.is_finalizing replaced": (
        "sys.is_finalizing = lambda: threading.current_thread() is threading.main_thread() or wait()\n"
        "while True:\n"
        "    started.set(); q = _kelto.Scope(); chain(q, 70_000)", "-"),
}


@pytest.mark.parametrize("wait", ["spin", "nap"])
@pytest.mark.parametrize("case", list(PYTHON_INSIDE_CASES))
def test_exit_while_a_daemon_thread_runs_python_inside_a_call(case, wait):
    call, mode = PYTHON_INSIDE_CASES[case]
    # Several at once, as a loaded machine runs them.
    children = [
        subprocess.Popen([sys.executable, "-c", PYTHON_INSIDE, wait, mode, call], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for _ in range(3)
    ]
    for child in children:
        _, err = child.communicate(timeout=120)
        assert child.returncode == 3, err
        assert err == ""


# A daemon thread in a loop over work on a large scope, which runs without the
# GIL, is inside that work when the main thread ends and exit() runs the
# destructors of static objects: nothing the work reaches may go with them.
# The main thread releases tracers and bound functions of the same scope as
# the interpreter finalizes.
LARGE_SCOPE_LOOP = r"""
import sys, threading, time
import numpy
import _kelto

ready = threading.Event()
held = []

def work():
    s = _kelto.Scope()
    xs = [s.input() for _ in range(30_000)]
    f = _kelto.reduce("sum", [(xs[i] * xs[i + 1]).sin() for i in range(len(xs) - 1)])
    held.extend([f, f.cos] + xs[::10])
    step = {
        "compile": lambda: s.compile([f]),
        "gradient": lambda: s.gradient(f),
        "compile_native": lambda: s.compile([f]).compile_native(),
    }[sys.argv[1]]
    ready.set()
    while True:
        step()

threading.Thread(target=work, daemon=True).start()
ready.wait(120)
time.sleep(0.05)
if sys.argv[2] != "0":
    sys.exit(int(sys.argv[2]))
"""


@pytest.mark.parametrize("status", [0, 3], ids=["falls off the end", "sys.exit(3)"])
@pytest.mark.parametrize("kind", ["compile", "gradient", "compile_native"])
def test_exit_while_a_daemon_thread_works_on_a_large_scope(kind, status):
    # Several at once, as a loaded machine runs them.
    children = [
        subprocess.Popen([sys.executable, "-c", LARGE_SCOPE_LOOP, kind, str(status)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for _ in range(4)
    ]
    for child in children:
        _, err = child.communicate(timeout=120)
        assert child.returncode == status, err
        assert err == ""


def test_the_module_registers_no_destructor_to_run_at_exit():
    # Work without the GIL can outlive exit(): an object with static storage
    # whose destructor exit() runs could be destroyed under it.
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    text = subprocess.run([objdump, "-d", _kelto.__file__], capture_output=True, text=True, check=True).stdout
    assert "<__cxa_atexit" not in text


def expression(x, y, z):
    return (x * x + y * y + 1.0).sqrt() * (x * y + z).sin() + (-0.5 * z * z).exp() / (1.0 + x * x) - y * z * 0.25


def both_backends():
    s = _kelto.Scope()
    f = expression(s.input(), s.input(), s.input())
    interpreted, native = s.compile([f, f * f]), s.compile([f, f * f])
    native.compile_native()
    return {"interpreted": interpreted, "native": native}


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("m", [1, 10, 200_000])
def test_small_and_large_batches_give_the_same_numbers_from_many_threads(backend, m):
    program = both_backends()[backend]
    data = np.random.default_rng(m).uniform(-2.0, 2.0, size=(8, m, 3))
    want = [program.eval_many(data[t], out=np.empty((m, 2))) for t in range(8)]
    got = [None] * 8

    def work(t):
        out = np.empty((m, 2))
        for _ in range(3 if m > 1000 else 200):
            program.eval_many(data[t], out=out)
            point = program.eval(data[t][0])
            assert point == list(want[t][0])
        got[t] = out

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for t in range(8):
        assert got[t].tobytes() == want[t].tobytes()


@pytest.mark.parametrize("backend", ["interpreted", "native"])
def test_a_large_evaluation_lets_other_threads_run(backend):
    s = _kelto.Scope()
    x = s.input()
    v = x
    for i in range(150):
        v = v * 0.999 + 0.001 * i
    program = s.compile([v])
    m = 100_000
    if backend == "native":
        program.compile_native()
        m = 2_000_000
    xs, out = np.linspace(-1.0, 1.0, m), np.empty(m)
    inside, _ = lets_others_run(lambda: program.eval_many(xs, out=out))
    assert inside


def slow_points(m, seed=1):
    """Points of x.mod(y) whose operands' exponents lie far apart, over
    subnormal divisors: fmod reduces those a bit at a time, so each costs
    microseconds, hundreds of times what the ops' weights say."""
    r = np.random.RandomState(seed)
    return np.column_stack([1e300 * (1 + r.rand(m)), 1e-310 * (1 + r.rand(m))])


def mod_program(backend):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([x.mod(y)])
    if backend == "native":
        program.compile_native()
    return program


@pytest.mark.parametrize("backend", ["interpreted", "native"])
def test_a_batch_of_slow_points_lets_other_threads_run(backend):
    # Estimated at a few microseconds, small enough to keep the GIL, and
    # milliseconds long: the call measures its pace and hands the GIL over.
    program = mod_program(backend)
    data, out = slow_points(1538), np.empty(1538)
    t0 = time.perf_counter()
    program.eval_many(data, out=out)
    if time.perf_counter() - t0 < 2e-3:
        pytest.skip("fmod of far-apart exponents is fast on this machine")
    inside, _ = lets_others_run(lambda: program.eval_many(data, out=out), tries=1)
    assert inside


def test_cheap_points_then_slow_ones_spread_with_the_gil_kept_let_other_threads_run():
    # Estimated below a release and found cheap by its first block, the rest
    # keeps the GIL and may spread over the pool; its slow half then lets
    # the GIL go once the batch has held it twice a release.
    program = mod_program("native")
    cheap = np.column_stack([np.linspace(1.0, 2.0, 1500), np.full(1500, 0.7)])
    data = np.vstack([cheap, slow_points(1500)])
    out = np.empty(len(data))
    t0 = time.perf_counter()
    program.eval_many(data, out=out)
    if time.perf_counter() - t0 < 2e-3:
        pytest.skip("fmod of far-apart exponents is fast on this machine")
    inside, _ = lets_others_run(lambda: program.eval_many(data, out=out))
    assert inside
    assert out.tobytes() == np.array([program.eval(*p) for p in data]).ravel().tobytes()


def sines(n):
    """A program of one input whose point is estimated at tens of
    microseconds: n sines summed."""
    s = _kelto.Scope()
    x = s.input()
    return s.compile([_kelto.reduce("sum", [(x * (1.0 + 1e-3 * i)).sin() for i in range(n)])])


# Batches that keep the GIL throughout (too few points to measure, or measured
# and found short, on the calling thread or spread over the pool), release it
# after two blocks of slow points, release it part way when cheap points are
# followed by slow ones (on the calling thread or spread), release it before
# their first point (estimated long), and one point estimated short.
def gil_cases():
    mixed = np.vstack([np.column_stack([np.linspace(1.0, 2.0, 400), np.full(400, 0.7)]), slow_points(400)])
    mixed_spread = np.vstack([np.column_stack([np.linspace(1.0, 2.0, 1500), np.full(1500, 0.7)]), slow_points(1500)])
    rng = np.random.default_rng(9)
    long_sines = lambda: (lambda backend: compiled(sines(2000), backend))  # noqa: E731
    return {
        "kept": (lambda: mod_program, rng.uniform(0.5, 3.0, size=(20, 2))),
        "measured and kept": (lambda: mod_program, rng.uniform(0.5, 3.0, size=(1000, 2))),
        "slow, released after two blocks": (lambda: mod_program, slow_points(300)),
        "cheap, then slow": (lambda: mod_program, mixed),
        "measured and kept, spread over the pool": (lambda: mod_program, rng.uniform(0.5, 3.0, size=(3000, 2))),
        "cheap, then slow, spread over the pool": (lambda: mod_program, mixed_spread),
        "released at once": (lambda: mod_program, rng.uniform(0.5, 3.0, size=(30_000, 2))),
        "long points, released at once": (long_sines, rng.uniform(-1.0, 1.0, (4, 1))),
        "one point": (long_sines, rng.uniform(-1.0, 1.0, (1, 1))),
    }


def compiled(program, backend):
    if backend == "native":
        program.compile_native()
    return program


@pytest.mark.parametrize("backend", ["interpreted", "native"])
@pytest.mark.parametrize("case", list(gil_cases()))
def test_a_batch_gives_the_same_numbers_wherever_it_releases_the_gil(backend, case):
    make, data = gil_cases()[case]
    program = make()(backend)
    want = np.array([program.eval(*point) for point in data]).ravel()
    for threads in (1, 4):
        outs = [np.empty(len(data) * program.n_outputs) for _ in range(threads)]
        workers = [threading.Thread(target=program.eval_many, args=(data, out)) for out in outs]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        for out in outs:
            assert out.tobytes() == want.tobytes()
    assert np.asarray(program.eval_many(data)).tobytes() == want.tobytes()


# ---- objects released on another thread ----

# Models built and evaluated in a pool of worker threads, each caught in a
# reference cycle (a bound method kept on itself), so the collector releases
# them on whichever thread it runs; the same loop on the calling thread is the
# baseline. Prints the MB malloc holds after each loop over what it held before.
MODELS_IN_WORKERS = r"""
import ctypes, gc, sys
from concurrent.futures import ThreadPoolExecutor
import _kelto

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

class Model:
    def __init__(self, n):
        self.scope = _kelto.Scope()
        self.xs = [self.scope.input() for _ in range(n)]
        self.f = _kelto.reduce("sum", [(x * 0.5).sin() for x in self.xs])
        self.program = self.scope.compile([self.f])
        self.evaluate = self.run

    def run(self, v):
        return self.program.eval_many([[v] * len(self.xs)])[0]

def build(i):
    return Model(2000).evaluate(0.5)

for workers in [0, 1, 4]:
    gc.collect()
    before = in_use()
    if workers == 0:
        values = [build(i) for i in range(200)]
    else:
        with ThreadPoolExecutor(workers) as pool:
            values = list(pool.map(build, range(200)))
    gc.collect()
    print(workers, (in_use() - before) / 2**20, len(set(values)))
"""


def test_models_built_in_workers_and_collected_elsewhere_are_released():
    if not hasattr(ctypes.CDLL(None), "mallinfo2"):
        pytest.skip("the C library has no mallinfo2")
    run = subprocess.run([sys.executable, "-c", MODELS_IN_WORKERS], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # no "unsendable" report, nothing else
    grown = {}
    for line in run.stdout.splitlines():
        workers, mb, distinct = line.split()
        grown[int(workers)] = float(mb)
        assert distinct == "1"
    # Leaked, 200 graphs held 87 to 93 MB; released, each loop keeps a few MB
    # of pools and caches.
    for workers in (1, 4):
        assert grown[workers] < grown[0] + 24, grown


def chained_sines(s, n):
    xs = [s.input() for _ in range(n)]
    return xs, _kelto.reduce("sum", [(xs[i] * xs[i + 1]).sin() for i in range(n - 1)])


def chained_sines_gradient(x):
    """d/dx_j of sum sin(x_i x_{i+1}), by numpy."""
    inner = np.cos(x[:-1] * x[1:])
    g = np.zeros_like(x)
    g[:-1] += inner * x[1:]
    g[1:] += inner * x[:-1]
    return g


def release_by_last_reference(doomed):
    doomed.pop()


def release_by_the_cyclic_collector(doomed):
    cycle = [doomed.pop()]
    cycle.append(cycle)
    del cycle
    gc.collect()


@pytest.mark.parametrize("release", [release_by_last_reference, release_by_the_cyclic_collector])
def test_objects_released_while_their_scope_is_differentiated(monkeypatch, capfd, release):
    # Another thread releases tracers and bound functions of the scope while
    # its own thread differentiates the scope's graph without the GIL: the
    # count they share must not lose or gain a step.
    collect_garbage_here()
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    s = _kelto.Scope()
    n = 30_000
    xs, f = chained_sines(s, n)
    point = np.random.default_rng(4).uniform(-1.0, 1.0, n)
    for _ in range(5):
        doomed = [[[x.cos, x * 2.0, x.arctan2] for x in xs[i:i + 100]] for i in range(0, 3000, 100)]
        released = []
        go = threading.Event()

        def other():
            go.wait()
            while doomed:
                release(doomed)
                released.append(time.perf_counter())

        th = threading.Thread(target=other)
        th.start()
        go.set()
        t0 = time.perf_counter()
        g = s.gradient(f)
        t1 = time.perf_counter()
        th.join()
        if any(t0 < t < t1 for t in released):
            break
    else:
        pytest.fail("no release came while the gradient ran")
    np.testing.assert_allclose(np.ravel(g.eval_many(point[None, :])), chained_sines_gradient(point), rtol=1e-13, atol=1e-15)
    assert s.n_inputs() == n and xs[0].cos().expr() == "cos(in0)"
    assert seen == []
    assert "unsendable" not in capfd.readouterr().err


# A release takes a few milliseconds. The thread it lets run needs a
# processor within them: on one, only the kernel's taking it from the
# releasing thread gives it one, which it need not do that soon; on more, a
# processor busy with other work can keep it waiting as long, so the tests
# release object after object until the thread ran during one.
releases_seen_on_this_machine = pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 2,
    reason="on one processor another thread runs during a release only if the kernel preempts the releasing thread")
RELEASES = 20


@releases_seen_on_this_machine
@pytest.mark.parametrize("scope_kept", [True, False], ids=["scope alive", "scope released"])
def test_releasing_a_large_program_lets_other_threads_run(scope_kept):
    kept, programs = [], []

    def make():
        s = _kelto.Scope()
        _, f = chained_sines(s, 50_000)
        programs.append([s.gradient(f)])
        kept[:] = [s] if scope_kept else []

    inside, _ = lets_others_run(lambda: programs.pop().clear(), tries=RELEASES, prepare=make)
    assert inside


@releases_seen_on_this_machine
def test_releasing_a_large_scope_lets_other_threads_run():
    scopes = []

    def make():
        s = _kelto.Scope()
        chained_sines(s, 100_000)
        assert s.n_nodes() > 1 << 16
        scopes.append([s])

    inside, _ = lets_others_run(lambda: scopes.pop().clear(), tries=RELEASES, prepare=make)
    assert inside
