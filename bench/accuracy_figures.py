#!/usr/bin/env python3
"""The accuracy figures of the documentation, measured over stated sets.

Every figure is the largest error over a set of points named in the output:
seeded random points (the same points on every run) and listed points, the
worst that denser searches found. References are mpmath at 50 digits of the
exact function of the double argument. Interpreted and native results are
compared bit for bit everywhere.

- powers: `x ** n` (multiplied by squaring) for n = 2..100 and -1..-100, in
  ulps of the exact x^n, over x in [0.5, 2] and in [1, 2^(1/|n|)], where every
  partial product lies in [1, 2) and the error is largest; interpreted and
  native compared bit for bit, numpy's `power(x, float(n))` measured beside it
  and its distance from the module's result counted in doubles between them.
  Each point is screened against numpy's long double `power` (64-bit
  significand, within about 4e-4 of a double's ulp); the largest errors of the
  screen, and a random sample of the rest to show its agreement, are measured
  against mpmath. Every error is also checked against the ceiling that
  rounding allows: |n| - 1 ulps for n > 0 and |n| for n < 0 (each rounding of
  a partial product x^k, at most half an ulp relative to its binade, is raised
  to the power n / k; their multiplicities add up to |n| - 1, and the
  reciprocal of a negative n rounds once more).
- slopes: the gradients of asin, acos and atanh at x = 1 - d and -1 + d, and
  of acosh at 1 + d, for d log-uniform in each decade from 1e-12 to 1, as
  relative error of the slope, as c = error * d / eps (eps = 2^-52) and as a
  share of the bound min(a * d, c * eps / d) + eps that rounding x^2 allows.
- tanh: the smallest double from which the gradient of tanh is exactly 0, on
  both sides, with every double of a window around it and random points above
  and below.
- special: the absolute error of digamma on [0.001, 6], [7, 10] and [10, 20]
  and of trigamma on [0.001, 0.005] and [0.005, 6]; their relative error near
  the negative integers from -1 to -100, at random distances d from 1e-12 to
  0.1 and at every double with d from 1e-12 to 1e-10, as k = error * d / |x|
  and as a share of the bound a * |x| / d + b * d^m; the gradients of lgamma
  and digamma compared bit for bit with digamma and trigamma; the absolute
  error of the gradient of tanh over [-25, 25] and its relative error within
  0.05 of |x| = 5, 10 and 15.
- logs: where the slopes of log10 and log2, 1 / x times a constant, become
  inf as x falls towards 0: the largest x at which each is inf and the next
  double, at which it is finite, found by bisection over the doubles, by
  gradient and by Jacobian, interpreted and native, with every double of a
  window around it and random points above and below.

usage: accuracy_figures.py [--quick] [powers] [slopes] [tanh] [special] [logs]
       (all five when none is named; --quick takes a tenth of the points)
       accuracy_figures.py search N [N ...]
       (the worst of 10^8 random x in [1, 2^(1/|n|)] for each n, about a
       minute each: how the listed points of x ** n were found)
"""
import argparse
import math
import sys

import mpmath
import numpy as np
import scipy.special

import _kelto

EPS = 2.0**-52
LONG = np.longdouble

# Points measured in every run besides the random ones, n -> x: the worst of
# 10^8 random points in [1, 2^(1/|n|)] (`search`), and points the documentation names.
POWER_POINTS = {
    8: [1.0893601861321554],
    9: [1.0797729176242499],
    20: [1.0349542412219144],
    100: [1.0068833657423735, 1.0069404772085393, 1.049],
    -8: [1.0002746392936708, 1.0056592011875536],
    -9: [1.000314826007305],
    -20: [1.00039773497939, 1.003503375290509],
    -100: [1.0001758695259413],
}
BANDS = [(2, 8), (9, 20), (21, 100), (-1, -8), (-9, -20), (-21, -100)]


def programs(build, gradient=False):
    """The interpreted and native program of build(x)."""
    s = _kelto.Scope()
    x = s.input()
    interpreted = s.gradient(build(x), [0]) if gradient else s.compile([build(x)])
    native = s.gradient(build(x), [0]) if gradient else s.compile([build(x)])
    native.compile_native()
    return interpreted, native


def run_both(build, xs, gradient=False):
    """build(x) at xs on both backends; the number of points where their bits differ."""
    interpreted, native = programs(build, gradient)
    a, b = np.empty(len(xs)), np.empty(len(xs))
    interpreted.eval_many(xs, out=a)
    native.eval_many(xs, out=b)
    return a, int(np.count_nonzero(a.view(np.int64) != b.view(np.int64)))


