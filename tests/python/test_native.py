"""Native compilation of programs: the method itself, agreement with the
interpreter bit for bit, threads, and the failures."""
import math
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _kelto
import native_random
from conftest import identity
from oracle import splitmix_uniform


def test_compile_native_docstring_and_signature():
    f = _kelto.Program.compile_native
    assert f.__text_signature__ == "($self)"
    assert f.__doc__ == (
        "Compile the tape to native code; evaluation switches over. A large\n"
        "batch of function-body calls runs on the thread pool."
    )
    with pytest.raises(TypeError):
        identity(1).compile_native(1)


def test_second_compile_is_a_no_op():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x * y + 1.5, (x - y).sin()])
    want = p.eval(2.0, 3.0)
    assert p.compile_native() is None
    assert p.compile_native() is None
    assert p.eval(2.0, 3.0) == want
    assert p.eval_many([2.0, 3.0, 2.0, 3.0]) == want + want


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_random_programs_agree_bit_for_bit(seed):
    assert native_random.mismatches(seed) == []


@pytest.mark.parametrize("seed", [31, 32, 33, 34])
def test_random_composed_programs_agree_bit_for_bit(seed):
    assert native_random.mismatches(seed, composed=True) == []


def test_random_programs_agree_with_two_lanes_only():
    env = dict(os.environ, KELTO_SSE2="0")
    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, os.path.join(here, "native_random.py"), "21", "22"],
                          env=env, cwd=here, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("m, k, n", [(1, 5, 1), (3, 4, 4), (7, 9, 2), (7, 1000, 1), (8, 3, 2), (12, 6, 3)])
def test_small_and_large_products_agree_with_the_interpreter(m, k, n):
    rng = np.random.default_rng(m * 1000 + k * 10 + n)
    s = _kelto.Scope()
    a = [s.input() for _ in range(m * k)]
    b = [s.input() for _ in range(k * n)]
    c = [s.input() for _ in range(m * n)]
    prods = _kelto.matmul(a, b, n)
    p = s.compile(prods + [ci - pi for ci, pi in zip(c, prods)] + [pi + ci for ci, pi in zip(c, prods)])
    args = [rng.standard_normal(m * k) * 1e3, rng.standard_normal(k * n), rng.standard_normal(m * n)]
    want = p.eval(*args)
    p.compile_native()
    assert p.eval(*args) == want


