#!/usr/bin/env python3
"""What a scope keeps of the programs it has made.

Every `compile`, `gradient`, `jacobian` and `sparse_jacobian` of a scope
registers a function in the scope's graph, and the scope keeps it until the
scope goes, whether the program is still used or not. Here one scope of
3,000 inputs, f = sum of sin(x[i] * x[i + 1]) + exp(x[i]), makes the same
program over and over, in a process of its own for each case:

- kept: 400 programs, all kept; then the programs released, then the scope;
- rebuilt: 400 programs in one scope, each released when the next is made;
- fresh: 400 rebuilds, each traced in a fresh scope that goes with it.

For each stage the process's resident memory (VmRSS) and the bytes glibc's
malloc has handed out and not had back (mallinfo2), both in MB over what the
process held before, after a warm-up of one gradient in a scope of its own,
and "held by the scope": the allocated MB that releasing the scope gave back.
The resident memory does not fall when memory is freed: malloc keeps freed
pages for later allocations. The last line of "kept" gives them back
(malloc_trim) to tell the two apart.

    python bench/bench_scope_memory.py [N_INPUTS [REPEATS]]   (default 3000 400)
"""
import ctypes
import gc
import subprocess
import sys

import _kelto

LIBC = ctypes.CDLL("libc.so.6")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


LIBC.mallinfo2.restype = MallInfo2


def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def allocated_mb():
    info = LIBC.mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


def traced(n):
    """A scope of n inputs and its f."""
    s = _kelto.Scope()
    x = [s.input() for _ in range(n)]
    return s, _kelto.reduce("sum", [(x[i] * x[i + 1]).sin() + x[i].exp() for i in range(n - 1)])


def make(kind, s, f):
    return {"compile": lambda: s.compile([f]), "gradient": lambda: s.gradient(f),
            "jacobian": lambda: s.jacobian([f]), "sparse_jacobian": lambda: s.sparse_jacobian([f])}[kind]()


def child(case, kind, n, repeats):
    s, f = traced(n)
    make("gradient", s, f)
    del s, f
    gc.collect()
    base = resident_mb(), allocated_mb()

    def stage(name):
        """Prints the memory now and returns the allocated MB."""
        gc.collect()
        allocated = allocated_mb() - base[1]
        print(f"  {name:<28} {resident_mb() - base[0]:8.1f} {allocated:8.1f}")
        return allocated

    def held(before, after):
        print(f"  {'held by the scope':<28} {'':8} {before - after:8.1f}")

    if case == "kept":
        s, f = traced(n)
        stage("traced")
        programs = [make(kind, s, f) for _ in range(repeats)]
        stage(f"{repeats} {kind} kept")
        del programs
        before = stage("programs released")
        del s, f
        held(before, stage("scope released"))
        LIBC.malloc_trim(0)
        stage("freed pages given back")
    elif case == "rebuilt":
        s, f = traced(n)
        for _ in range(repeats):
            program = make(kind, s, f)
        before = stage(f"{repeats} {kind}, last kept")
        del s, f
        held(before, stage("scope released"))
        del program
        stage("program released")
    else:
        for _ in range(repeats):
            s, f = traced(n)
            program = make(kind, s, f)
            del s, f
        stage(f"{repeats} fresh scopes, last kept")
        del program
        stage("program released")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    print(f"{n} inputs, {repeats} programs; MB over the start: resident, allocated")
    cases = [("kept", kind) for kind in ("compile", "gradient", "jacobian", "sparse_jacobian")]
    cases += [("rebuilt", "gradient"), ("fresh", "gradient")]
    for case, kind in cases:
        print(f"{case}, {kind}:", flush=True)
        subprocess.run([sys.executable, __file__, "--child", case, kind, str(n), str(repeats)], check=True)


if __name__ == "__main__":
    main()
