#!/usr/bin/env python3
"""What one reused `out` does to scipy's solve_ivp, which keeps the arrays the
right-hand side returns.

HIRES, 8 stiff equations from t = 0 to 321.8122, with its right-hand side and
exact Jacobian compiled by the module. Each run counts the calls of the
right-hand side, which returns either a new array per call
(`rhs.eval(y, out=np.empty(8))`) or the same one every time
(`rhs.eval(y, out=out)`), and measures the largest distance of the final
state from the published reference solution:

- Radau with the exact Jacobian at rtol 1e-9 and atol 1e-12 (the reused
  `out` run takes about a minute: over two million calls);
- Radau with the exact Jacobian at rtol 1e-9 and scipy's default atol, 1e-6;
- BDF at scipy's default tolerances with its own finite-difference Jacobian.

The counts are scipy's choices of steps: the same at every run of one scipy
version, free to change with another.

    python bench/hires_reused_out.py [--quick]

--quick leaves out the run of over two million calls.
"""
import argparse
import time

import numpy as np
import scipy
from scipy.integrate import solve_ivp

import _kelto

T_END = 321.8122
Y0 = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057]
# The published reference solution at T_END.
REFERENCE = np.array([0.7371312573325668e-3, 0.1442485726316185e-3, 0.5888729740967575e-4, 0.1175651343283149e-2,
                      0.2386356198831331e-2, 0.6238968252742796e-2, 0.2849998395185769e-2, 0.2850001604814231e-2])
# (method, exact Jacobian, tolerances, whether the run takes long with a reused out)
RUNS = [("Radau", True, {"rtol": 1e-9, "atol": 1e-12}, True),
        ("Radau", True, {"rtol": 1e-9}, False),
        ("BDF", False, {}, False)]


def programs():
    """HIRES's right-hand side and its dense Jacobian (row-major)."""
    s = _kelto.Scope()
    y1, y2, y3, y4, y5, y6, y7, y8 = (s.input() for _ in range(8))
    f = [-1.71 * y1 + 0.43 * y2 + 8.32 * y3 + 0.0007,
         1.71 * y1 - 8.75 * y2,
         -10.03 * y3 + 0.43 * y4 + 0.035 * y5,
         8.32 * y2 + 1.71 * y3 - 1.12 * y4,
         -1.745 * y5 + 0.43 * y6 + 0.43 * y7,
         -280.0 * y6 * y8 + 0.69 * y4 + 1.71 * y5 - 0.43 * y6 + 0.69 * y7,
         280.0 * y6 * y8 - 1.81 * y7,
         -280.0 * y6 * y8 + 1.81 * y7]
    return s.compile(f), s.jacobian(f)


def solve(method, exact, tolerances, reused):
    """solve_ivp of HIRES: (solution, calls of the right-hand side, largest
    distance of the final state from the reference)."""
    rhs, jac = programs()
    out = np.empty(8)
    calls = 0

    def fun(t, y):
        nonlocal calls
        calls += 1
        return rhs.eval(y, out=out if reused else np.empty(8))

    jacobian = (lambda t, y: jac.eval(y, out=np.empty((8, 8)))) if exact else None
    sol = solve_ivp(fun, (0.0, T_END), Y0, method=method, jac=jacobian, **tolerances)
    return sol, calls, float(np.abs(sol.y[:, -1] - REFERENCE).max())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="leave out the run of over two million calls")
    args = parser.parse_args()
    print(f"HIRES to t = {T_END}, scipy {scipy.__version__}")
    print(f"{'method':7} {'Jacobian':9} {'tolerances':26} {'out':7} {'calls':>10} {'nfev':>10} "
          f"{'success':8} {'off by':>8} {'time':>7}")
    for method, exact, tolerances, long in RUNS:
        for reused in (False, True):
            if reused and long and args.quick:
                continue
            start = time.perf_counter()
            sol, calls, off = solve(method, exact, tolerances, reused)
            took = time.perf_counter() - start
            shown = ", ".join(f"{k} {v:g}" for k, v in tolerances.items()) or "scipy's defaults"
            print(f"{method:7} {'exact' if exact else 'scipy fd':9} {shown:26} {'reused' if reused else 'new':7} "
                  f"{calls:>10,} {sol.nfev:>10,} {str(sol.success):8} {off:>8.2g} {took:>6.1f}s", flush=True)


if __name__ == "__main__":
    main()