def test_threads_compile_and_evaluate_one_program_at_once():
    program, n = native_random.random_program(5, n_ops=3000)
    points = [[0.25 * (i + j) - 1.0 for j in range(n)] for i in range(8)]
    want = [program.eval(p) for p in points]
    start = threading.Barrier(8)
    got = [None] * 8

    def body(i):
        start.wait()
        program.compile_native()
        got[i] = [program.eval(p) for p in points] + [program.eval_many([x for p in points for x in p])]

    threads = [threading.Thread(target=body, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    flat = [x for w in want for x in w]
    for g in got:
        assert g is not None
        for a, b in zip(g[:-1], want):
            assert all(native_random.same(x, y) for x, y in zip(a, b))
        assert all(native_random.same(x, y) for x, y in zip(g[-1], flat))


def quieted(x):
    """x with the quiet bit of a NaN set, as an arithmetic instruction returns it."""
    return struct.unpack("<d", struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", x))[0] | 1 << 51))[0]


CANONICAL_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]
NANS = [struct.unpack("<d", struct.pack("<Q", bits))[0]
        for bits in (0x7FF8000000000000, 0xFFF8000000000000, 0x7FF800000000BEEF, 0xFFFFFFFFFFFFFFFF)]


def test_rand_uniform_of_any_nan_is_one_value_in_every_backend():
    # Which NaN comes out of an operation on two NaNs differs between the
    # interpreter and native code; rand_uniform hashes every NaN as the one
    # quiet NaN, so the choice never reaches a number. Direct, as the sum of
    # two NaNs, folded from a constant, and inside a callee that native code
    # runs one instance at a time or in groups of two and four lanes.
    want = splitmix_uniform(CANONICAL_NAN)
    inner = _kelto.Scope()
    a, b = inner.input(), inner.input()
    body = inner.compile([(a + b).rand_uniform(), (a * b).rand_uniform()])
    s = _kelto.Scope()
    xs = [s.input() for _ in range(7)]
    y = s.input()
    outs = [xs[0].rand_uniform(), (xs[0] + y).rand_uniform(), (y - xs[1]).rand_uniform(),
            s.constant(NANS[2]).rand_uniform(), (s.constant(NANS[3]) + 1.0).rand_uniform()]
    for x in xs:
        outs.extend(body.compose(x, y))
    p = s.compile(outs)
    points = [[x] * 7 + [y] for x in NANS + native_random.SIGNALLING for y in NANS + native_random.SIGNALLING]
    runs = [[p.eval(*args) for args in points], [p.eval_many(sum(points, []))]]
    p.compile_native()
    runs += [[p.eval(*args) for args in points], [p.eval_many(sum(points, []))]]
    for run in runs:
        for got in run:
            assert got == [want] * len(got)
    # Any other bits keep their own values: the zeros differ from each other and from a NaN.
    q = _kelto.Scope()
    x = q.input()
    zeros = q.compile([x.rand_uniform()])
    assert len({zeros.eval(v)[0] for v in (0.0, -0.0, math.inf, -math.inf, CANONICAL_NAN)}) == 5


@pytest.mark.parametrize("snan", native_random.SIGNALLING, ids=["positive", "negative"])
def test_signalling_nans_give_the_same_values_interpreted_and_native(snan):
    # floor, ceil and trunc return a signalling NaN quieted, as the native
    # rounding instructions do; the difference reached ordinary numbers
    # through pow(1, nan) and through rand_uniform, which hashes the bits.
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([y.powf(x.ceil()), x.floor().rand_uniform(), x.trunc(), x.floor() * 0.5])
    want = [struct.pack("<d", v) for v in (1.0, splitmix_uniform(CANONICAL_NAN), quieted(snan), quieted(snan))]
    runs = [p.eval(snan, 1.0), p.eval_many([snan, 1.0] * 5)]
    p.compile_native()
    runs += [p.eval(snan, 1.0), p.eval_many([snan, 1.0] * 5)]
    for got in runs:
        assert [struct.pack("<d", v) for v in got] == want * (len(got) // 4)


def test_calls_of_other_programs_run_natively():
    inner = _kelto.Scope()
    u = inner.input()
    sq = inner.compile([u * u + 1.0])
    s = _kelto.Scope()
    x = s.input()
    (y,) = sq.compose(x)
    p = s.compile([y * 2.0])
    p.compile_native()
    assert p.eval(3.0) == [20.0]
    assert p.eval_many([3.0, 0.5]) == [20.0, 2.5]


def test_threads_compile_programs_that_share_a_callee():
    # Every caller compiles the shared callee's native form through one cache;
    # the first form stored is the one all of them use.
    leaf, n_leaf = native_random.random_program(41, n_inputs=3, n_ops=80, n_outputs=2)
    programs = [native_random.random_program(42 + i, n_ops=300, callees=[(leaf, n_leaf)])[0] for i in range(6)]
    points = [[0.3 * (i - j) + 0.1 for j in range(6)] for i in range(5)]
    want = [[p.eval(x) for x in points] for p in programs]
    start = threading.Barrier(len(programs))
    got = [None] * len(programs)

    def run(i):
        start.wait()
        programs[i].compile_native()
        got[i] = [programs[i].eval(x) for x in points]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(programs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert g is not None
        assert all(native_random.same(a, b) for ga, wa in zip(g, w) for a, b in zip(ga, wa))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: p.eval(1.0), ValueError, r"^expected 2 inputs, got 1$"),
        (lambda p: p.eval(1.0, 2.0, 3.0), ValueError, r"^expected 2 inputs, got 3$"),
        (lambda p: p.eval_many([1.0, 2.0, 3.0]), ValueError, r"^3 inputs are not a whole number of vectors of 2$"),
        (lambda p: p.eval(1.0, 2.0, out=np.zeros(3)), BufferError, r"^slice to copy from \(of length 2\) does not match buffer length of 3$"),
        (lambda p: p.eval(1.0, 2.0, out=np.zeros(2, dtype=np.float32)), TypeError, r"^out takes a buffer of float64$"),
    ],
)
def test_failures_of_a_native_program(call, exc, message):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x + y, x * y])
    p.compile_native()
    with pytest.raises(exc, match=message):
        call(p)


