import ctypes
import gc
import sys
import threading
import time

import pytest

import _kelto


def run_in_thread(fn):
    """Runs fn() on a new thread. Returns {"value": result} or
    {"error": (exception type, message)}; the exception object itself stays on
    that thread, so objects its traceback holds are released there."""
    collect_garbage_here()
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as e:  # PanicException derives from BaseException
            box["error"] = (type(e), str(e))

    th = threading.Thread(target=body)
    th.start()
    th.join()
    return box


def lets_others_run(call, tries=5, margin=0.0, prepare=None):
    """Whether another Python thread ran while `call()` did, in one of
    `tries` calls, and the last call's result. The interpreter takes the GIL
    from this thread only once a second meanwhile, and the other thread gives
    it up between its readings of the clock: it runs inside the call only if
    the call released the GIL. Only its runs past the first and before the
    last `margin` of the call's time count. `prepare()`, where given, runs
    before each call, outside the time watched: what a call uses up (a large
    object to release) is then made only for the tries that are needed."""
    seen = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            seen.append(time.perf_counter())
            time.sleep(1e-4)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    other = threading.Thread(target=count)
    inside, result = False, None
    try:
        other.start()
        while not seen:
            time.sleep(0.001)
        for _ in range(tries):
            if prepare is not None:
                prepare()
            # Letting the GIL go starts the other thread's wait for it anew:
            # a wait of a second run out during a call would take it there.
            time.sleep(0.001)
            t0 = time.perf_counter()
            result = call()
            t1 = time.perf_counter()
            edge = margin * (t1 - t0)
            inside = any(t0 + edge < t < t1 - edge for t in seen[-100_000:])
            if inside:
                break
    finally:
        stop.set()
        other.join()
        sys.setswitchinterval(interval)
    return inside, result


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def malloc_in_use():
    """The bytes glibc's malloc has handed out and not had back, on every
    thread's arena (mallinfo2); None where the C library has no mallinfo2 or
    its malloc is not the one in use (a sanitizer's allocator reports none)."""
    libc = ctypes.CDLL(None)
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is None:
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    in_use = info.uordblks + info.hblkhd
    return in_use if in_use > 0 else None


def collect_garbage_here():
    """Scope objects caught in reference cycles of earlier tests (tracebacks kept
    by pytest.raises) must be collected on their own thread, not by a collection
    that happens to run on a test's worker thread."""
    gc.collect()


def is_panic(error_type):
    return (
        error_type.__name__ == "PanicException"
        and issubclass(error_type, BaseException)
        and not issubclass(error_type, Exception)
    )


def identity(n, extra_constants=0):
    """A program of n inputs whose first n outputs are its inputs, followed by
    the constants 0, 1, ... (enough of them make a tape long enough to run
    without the interpreter lock)."""
    s = _kelto.Scope()
    return s.compile([s.input() for _ in range(n)] + [s.constant(k) for k in range(extra_constants)])


@pytest.fixture
def scope():
    return _kelto.Scope()


@pytest.fixture
def xy():
    """A fresh scope with its inputs "x" and "y"."""
    s = _kelto.Scope()
    return s, s.input("x"), s.input("y")
