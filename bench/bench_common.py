"""Helpers the Python benchmarks share: timing and the Rosenbrock function.
The benchmarks run as scripts from this folder, so they import it directly."""
import time

import numpy as np


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t0


def other_work(seconds=1e-3):
    """Python work that keeps this thread busy for `seconds`."""
    end = time.perf_counter() + seconds
    acc = 0
    while time.perf_counter() < end:
        acc += 1
    return acc


def per_call(fn, seconds):
    """Best time of one call over five batches of at least seconds / 20 each."""
    reps = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        if time.perf_counter() - t0 >= seconds / 20:
            break
        reps *= 2
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def rosenbrock_terms(x):
    terms = []
    for i in range(len(x) - 1):
        d = x[i + 1] - x[i] * x[i]
        terms.append(100.0 * (d * d) + (1.0 - x[i]) ** 2)
    return terms


def rosenbrock_gradient(v):
    """The gradient of the sum of rosenbrock_terms, vectorised in numpy."""
    g = np.zeros_like(v)
    d = v[1:] - v[:-1] ** 2
    g[:-1] += -400.0 * v[:-1] * d - 2.0 * (1.0 - v[:-1])
    g[1:] += 200.0 * d
    return g
