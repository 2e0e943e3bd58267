"""The worker pool's thread count setting: a count far past the machine is cut
to four workers per processor, so a mistyped setting neither exhausts memory
nor stops the first native compile."""
import os
import resource
import subprocess
import sys

import pytest

# Enough address space for the interpreter, the module and a few workers, far
# too little for a thread per unit of a mistyped count (each reserves a stack).
ADDRESS_SPACE = 1 << 30

CHILD = r"""
import os
import _kelto

s = _kelto.Scope()
x, y = s.input(), s.input()
program = s.compile([x * y + 1.5, x - y])
program.compile_native()
points = [(0.5 * i - 3.0, 0.25 * i + 1.0) for i in range(1000)]
got = program.eval_many([v for point in points for v in point])
want = [v for a, b in points for v in (a * b + 1.5, a - b)]
assert got == want, "wrong results"
names = []
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{task}/comm") as comm:
        names.append(comm.read().strip())
print(sum(name.startswith("kelto-worker-") for name in names))
"""


def one_processor_and_little_memory():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


@pytest.mark.parametrize("setting, workers", [
    ("99999", 4),
    ("2147483648", 4),
    ("4", 4),
    ("3", 3),
    ("nonsense", 1),
])
def test_worker_count_is_bounded_by_the_processors(setting, workers):
    env = dict(os.environ, KELTO_NUM_THREADS=setting)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=60,
                          preexec_fn=one_processor_and_little_memory)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(workers)