# A child whose kernel refuses to make memory executable (a seccomp filter
# fails every mprotect that asks for PROT_EXEC with EACCES): every native
# compile fails, for the program's own code or first for a callee's.
REFUSED_EXECUTION = textwrap.dedent(
    """
    import ctypes, errno, struct, sys

    def instruction(code, jt, jf, k):
        return struct.pack("HBBI", code, jt, jf, k)

    LOAD, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
    ALLOW, FAIL = 0x7FFF0000, 0x00050000 | errno.EACCES
    program = b"".join([
        instruction(LOAD, 0, 0, 4),            # arch
        instruction(JEQ, 0, 5, 0xC000003E),    # x86-64, else allow
        instruction(LOAD, 0, 0, 0),            # system call number
        instruction(JEQ, 0, 3, 10),            # mprotect, else allow
        instruction(LOAD, 0, 0, 32),           # low word of the protection
        instruction(JSET, 0, 1, 4),            # PROT_EXEC
        instruction(RET, 0, 0, FAIL),
        instruction(RET, 0, 0, ALLOW),
    ])

    class Filter(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    code = ctypes.create_string_buffer(program)
    fprog = Filter(len(program) // 8, ctypes.addressof(code))
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \\
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        sys.exit(77)

    import _kelto

    s = _kelto.Scope()
    x, y = s.input(), s.input()
    if sys.argv[1] == "callee":
        leaf_scope = _kelto.Scope()
        u, v = leaf_scope.input(), leaf_scope.input()
        leaf = leaf_scope.compile([u * v + 1.0])
        (z,) = leaf.compose(x, y)
        p = s.compile([z * 2.0])
    else:
        p = s.compile([(x * y + 1.0) * 2.0])
    for attempt in range(2):  # the slot stays empty: the second call tries again
        try:
            p.compile_native()
            print("compiled")
        except ValueError as e:
            print(e)
    print(p.eval(2.0, 3.0), p.eval_many([2.0, 3.0, 1.0, 1.0]))
    """
)


@pytest.mark.parametrize("failing", ["program", "callee"])
def test_a_failed_native_compile_is_a_value_error(failing):
    done = subprocess.run([sys.executable, "-c", REFUSED_EXECUTION, failing],
                          capture_output=True, text=True, timeout=120)
    if done.returncode == 77:
        pytest.skip("no seccomp filters here")
    assert done.returncode == 0, done.stderr
    message = 'native compile failed: Codegen("mprotect of the code to read and execute failed")'
    assert done.stdout.splitlines() == [message, message, "[14.0] [14.0, 4.0]"]


@pytest.mark.parametrize(
    "args, want",
    [
        ((np.arange(6.0), None), [1.0, 0.0, 5.0, 6.0, 9.0, 20.0]),
        (([], None), []),
        (([1.0, 2.0], np.zeros(2)), [3.0, 2.0]),
    ],
)
def test_eval_many_native(args, want):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x + y, x * y])
    p.compile_native()
    got = p.eval_many(*args)
    assert list(got) == want


def test_eval_many_of_many_points_matches_eval():
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    p = s.compile([(x * y + z).exp() / (1.0 + z * z).sqrt(), (x - y).sin() * z])
    pts = np.random.default_rng(3).standard_normal((20000, 3))
    want = np.array(p.eval_many(pts)).reshape(-1, 2)
    p.compile_native()
    out = np.empty(40000)
    assert p.eval_many(pts, out) is out
    assert np.array_equal(out.reshape(-1, 2), want)
    assert p.eval(*pts[123]) == list(want[123])


