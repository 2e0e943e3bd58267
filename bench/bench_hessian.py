#!/usr/bin/env python3
"""Second derivatives for Newton-CG: the Hessian-vector product of the
README's recipe (a gradient composed into another trace, then the gradient of
grad . v) against the gradient and the sparse Hessian (the sparse Jacobian of
the composed gradient), all natively compiled.

Two problems:

- the minimal surface over a square of `--grid` x `--grid` unknown heights
  (default 40 x 40 = 1600), the edge held at (x - 1/2)^2 - (y - 1/2)^2: a
  sparse Hessian, 7 entries a row;
- log-sum-exp plus a quadratic of `--dense` unknowns (default 1000; 0 skips
  it): a dense Hessian, every entry nonzero. Closing its HVP and Hessian
  takes a few seconds and about 2 GB.

For each: the ops of the top-level tapes, the time to close each program, the
time of one `eval` of each as a ratio to the gradient's (the baseline), then
scipy's Newton-CG three ways: (a) `hessp=` the HVP, (b) `hess=` the sparse
Hessian as a csr_matrix, (c) neither, so scipy differences the exact gradient
along each direction; their times as ratios to (c), their counts, and how far
their minima lie apart. The HVP is checked against the sparse Hessian times v
before anything is timed.

usage: bench_hessian.py [--grid M] [--dense N] [--seconds S]
"""
import argparse

import numpy as np
from scipy.optimize import minimize
from scipy.sparse import csr_matrix

import _kelto
from bench_common import per_call, timed  # noqa: E402


def minimal_surface(m):
    """(scope, inputs, area) of the surface over a grid of m x m inside points."""
    h = 1.0 / (m + 1)
    s = _kelto.Scope()
    u = [s.input() for _ in range(m * m)]

    def height(i, j):
        if 0 < i <= m and 0 < j <= m:
            return u[(i - 1) * m + j - 1]
        return s.constant((i * h - 0.5) ** 2 - (j * h - 0.5) ** 2)

    def cell(i, j):
        dx, dy = height(i + 1, j) - height(i, j), height(i, j + 1) - height(i, j)
        return h * (h * h + dx * dx + dy * dy).sqrt()

    area = _kelto.reduce("sum", [cell(i, j) for i in range(m + 1) for j in range(m + 1)])
    return s, u, area


def log_sum_exp(n):
    """(scope, inputs, f): log sum exp(x) + |x - c|^2 / 2, c spread over [-1, 1]."""
    s = _kelto.Scope()
    x = [s.input() for _ in range(n)]
    c = np.linspace(-1.0, 1.0, n)
    f = (_kelto.reduce("sum", [xi.exp() for xi in x]).ln()
         + _kelto.reduce("sum", [0.5 * (xi - ci) ** 2 for xi, ci in zip(x, c)]))
    return s, x, f


def second_derivatives(grad, n):
    """(hvp, hess) of a gradient program of n inputs, each with its closing time."""
    outer = _kelto.Scope()
    xs = [outer.input() for _ in range(n)]
    vs = [outer.input() for _ in range(n)]
    g = grad.compose(*xs)
    hvp = timed(lambda: outer.gradient(_kelto.reduce("sum", [gi * vi for gi, vi in zip(g, vs)]), list(range(n))))
    outer = _kelto.Scope()
    xs = [outer.input() for _ in range(n)]
    hess = timed(lambda: outer.sparse_jacobian(grad.compose(*xs)))
    return hvp, hess