def agreeing(interpreted, native):
    """The values of `interpreted` at xs, a function of xs that checks them
    bit for bit against those of `native`."""
    def values(xs):
        a, b = np.empty(len(xs)), np.empty(len(xs))
        interpreted.eval_many(xs, out=a)
        native.eval_many(xs, out=b)
        assert np.array_equal(a.view(np.int64), b.view(np.int64))
        return a
    return values


def ulps_off(got, exact):
    """|got - exact| in ulps of exact rounded to a double."""
    return float(abs(mpmath.mpf(float(got)) - exact) / mpmath.mpf(math.ulp(float(exact))))


# --- powers ------------------------------------------------------------------


def power_points(n, count, rng):
    broad = rng.uniform(0.5, 2.0, count)
    near = rng.uniform(1.0, 2.0 ** (1.0 / abs(n)), count)
    return np.concatenate([broad, near, POWER_POINTS.get(n, [])])


def measure_power(n, xs, rng, confirm=12, sample=40):
    got, mismatches = run_both(lambda x: x ** n, xs)
    theirs = np.power(xs, float(n))
    exact_ld = np.power(xs.astype(LONG), n)
    spacing = np.spacing(exact_ld.astype(np.float64)).astype(LONG)
    screen = {"ours": np.abs(got.astype(LONG) - exact_ld) / spacing,
              "numpy": np.abs(theirs.astype(LONG) - exact_ld) / spacing}
    result = {"mismatches": mismatches,
              "apart": int(np.max(np.abs(got.view(np.int64) - theirs.view(np.int64)))),
              "disagree": float(np.count_nonzero(got != theirs)) / len(xs), "screen_gap": 0.0}
    listed = set(range(len(xs) - len(POWER_POINTS.get(n, [])), len(xs)))
    with mpmath.workdps(50):
        for name, values in (("ours", got), ("numpy", theirs)):
            picks = set(np.argsort(screen[name])[-confirm:]) | set(rng.choice(len(xs), sample, replace=False)) | listed
            best = (-1.0, 0.0)
            for i in picks:
                error = ulps_off(values[i], mpmath.mpf(float(xs[i])) ** n)
                result["screen_gap"] = max(result["screen_gap"], abs(error - float(screen[name][i])))
                best = max(best, (error, float(xs[i])))
            result[name] = best
    result["screened_max"] = float(screen["ours"].max())
    return result


def powers(scale):
    count = 200_000 // scale
    ceiling_ok = True
    print("x ** n, error in ulps of the exact x^n (mpmath, 50 digits)")
    print(f"set, for each n: {count:,} points uniform in [0.5, 2] and {count:,} in [1, 2^(1/|n|)],")
    print("numpy.random.default_rng(seed 1000 + n), and the listed points:")
    for n, xs in POWER_POINTS.items():
        print(f"    n = {n}: " + ", ".join(repr(x) for x in xs))
    print()
    print(f"{'n':>5} {'ours':>7} {'at x':>20} {'numpy':>6} {'apart':>5} {'differ':>7} {'nat≠int':>7}")
    bands = {band: None for band in BANDS}
    screen_gap = 0.0
    for lo, hi in BANDS:
        for n in range(lo, hi + (1 if hi > 0 else -1), 1 if hi > 0 else -1):
            rng = np.random.default_rng(1000 + n)
            r = measure_power(n, power_points(n, count, rng), rng)
            screen_gap = max(screen_gap, r["screen_gap"])
            ceiling = abs(n) - 1 if n > 0 else abs(n)
            if r["ours"][0] > ceiling or r["screened_max"] > ceiling + 0.01:
                ceiling_ok = False
                print(f"    n = {n}: above the ceiling of {ceiling} ulps")
            band = bands[(lo, hi)]
            row = (r["ours"][0], n, r["ours"][1], r["numpy"][0], r["apart"], r["disagree"], r["mismatches"])
            if band is None:
                bands[(lo, hi)] = {"worst": row, "numpy": r["numpy"][0], "apart": r["apart"],
                                   "mismatches": r["mismatches"]}
            else:
                band["worst"] = max(band["worst"], row)
                band["numpy"] = max(band["numpy"], r["numpy"][0])
                band["apart"] = max(band["apart"], r["apart"])
                band["mismatches"] += r["mismatches"]
            if n in POWER_POINTS or n in (lo, hi) or abs(n) in (2, 3, 16, 64):
                print(f"{n:>5} {r['ours'][0]:7.3f} {r['ours'][1]!r:>20} {r['numpy'][0]:6.3f} {r['apart']:>5}"
                      f" {r['disagree']:7.1%} {r['mismatches']:>7}")
    print()
    print("by band of n: largest error, where, numpy's largest error, the most doubles between")
    print("the module's and numpy's results, and points where native and interpreted bits differ")
    print(f"{'n':>11} {'ours':>7} {'n':>5} {'at x':>20} {'numpy':>6} {'apart':>5} {'nat≠int':>7}")
    for (lo, hi), band in bands.items():
        error, n, at, *_ = band["worst"]
        print(f"{lo:>4} .. {hi:<4} {error:7.3f} {n:>5} {at!r:>20} {band['numpy']:6.3f} {band['apart']:>5}"
              f" {band['mismatches']:>7}")
    print(f"every error within |n| - 1 ulps (n > 0) and |n| (n < 0): {ceiling_ok}")
    print(f"largest gap between the long double screen and mpmath: {screen_gap:.1e} ulps")
    rng = np.random.default_rng(5)
    a, b = rng.uniform(1.0, 2.0, (2, 10 * count))
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    interpreted, native = s.compile([x / y]), s.compile([x / y])
    native.compile_native()
    ours, native_bits = np.empty(len(a)), np.empty(len(a))
    interpreted.eval_many(np.column_stack([a, b]), out=ours)
    native.eval_many(np.column_stack([a, b]), out=native_bits)
    apart = np.abs(ours.view(np.int64) - (a / b).view(np.int64))
    mismatches = np.count_nonzero(ours.view(np.int64) != native_bits.view(np.int64))
    print(f"a / b over {len(a):,} points, a and b uniform in [1, 2) (seed 5): at most {apart.max()} double"
          f" from numpy's a / b, differing at {np.mean(apart > 0):.1%}; nat≠int {mismatches}")
    print()