def worker_threads():
    """The worker pool's thread count in this process, as the module reads
    KELTO_NUM_THREADS: a positive integer, at most the processors."""
    processors = len(os.sched_getaffinity(0))
    setting = os.environ.get("KELTO_NUM_THREADS", "")
    return min(int(setting), processors) if setting.isdigit() and int(setting) > 0 else processors


def batch_programs():
    """Programs of one and of three outputs over three inputs, interpreted and native."""
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    f = (x * x + y * y + 1.0).sqrt() * (x * y + z).sin() + (-0.5 * z * z).exp() / (1.0 + x * x) \
        - y * z * 0.25 + z.sin() * x
    pairs = []
    for outputs in ([f], [f, (x - y).atan() * z, x * y * z - 1.0]):
        interpreted, native = s.compile(outputs), s.compile(outputs)
        native.compile_native()
        pairs.append((interpreted, native))
    return pairs


# One point per task below 4 per worker thread, then more; batches of about
# 410 and 5130 points of the one-output program cost what waking workers pays
# for when they are awake and when they sleep.
def batch_sizes():
    t = worker_threads()
    return sorted({1, 2, 3, 4 * t - 1, 4 * t, 4 * t + 1, 409, 410, 411, 5127, 5128, 5129,
                   4 * t * 4096 - 1, 4 * t * 4096 + 4097})


@pytest.mark.parametrize("back_to_back", [False, True], ids=["after a pause", "back to back"])
def test_native_batches_of_every_size_agree_bit_for_bit(back_to_back):
    """Whether a batch runs on the calling thread or on the worker pool, its
    outputs are the interpreter's, bit for bit, in a new list and in out."""
    rng = np.random.default_rng(37)
    for interpreted, native in batch_programs():
        for m in batch_sizes():
            data = rng.uniform(-3.0, 3.0, size=(m, 3))
            want = np.empty((m, interpreted.n_outputs))
            interpreted.eval_many(data, out=want)
            got = np.full((m, native.n_outputs), -1.0)
            if not back_to_back:
                time.sleep(0.002)
            assert native.eval_many(data, out=got) is got
            assert got.tobytes() == want.tobytes(), m
            if m <= 5129:
                assert native.eval_many(data.ravel().tolist()) == want.ravel().tolist(), m