def run(name, build, n, x0, seconds):
    print(f"== {name}: {n} variables")
    scope, _, f = build()
    value, t_value = timed(lambda: scope.compile([f]))
    grad, t_grad = timed(lambda: scope.gradient(f))
    (hvp, t_hvp), (hess, t_hess) = second_derivatives(grad, n)
    rows, cols = hess.pattern
    nnz = len(rows)
    for p in (value, grad, hvp, hess):
        p.compile_native()

    rng = np.random.default_rng(1)
    x, v = x0 + rng.uniform(-0.2, 0.2, n), rng.normal(size=n)
    H = csr_matrix((hess.eval(x), (rows, cols)), shape=(n, n))
    hv = np.array(hvp.eval(x, v))
    scale = abs(H) @ np.abs(v)
    assert np.all(np.abs(hv - H @ v) <= 1e-13 * scale), "the HVP is not the Hessian times v"

    print(f"ops of the top-level tape: value {value.n_ops}, gradient {grad.n_ops}, HVP {hvp.n_ops}, "
          f"sparse Hessian {hess.n_ops} ({nnz} nonzeros, {nnz / n:.1f} a row)")
    print(f"closing: value {t_value * 1e3:.1f} ms, gradient {t_grad * 1e3:.1f} ms, HVP {t_hvp * 1e3:.1f} ms, "
          f"sparse Hessian {t_hess * 1e3:.1f} ms")
    t_g = per_call(lambda: grad.eval(x, out=np.empty(n)), seconds)
    t_hv = per_call(lambda: hvp.eval(x, v, out=np.empty(n)), seconds)
    t_h = per_call(lambda: hess.eval(x, out=np.empty(nnz)), seconds)
    t_f = per_call(lambda: value.eval(x), seconds)
    print(f"eval: value {t_f * 1e6:.1f} us, gradient {t_g * 1e6:.1f} us, HVP {t_hv * 1e6:.1f} us, "
          f"sparse Hessian {t_h * 1e6:.1f} us")
    print(f"  ratios to the gradient: value {t_f / t_g:.2f}, HVP {t_hv / t_g:.1f}, sparse Hessian {t_h / t_g:.1f}; "
          f"HVP / sparse Hessian {t_hv / t_h:.2f}")

    def fun(y):
        return value.eval(y)[0]

    def jac(y):
        return grad.eval(y, out=np.empty(n))

    def hessp(y, p):
        return hvp.eval(y, p, out=np.empty(n))

    # The pattern runs row by row in ascending columns, which is CSR's order:
    # the values fill a csr_matrix as they come.
    indices = np.array(cols, dtype=np.int32)
    indptr = np.searchsorted(rows, np.arange(n + 1)).astype(np.int32)

    def hessian(y):
        return csr_matrix((hess.eval(y, out=np.empty(nnz)), indices, indptr), shape=(n, n))

    def hessian_coo(y):
        return csr_matrix((hess.eval(y, out=np.empty(nnz)), (rows, cols)), shape=(n, n))

    ways = {"(a) HVP": {"hessp": hessp}, "(b) sparse Hessian": {"hess": hessian},
            "(b') the same from (rows, cols)": {"hess": hessian_coo}, "(c) differences of jac": {}}
    results = {}
    for label, kwargs in ways.items():
        best = float("inf")
        for _ in range(3):
            res, t = timed(lambda: minimize(fun, x0, jac=jac, method="Newton-CG", **kwargs))
            best = min(best, t)
        results[label] = (res, best)
    base = results["(c) differences of jac"][1]
    print("Newton-CG from x0, scipy's default tolerances (best of 3):")
    for label, (res, t) in results.items():
        print(f"  {label:32s} {t * 1e3:8.1f} ms ({t / base:5.2f}x of (c)): {res.nit} iterations, "
              f"{res.nfev} f, {res.njev} gradients, {res.nhev} Hessians or products; "
              f"f {res.fun:.15g}, |gradient| {np.abs(jac(res.x)).max():.1e}")
    xs = [res.x for res, _ in results.values()]
    print(f"  minima apart by at most {max(np.abs(a - b).max() for a in xs for b in xs):.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grid", type=int, default=40)
    parser.add_argument("--dense", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    m = args.grid
    run(f"minimal surface, {m} x {m} grid", lambda: minimal_surface(m), m * m, np.zeros(m * m), args.seconds)
    if args.dense > 0:
        n = args.dense
        run("log-sum-exp plus a quadratic", lambda: log_sum_exp(n), n, np.zeros(n), args.seconds)


if __name__ == "__main__":
    main()