def search(ns, count=10**8, block=10**6):
    """The worst points of `count` random x in [1, 2^(1/|n|)] for each n, screened in long double."""
    for n in ns:
        s = _kelto.Scope()
        x = s.input()
        program = s.compile([x ** n])
        rng = np.random.default_rng(77 * abs(n) + (n < 0))
        out = np.empty(block)
        best = []
        for _ in range(count // block):
            xs = rng.uniform(1.0, 2.0 ** (1.0 / abs(n)), block)
            program.eval_many(xs, out=out)
            exact = np.power(xs.astype(LONG), n)
            screen = np.abs(out.astype(LONG) - exact) / np.spacing(exact.astype(np.float64)).astype(LONG)
            top = [(float(screen[i]), float(xs[i]), float(out[i])) for i in np.argsort(screen)[-5:]]
            best = sorted(best + top)[-5:]
        with mpmath.workdps(50):
            found = sorted((ulps_off(g, mpmath.mpf(v) ** n), v) for _, v, g in best)
        print(f"n = {n}: " + ", ".join(f"{e:.3f} ulps at {v!r}" for e, v in found[::-1][:3]), flush=True)


# --- slopes next to 1 and -1 -------------------------------------------------

# name: (exact slope, sides, (a, c, k)): the rule forms 1 - x^2 (x^2 - 1 for
# acosh) from x^2 rounded, which at x = 1 - d is off by d^2 while that is below
# half an ulp of x^2 and by at most half an ulp after, so the slope's relative
# error is at most min(a * d, c * eps / d) + k * eps.
SLOPES = {
    "asin": (lambda v: 1 / mpmath.sqrt(1 - v * v), (1, -1), (1 / 4, 1 / 16, 1.0)),
    "acos": (lambda v: -1 / mpmath.sqrt(1 - v * v), (1, -1), (1 / 4, 1 / 16, 1.0)),
    "atanh": (lambda v: 1 / (1 - v * v), (1, -1), (1 / 2, 1 / 8, 1.0)),
    "acosh": (lambda v: 1 / mpmath.sqrt(v * v - 1), (1,), (1 / 4, 1 / 8, 1.0)),
}
# Points the documentation has named.
SLOPE_POINTS = {"asin": [0.999999, 0.9999999], "acos": [0.999999], "atanh": [0.999999], "acosh": [1.000001]}


def slope_points(name, side, decade, count, rng):
    """x at distance d from side, d = 10^-U, U uniform in [decade - 1, decade]."""
    d = 10.0 ** -rng.uniform(decade - 1, decade, count)
    xs = 1.0 + d if name == "acosh" else side * (1.0 - d)
    listed = [x for x in SLOPE_POINTS[name] if 10.0**-decade <= abs(abs(x) - 1) <= 10.0 ** (1 - decade)]
    return np.concatenate([xs, listed if side == 1 else []])


def slopes(scale):
    count = 20_000 // scale
    print("slopes next to 1 and -1: relative error of the gradient against the exact")
    print("derivative at the double x (mpmath, 50 digits); d = |1 - |x||, exact in doubles")
    print(f"set: {count:,} points per decade of d from 1e-12 to 1, d = 10^-U, U uniform in the")
    print("decade, numpy.random.default_rng(seed 7) drawn in the order shown, and the listed")
    print("points: " + "; ".join(f"{k} {v}" for k, v in SLOPE_POINTS.items()))
    print("c = error * d / eps (eps = 2^-52) and a = error / d; 'of bound' is the largest")
    print("error / (min(a0 * d, c0 * eps / d) + k * eps) with the a0, c0, k of each function")
    print(f"{'':>9} {'decade of d':>14} {'max error':>10} {'at x':>20} {'max c':>7} {'max a':>7}"
          f" {'of bound':>8} {'nat≠int':>7}")
    rng = np.random.default_rng(7)
    summary = {}
    for name, (exact, sides, (a0, c0, k)) in SLOPES.items():
        for side in sides:
            for decade in range(12, 0, -1):
                xs = slope_points(name, side, decade, count, rng)
                got, mismatches = run_both(lambda x: getattr(x, name)(), xs, gradient=True)
                with mpmath.workdps(50):
                    errors = np.array([float(abs(mpmath.mpf(float(g)) / exact(mpmath.mpf(float(x))) - 1))
                                       for g, x in zip(got, xs)])
                d = np.abs(np.abs(xs) - 1.0)  # exact, by Sterbenz's lemma
                of_bound = errors / (np.minimum(a0 * d, c0 * EPS / d) + k * EPS)
                i = int(np.argmax(errors))
                key = f"{name} {'+1' if side > 0 else '-1'}"
                worst = summary.setdefault(key, [0.0, 0.0, 0.0, 0.0, 0])
                middle = (d >= 1e-7) & (d <= 1e-3)
                summary[key] = [max(worst[0], errors[i]), xs[i] if errors[i] > worst[0] else worst[1],
                                max(worst[2], of_bound.max()), max([worst[3], *(errors * d / EPS)[middle]]),
                                worst[4] + mismatches]
                span = f"1e-{decade}..1e-{decade - 1}" if decade > 1 else "1e-1..1"
                print(f"{key:>9} {span:>14} {errors.max():10.2e} {float(xs[i])!r:>20} {(errors * d / EPS).max():7.4f}"
                      f" {(errors / d).max():7.4f} {of_bound.max():8.5f} {mismatches:>7}")
    print("over d from 1e-12 to 1: the largest error, where, the largest share of the bound,")
    print("and the largest c for d from 1e-7 to 1e-3")
    for key, (error, at, share, c, mismatches) in summary.items():
        print(f"    {key}: {error:.4e} at x = {float(at)!r}, {share:.6f} of the bound, c {c:.5f},"
              f" nat≠int {mismatches}")
    print(f"every error within its bound: {all(share <= 1.0 for _, _, share, _, _ in summary.values())}")
    print()


# --- where tanh's slope becomes 0 ----------------------------------------------


def tanh_zero(scale):
    window = 2_000_000 // scale
    sample = 1_000_000 // scale
    slope = agreeing(*programs(lambda x: x.tanh(), gradient=True))

    print("tanh: the smallest x from which the gradient is exactly 0")
    for sign in (1.0, -1.0):
        lo, hi = 15.0, 25.0  # slope nonzero at lo, zero at hi
        assert slope(np.array([sign * lo]))[0] != 0.0 and slope(np.array([sign * hi]))[0] == 0.0
        while np.nextafter(lo, hi) < hi:
            mid = 0.5 * (lo + hi)
            if mid in (lo, hi):
                mid = np.nextafter(lo, hi)
            lo, hi = (mid, hi) if slope(np.array([sign * mid]))[0] != 0.0 else (lo, mid)
        bits = np.float64(hi).view(np.int64)
        below = (bits - np.arange(1, window + 1)).view(np.float64)
        above = (bits + np.arange(0, window)).view(np.float64)
        rng = np.random.default_rng(3)
        far = np.concatenate([np.exp(rng.uniform(np.log(hi), np.log(1e308), sample)), [np.inf]])
        under = rng.uniform(0.0, lo, sample)
        with mpmath.workdps(50):
            last = slope(np.array([sign * lo]))[0]
            exact = float(mpmath.sech(mpmath.mpf(float(lo))) ** 2)
            rounding = mpmath.atanh(1 - mpmath.mpf(2) ** -54)  # tanh rounds to 1 from here
        print(f"  x {'>=' if sign > 0 else '<='} {sign * hi!r}: slope 0; at {sign * lo!r}: {float(last)!r} "
              f"(exact {exact:.3e})")
        print(f"    the {window:,} doubles next to it on the side of 0 all nonzero:"
              f" {bool(np.all(slope(sign * below) != 0.0))}; the {window:,} from it outward all 0:"
              f" {bool(np.all(slope(sign * above) == 0.0))}")
        print(f"    {sample:,} log-uniform in size from it to 1e308, and inf, all 0:"
              f" {bool(np.all(slope(sign * far) == 0.0))}; {sample:,} uniform in size in [0, {lo:.4f})"
              f" all nonzero: {bool(np.all(slope(sign * under) != 0.0))}")
        print(f"    tanh correctly rounded is 1.0 from atanh(1 - 2^-54) = {mpmath.nstr(rounding, 20)} on")
    print()


# --- where the slopes of log10 and log2 become inf ---------------------------------


def log_slopes(scale):
    window = 200_000 // scale
    sample = 100_000 // scale
    print("log10, log2: the largest x at which the slope is inf, and the next double")
    for name in ("log10", "log2"):
        found = set()
        for sweep in ("gradient", "jacobian"):
            s = _kelto.Scope()
            f = getattr(s.input(), name)()
            interpreted, native = (s.gradient(f) if sweep == "gradient" else s.jacobian([f]) for _ in range(2))
            native.compile_native()
            slope = agreeing(interpreted, native)

            lo, hi = 5e-324, 1.0  # slope inf at lo, finite at hi
            assert np.isinf(slope(np.array([lo]))[0]) and np.isfinite(slope(np.array([hi]))[0])
            while np.nextafter(lo, hi) < hi:
                mid = 0.5 * (lo + hi)
                if mid in (lo, hi):
                    mid = np.nextafter(lo, hi)
                lo, hi = (mid, hi) if np.isinf(slope(np.array([mid]))[0]) else (lo, mid)
            lo, hi = float(lo), float(hi)
            bits = np.float64(lo).view(np.int64)
            below = (bits - np.arange(0, window)).view(np.float64)
            above = (bits + np.arange(1, window + 1)).view(np.float64)
            rng = np.random.default_rng(5)
            under = rng.uniform(0.0, lo, sample)
            over = np.exp(rng.uniform(np.log(hi), np.log(1e308), sample))
            print(f"  {name} by {sweep}: inf at {lo!r} ({lo / 2.0**-1024:.6f} * 2^-1024), "
                  f"finite from {hi!r}: {float(slope(np.array([hi]))[0])!r}")
            print(f"    the {window:,} doubles from it down all inf: {bool(np.all(np.isinf(slope(below))))};"
                  f" the {window:,} above it all finite: {bool(np.all(np.isfinite(slope(above))))}")
            print(f"    {sample:,} uniform in [0, {lo!r}) all inf: {bool(np.all(np.isinf(slope(under))))};"
                  f" {sample:,} log-uniform from {hi!r} to 1e308 all finite:"
                  f" {bool(np.all(np.isfinite(slope(over))))}")
            found.add((lo, hi))
        assert len(found) == 1, found
    print()


# --- digamma, trigamma and the slope of tanh -------------------------------------

# digamma and trigamma step x up to 6 by their recurrence and sum an asymptotic
# series from there, so the series is off the most where x lands on 6 exactly
# (x = 1 to 6) and at the bottom of each range above. Below 0.005 trigamma's
# value, about 1/x^2, is large enough for a few of its ulps to outweigh the
# series: the worst of 3 * 10^7 random x in [0.001, 0.05] (screened in long
# double against 1/x^2 plus the Taylor series of trigamma at 1) are listed.
# (function, low, high, listed points); seeds int(100 * low + high).
SPECIAL_SETS = [("digamma", 0.001, 6.0, [1.0, 2.0, 3.0, 4.0, 5.0, 5.5, 6.0]), ("digamma", 7.0, 10.0, [7.0]),
                ("digamma", 10.0, 20.0, [10.0]), ("trigamma", 0.001, 0.005, [0.0010061479525060217]),
                ("trigamma", 0.005, 6.0, [0.005226167953699263, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0])]
# Near a negative integer, x = -n + d or -n - d: the relative error is at most
# a * |x| / d + b * d^m, name: (a, b, m). The first term is the rounding of
# pi * x and of pi, (2^-53 + 3.9e-17) * |x| / d to first order, twice that for
# trigamma, whose second-order term lifts it a little where d nears 1e-12; the
# second the error of the value at 1 - x over |digamma(x)| >= about 1/d
# (|trigamma(x)| >= 1/d^2).
POLE_BOUNDS = {"digamma": (1.5e-16, 2.4e-9, 1), "trigamma": (3.02e-16, 2.2e-10, 2)}
POLE_POINTS = [-27.000000001, -26.999999999]  # the first named in the docs
PI_LONG = LONG("3.14159265358979323846264338327950288")
# The slope of tanh, 1 - tanh(x)^2, is off the most where tanh is, x near 1: the
# worst of 10^8 random x in [-25, 25] (seed 11) and of 10^8 with |x| in [0.5, 1]
# (seed 12), screened in long double.
TANH_POINTS = [0.9849252317208403, 0.9977038533108421]


def mp_exact(exact, xs):
    """exact(x) at every double x, mpmath at 50 digits."""
    with mpmath.workdps(50):
        return [exact(mpmath.mpf(float(x))) for x in xs]


def mp_errors(got, xs, exact, relative=False):
    """|got - exact(x)| (relative: |got / exact(x) - 1|) at every x; exact may be mp_exact's list."""
    with mpmath.workdps(50):
        wants = exact if isinstance(exact, list) else mp_exact(exact, xs)
        return np.array([float(abs(mpmath.mpf(float(g)) / w - 1) if relative else abs(mpmath.mpf(float(g)) - w))
                         for g, w in zip(got, wants)])


def psi1(v):
    return mpmath.psi(1, v)


def pole_screen(name, lo, hi):
    """Every double x = -n +- d, d in [lo, hi], n = 1..100: the 3 largest k = error * d / |x| by
    side and n, the error against pi cot(pi x) (pi^2 / sin(pi x)^2) in long double and scipy's
    value at 1 - x; with the number of points and of those where native and interpreted differ."""
    interpreted, native = programs(lambda x: getattr(x, name)())
    found, count, mismatches = [], 0, 0
    for n in range(1, 101):
        for side in (-1.0, 1.0):
            ends = np.array([-n + side * lo, -n + side * hi]).view(np.int64)
            xs = np.arange(ends.min(), ends.max() + 1).view(np.float64)
            got, again = np.empty(len(xs)), np.empty(len(xs))
            interpreted.eval_many(xs, out=got)
            native.eval_many(xs, out=again)
            count, mismatches = count + len(xs), mismatches + bits_differ(got, again)
            t = PI_LONG * xs.astype(LONG)
            if name == "digamma":
                want = scipy.special.digamma(1.0 - xs).astype(LONG) - PI_LONG / np.tan(t)
            else:
                want = PI_LONG**2 / np.sin(t) ** 2 - scipy.special.polygamma(1, 1.0 - xs).astype(LONG)
            k = np.abs(got.astype(LONG) / want - 1).astype(float) * np.abs(xs + n) / np.abs(xs)
            top = np.argsort(k)[-3:]
            found += list(zip(k[top], xs[top]))
    return found, count, mismatches


def sech2(v):
    return mpmath.sech(v) ** 2


def bits_differ(a, b):
    return int(np.count_nonzero(a.view(np.int64) != b.view(np.int64)))


def special(scale):
    print("digamma and trigamma: absolute error against mpmath (50 digits) at the double x")
    print(f"set, for each range [low, high]: {20_000 // scale:,} points uniform ({10_000 // scale:,} for trigamma),")
    print("numpy.random.default_rng(int(100 * low + high)), and the listed points")
    print("slope: points where the gradient of lgamma differs from digamma, of digamma from")
    print("trigamma, in bits; scipy: the largest relative error of scipy.special.digamma")
    print(f"{'':>9} {'range':>14} {'max error':>10} {'at x':>22} {'slope':>5} {'nat≠int':>7} {'scipy':>8}  listed")
    for name, low, high, listed in SPECIAL_SETS:
        count = (20_000 if name == "digamma" else 10_000) // scale
        xs = np.concatenate([np.random.default_rng(int(100 * low + high)).uniform(low, high, count), listed])
        values, mismatches = run_both(lambda x: getattr(x, name)(), xs)
        slope, more = run_both(lambda x: x.lgamma() if name == "digamma" else x.digamma(), xs, gradient=True)
        exact = mp_exact(mpmath.digamma if name == "digamma" else psi1, xs)
        error = mp_errors(values, xs, exact)
        theirs = f"{'':>8}"
        if name == "digamma":
            theirs = f"{mp_errors(scipy.special.digamma(xs), xs, exact, relative=True).max():8.2e}"
        i = int(np.argmax(error))
        print(f"{name:>9} {f'{low:g} .. {high:g}':>14} {error[i]:10.4e} {float(xs[i])!r:>22}"
              f" {bits_differ(slope, values):>5} {mismatches + more:>7} {theirs}  "
              + ", ".join(map(repr, listed)))
    print()

    count = 2_000 // scale
    print("near a negative integer: relative error at x = -n + d or -n - d, d = |x + n|, exact")
    print(f"set: {count:,} points per decade of d from 1e-12 to 0.1, n uniform in 1..100, d = 10^-U, U")
    print("uniform in the decade, the side of n at random, numpy.random.default_rng(27) drawn in")
    print("the order shown, and the listed points " + ", ".join(map(repr, POLE_POINTS)))
    print("k = error * d / |x|; 'of bound' is the largest error / (a |x| / d + b d^m) with")
    print("(a, b, m) " + ", ".join(f"{name} {bound}" for name, bound in POLE_BOUNDS.items()))
    print("'at x' is where the share is largest")
    print(f"{'':>9} {'decade of d':>14} {'max error':>10} {'max k':>9} {'of bound':>8} {'at x':>22} {'nat≠int':>7}")
    rng = np.random.default_rng(27)
    summary = {name: [(0.0, 0.0), 0.0, 0.0, 0, 0] for name in POLE_BOUNDS}
    for decade in range(12, 1, -1):
        n = rng.integers(1, 101, count)
        xs = rng.choice([-1.0, 1.0], count) * 10.0 ** -rng.uniform(decade - 1, decade, count) - n
        if decade == 9:
            xs = np.concatenate([xs, POLE_POINTS])
        d = np.abs(xs - np.round(xs))
        for name, exact in (("digamma", mpmath.digamma), ("trigamma", psi1)):
            a, b, m = POLE_BOUNDS[name]
            values, mismatches = run_both(lambda x: getattr(x, name)(), xs)
            slope, more = run_both(lambda x: (x.lgamma() if name == "digamma" else x.digamma()), xs, gradient=True)
            error = mp_errors(values, xs, exact, relative=True)
            k = error * d / np.abs(xs)
            of_bound = error / (a * np.abs(xs) / d + b * d**m)
            i = int(np.argmax(of_bound))
            worst = summary[name]
            summary[name] = [max(worst[0], (of_bound[i], xs[i])), max(worst[1], k[d <= 1e-4].max(initial=0.0)),
                             max(worst[2], np.median(k)), worst[3] + mismatches + more,
                             worst[4] + bits_differ(slope, values)]
            span = f"1e-{decade}..1e-{decade - 1}"
            print(f"{name:>9} {span:>14} {error.max():10.3e} {k.max():9.3e} {of_bound[i]:8.4f} {float(xs[i])!r:>22}"
                  f" {mismatches + more:>7}")
    for name, ((share, at), k, median, mismatches, differ) in summary.items():
        print(f"    {name}: largest share of its bound {share:.4f} at {float(at)!r}; largest k for d <= 1e-4 {k:.3e},"
              f" median k at most {median:.1e}; slope differs at {differ}; nat≠int {mismatches}")
    print("and every double x with d from 1e-12 to 1e-10 next to -1 .. -100, screened against")
    print("pi cot(pi x) (pi^2 / sin(pi x)^2) in long double plus scipy.special at 1 - x, the 12")
    print("largest k confirmed with mpmath:")
    for name, exact in (("digamma", mpmath.digamma), ("trigamma", psi1)):
        a, b, m = POLE_BOUNDS[name]
        found, count, mismatches = pole_screen(name, 1e-12, 1e-10)
        found = sorted(found)[-12:]
        xs = np.array([x for _, x in found])
        values = programs(lambda x: getattr(x, name)())[0].eval_many(xs)
        d = np.abs(xs - np.round(xs))
        k = mp_errors(values, xs, exact, relative=True) * d / np.abs(xs)
        i = int(np.argmax(k))
        print(f"    {name}: {count:,} points; largest k {k[i]:.4e} at {float(xs[i])!r} (screen"
              f" {found[i][0]:.4e}), {k[i] / a:.4f} of a = {a}; nat≠int {mismatches}")
    for at in POLE_POINTS:
        got = [run_both(lambda x: getattr(x, name)(), np.array([at]))[0][0] for name in POLE_BOUNDS]
        with mpmath.workdps(50):
            want = [float(mpmath.digamma(mpmath.mpf(at))), float(psi1(mpmath.mpf(at)))]
        print(f"    at {at!r}: digamma {got[0]:.10g} (exact {want[0]:.10g}), trigamma {got[1]:.8g}"
              f" (exact {want[1]:.8g})")
    print()

    count = 1_000_000 // scale
    rng = np.random.default_rng(4)
    xs = np.concatenate([rng.uniform(-25.0, 25.0, count), TANH_POINTS])
    print("the slope of tanh, 1 - tanh(x)^2: absolute error against sech(x)^2 at the double x")
    print(f"set: {count:,} points uniform in [-25, 25] (seed 4) and the listed points "
          + ", ".join(map(repr, TANH_POINTS)))
    print("screened against long double 1 / cosh(x)^2; the largest 12 of each band of |x| and 40")
    print("random others confirmed with mpmath; in eps = 2^-52")
    got, mismatches = run_both(lambda x: x.tanh(), xs, gradient=True)
    screen = np.abs(got.astype(LONG) - 1 / np.cosh(xs.astype(LONG)) ** 2)
    gap = 0.0
    for lo, hi in ((0.0, 2.0), (2.0, 10.0), (10.0, 25.0)):
        band = np.flatnonzero((np.abs(xs) >= lo) & (np.abs(xs) < hi))
        picks = np.concatenate([band[np.argsort(screen[band])[-12:]], rng.choice(band, 40, replace=False)])
        error = mp_errors(got[picks], xs[picks], sech2)
        gap = max(gap, float(np.max(np.abs(error - screen[picks].astype(float)))))
        i = int(np.argmax(error))
        print(f"    |x| in [{lo:g}, {hi:g}): largest {error[i]:.4e} = {error[i] / EPS:.4f} eps at x ="
              f" {float(xs[picks[i]])!r}")
    print(f"    largest gap between the long double screen and mpmath: {gap:.1e}; nat≠int {mismatches}")
    print("relative error within 0.05 of |x| = 5, 10, 15: largest error, where, and that")
    print(f"error / (eps cosh(x)^2), the absolute error in eps; {count // 10:,} points each,")
    print("|x| uniform in the window, the sign at random (seed 4, after the above)")
    for at in (5.0, 10.0, 15.0):
        xs = rng.choice([-1.0, 1.0], count // 10) * rng.uniform(at - 0.05, at + 0.05, count // 10)
        got, mismatches = run_both(lambda x: x.tanh(), xs, gradient=True)
        exact_ld = 1 / np.cosh(xs.astype(LONG)) ** 2
        picks = np.argsort(np.abs(got.astype(LONG) / exact_ld - 1))[-12:]
        error = mp_errors(got[picks], xs[picks], sech2, relative=True)
        i = int(np.argmax(error))
        with mpmath.workdps(50):
            c = error[i] / float(mpmath.cosh(mpmath.mpf(float(xs[picks[i]]))) ** 2) / EPS
        print(f"    {at:g}: {error[i]:.3e} at x = {float(xs[picks[i]])!r}, {c:.4f} eps; nat≠int {mismatches}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("parts", nargs="*",
                        help="powers, slopes, tanh, special, logs (all when none is named), or search N...")
    parser.add_argument("--quick", action="store_true", help="a tenth of the points")
    args = parser.parse_args()
    if args.parts[:1] == ["search"]:
        return search([int(n) for n in args.parts[1:]])
    unknown = set(args.parts) - {"powers", "slopes", "tanh", "special", "logs"}
    if unknown:
        parser.error(f"no such part: {', '.join(sorted(unknown))}")
    scale = 10 if args.quick else 1
    for part in args.parts or ["powers", "slopes", "tanh", "special", "logs"]:
        {"powers": powers, "slopes": slopes, "tanh": tanh_zero, "special": special, "logs": log_slopes}[part](scale)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