FORK_AFTER_A_SPREAD_BATCH = """
import os, sys
import numpy as np
import _kelto

s = _kelto.Scope()
x, y = s.input(), s.input()
p = s.compile([(x * y).sin() + y.exp(), x - y])
p.compile_native()
data = np.random.default_rng(5).uniform(size=(300_000, 2))
first = np.empty((300_000, 2))
p.eval_many(data, out=first)
pid = os.fork()
if pid == 0:
    again = np.empty((300_000, 2))
    p.eval_many(data, out=again)
    small = p.eval_many(data[:3])
    os._exit(0 if again.tobytes() == first.tobytes() and small == first[:3].ravel().tolist() else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_after_a_spread_batch_evaluates_batches():
    """The child gets a worker pool of its own: a batch spread over it and a
    small one on its only thread give the parent's numbers."""
    done = subprocess.run([sys.executable, "-c", FORK_AFTER_A_SPREAD_BATCH], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0"


def test_programs_without_inputs_or_outputs():
    s = _kelto.Scope()
    p = s.compile([s.constant(2.5), s.constant(-0.0)])
    p.compile_native()
    assert p.eval() == [2.5, 0.0]
    assert p.eval_many([7.0, 8.0]) == [2.5, 0.0, 2.5, 0.0]
    q = _kelto.Scope().compile([])
    q.compile_native()
    assert q.eval() == []


def test_large_programs_release_the_lock_natively():
    p = identity(2, extra_constants=300)
    p.compile_native()
    assert p.eval(1.0, 2.0)[:3] == [1.0, 2.0, 0.0]


@pytest.mark.parametrize("native", [False, True])
def test_eval_many_reads_arrays_in_place_and_writes_out_directly(native):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    p = s.compile([x - y, x * y])
    if native:
        p.compile_native()
    base = np.arange(1.0, 41.0)
    want = np.column_stack((base[0::2] - base[1::2], base[0::2] * base[1::2])).ravel()
    # Strided inputs are gathered; a C-ordered array is read where it lies.
    assert np.array_equal(p.eval_many(np.repeat(base, 2)[::2], np.empty(40)), want)
    out = np.empty(40)
    assert p.eval_many(base, out) is out and np.array_equal(out, want)
    # An out that overlaps the inputs gets the outputs of the inputs as they were.
    shared = np.concatenate((base, np.zeros(2)))
    view = shared[2:]
    assert p.eval_many(shared[:40], view) is view
    assert np.array_equal(shared[2:], want)
    # A strided or read-only out is filled (or refused) as before.
    wide = np.zeros(80)
    assert p.eval_many(base, wide[::2]) is not None and np.array_equal(wide[::2], want)
    ro = np.empty(40)
    ro.flags.writeable = False
    with pytest.raises(BufferError, match="^cannot write to read-only buffer$"):
        p.eval_many(base, ro)


@pytest.mark.parametrize("native", [False, True])
def test_eval_of_one_array_reads_it_in_place_and_writes_out_directly(native):
    s = _kelto.Scope()
    x, y, z = s.input(), s.input(), s.input()
    p = s.compile([z - x, x * y, y + z])
    if native:
        p.compile_native()
    a = np.array([1.5, -2.0, 4.0])
    want = [2.5, -3.0, 2.0]
    assert p.eval(a) == want
    out = np.empty(3)
    assert p.eval(a, out=out) is out and list(out) == want
    # out is the input array itself: the outputs of the inputs as they were.
    assert p.eval(a, out=a) is a and list(a) == want
    # A strided input is gathered; a two-dimensional out of three elements is filled in C order.
    wide = np.array([1.5, 0.0, -2.0, 0.0, 4.0, 0.0])
    out2 = np.empty((1, 3))
    assert p.eval(wide[::2], out=out2) is out2 and list(out2.ravel()) == want
    with pytest.raises(ValueError, match="^expected 3 inputs, got 4$"):
        p.eval(np.zeros(4))
    with pytest.raises(BufferError, match=r"^slice to copy from \(of length 3\) does not match buffer length of 2$"):
        p.eval(a, out=np.empty(2))


def test_dispatch_calls_run_a_natively_compiled_program():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([(x * y).sin() + y])
    program.compile_native()

    class Traced(_kelto.Dispatch):
        def _trace(self, shapes):
            return program, None

    d = Traced()
    assert d(0.5, 2.0) == pytest.approx(math.sin(1.0) + 2.0, rel=1e-15)
    assert d(0.5, 2.0) == program.eval(0.5, 2.0)[0]


def test_batched_calls_of_one_body_agree_natively():
    # Nine independent calls of one arithmetic body sharing an argument: a
    # batch that native code may run in groups of two or four lanes with
    # single leftovers; every output must equal the interpreter's.
    inner = _kelto.Scope()
    a, b = inner.input(), inner.input()
    t = (a * b - 1.5) * (a + b)
    body = inner.compile([_kelto.select(t > 0.0, t.sqrt(), -t) * b + a, (a - b) ** 3, abs(a) + b * b])
    s = _kelto.Scope()
    xs = [s.input() for _ in range(9)]
    y = s.input()
    outs = []
    for x in xs:
        outs.extend(body.compose(x, y))
    p = s.compile(outs)
    rng = random.Random(3)
    points = [[rng.uniform(-3.0, 3.0) for _ in range(10)] for _ in range(6)] + [[0.0, -0.0] * 5]
    want = [p.eval(*args) for args in points]
    p.compile_native()
    for args, w in zip(points, want):
        got = p.eval(*args)
        assert all(native_random.same(x, y) for x, y in zip(got, w))
