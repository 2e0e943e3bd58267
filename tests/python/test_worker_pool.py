"""The worker pool's thread count setting: a count past the processors this
process may run on gives that number of processors, so a mistyped setting
neither exhausts the address space nor fails a large batch."""
import json
import math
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


# A scope past the size that compiles off the interpreter lock on the worker
# pool, closed and run only once the address space left is `headroom` bytes:
# the pool's first use then finds room for a few worker stacks at most.
TIGHT_CHILD = r"""
import json
import resource
import sys

import _kelto

headroom = int(sys.argv[1])
s = _kelto.Scope()
x = s.input()
y = _kelto.reduce("sum", [(x * float(k)).sin() for k in range(1, 800)])
assert s.n_nodes() > 2048
points = [0.01 * i for i in range(2_000)]


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10


resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))
rounds = []
for _ in range(3):
    program = s.compile([y])
    gradient = s.gradient(y)
    native = s.compile([y])
    native.compile_native()
    rounds.append([program.eval(0.3)[0], gradient.eval(0.3)[0], native.eval(0.3)[0],
                   sum(native.eval_many(points))])
print(json.dumps({"rounds": rounds}))
"""


@pytest.mark.parametrize("headroom_mb", [4, 16])
def test_a_pool_without_room_for_its_threads_runs_on_the_threads_it_has(headroom_mb):
    env = {k: v for k, v in os.environ.items() if k != "KELTO_NUM_THREADS"}
    done = subprocess.run([sys.executable, "-c", TIGHT_CHILD, str(headroom_mb << 20)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    result = json.loads(done.stdout)
    value = math.fsum(math.sin(0.3 * k) for k in range(1, 800))
    slope = math.fsum(k * math.cos(0.3 * k) for k in range(1, 800))
    batch = math.fsum(math.fsum(math.sin(0.01 * i * k) for k in range(1, 800)) for i in range(2_000))
    assert len(result["rounds"]) == 3
    for got in result["rounds"]:
        assert got == pytest.approx([value, slope, value, batch], rel=1e-11)
