"""The worker pool's thread count setting: a count past the processors this
process may run on gives that number of processors, so a mistyped setting
neither exhausts the address space nor fails a large batch."""
import os
import resource
import subprocess
import sys

import pytest

PROCESSORS = len(os.sched_getaffinity(0))

# Enough address space for the interpreter, the module and a worker per
# processor (each reserves a stack and an allocation arena), far too little
# for several workers per processor.
ADDRESS_SPACE = (1 << 30) + max(0, PROCESSORS - 8) * (96 << 20)

CHILD = r"""
import os
import _kelto

s = _kelto.Scope()
x, y = s.input(), s.input()
program = s.compile([x * y + 1.5, x - y])
program.compile_native()
n = 200_000
points = [(0.5 * (i % 1000) - 3.0, 0.25 * (i % 777) + 1.0) for i in range(n)]
got = program.eval_many([v for point in points for v in point])
want = [v for a, b in points for v in (a * b + 1.5, a - b)]
assert got == want, "wrong results"
names = []
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{task}/comm") as comm:
        names.append(comm.read().strip())
print(sum(name.startswith("kelto-worker-") for name in names))
"""


def limited(pinned):
    def setup():
        if pinned:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    return setup


@pytest.mark.parametrize("setting, count", [
    ("99999", None),
    ("64", None),
    ("2147483648", None),
    ("18446744073709551610", None),
    ("18446744073709551616", None),
    ("1" + "0" * 30, None),
    ("4", 4),
    ("3", 3),
    ("1", 1),
    ("0", None),
    ("nonsense", None),
])
@pytest.mark.parametrize("pinned", [False, True], ids=["all processors", "one processor"])
def test_worker_count_is_bounded_by_the_processors(setting, count, pinned):
    """`count` is the setting's own count, None where it is none or too large:
    the pool then has a worker per processor."""
    processors = 1 if pinned else PROCESSORS
    workers = processors if count is None else min(count, processors)
    env = dict(os.environ, KELTO_NUM_THREADS=setting)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=120,
                          preexec_fn=limited(pinned))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(workers)
