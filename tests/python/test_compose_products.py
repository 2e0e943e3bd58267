"""Products whose values feed calls and are added to call results.

After calls of one body are merged into a batch, a value computed before a
product in trace order can read the product through the batch. Folding such a
value into the product as its addend would close a cycle; these programs must
compile and give the numbers plain Python arithmetic gives."""
import math
import random

import pytest

import _kelto as K


def close(got, want):
    def one(g, w):
        return (math.isnan(g) and math.isnan(w)) or math.isclose(g, w, rel_tol=1e-12, abs_tol=1e-12)
    return len(got) == len(want) and all(one(g, w) for g, w in zip(got, want))


def callees(scale, shift):
    """A one-op leaf and a middle body that calls it (small enough to splice)."""
    ls = K.Scope()
    u = ls.input()
    leaf = ls.compile([u * scale + shift])
    ms = K.Scope()
    p, q = ms.input(), ms.input()
    middle = ms.compile([q + leaf.compose(p)[0]])
    leaf_f = lambda x: x * scale + shift
    return (leaf, lambda x: [leaf_f(x)], 1), (middle, lambda x, y: [y + leaf_f(x)], 2)


def test_sum_of_a_spliced_call_and_a_product_value_feeding_its_batch():
    (_, _, _), (middle, _, _) = callees(2.0, 0.0)
    s = K.Scope()
    a, b = s.input(), s.input()
    v6, v7 = K.matmul([a, a, a, b], [b, a], 1)
    v8 = middle.compose(a, b)[0]
    v11 = middle.compose(v6, a)[0]  # its leaf call batches with v8's
    program = s.compile([v8 - v7, v11, v8])
    x, y = 1.5, -0.25
    p6, p7 = x * y + x * x, x * y + y * x
    want = [y + 2 * x - p7, x + 2 * p6, y + 2 * x]
    assert close(program.eval(x, y), want)
    program.compile_native()
    assert close(program.eval(x, y), want)


def random_program(seed, n_ops=240):
    """Products, calls of a leaf and of a spliced middle body (several sites
    each, some reading product values), and sums of call results with product
    values that nothing else reads; returns the program, a point and the values
    plain Python computes there."""
    rng = random.Random(seed)
    fns = callees(rng.choice([2.0, -0.5, 3.0]), rng.choice([1.0, -2.0, 0.25]))
    s = K.Scope()
    xs = [rng.uniform(-2.0, 2.0) for _ in range(3)]
    vals = [(s.input(), x) for x in xs]
    fresh, feeds, results, sums = [], [], [], []

    def pick():
        return rng.choice(vals[-12:]) if rng.random() < 0.7 else rng.choice(vals)

    while len(vals) < n_ops:
        k = rng.randrange(10)
        if k < 3:
            m, kk, n = rng.randrange(1, 4), rng.randrange(1, 3), rng.randrange(1, 3)
            a = [pick() for _ in range(m * kk)]
            b = [pick() for _ in range(kk * n)]
            outs = K.matmul([t for t, _ in a], [t for t, _ in b], n)
            want = [sum(a[i * kk + l][1] * b[l * n + j][1] for l in range(kk)) for i in range(m) for j in range(n)]
            for o in zip(outs, want):
                vals.append(o)
                (fresh if rng.random() < 0.5 else feeds).append(o)
        elif k < 5:
            program, f, n_args = rng.choice(fns)
            args = [feeds.pop(rng.randrange(len(feeds))) if feeds and rng.random() < 0.5 else pick()
                    for _ in range(n_args)]
            got = list(zip(program.compose(*[t for t, _ in args]), f(*[v for _, v in args])))
            vals.extend(got)
            results.extend(got)
        elif k < 8 and fresh and results:
            a, x = fresh.pop(rng.randrange(len(fresh)))
            b, y = rng.choice(results[-4:])
            vals.append(rng.choice([(a + b, x + y), (b - a, y - x), (-a, -x)]))
            sums.append(vals[-1])
        else:
            (a, x), (b, y) = pick(), pick()
            vals.append(rng.choice([(a + b, x + y), (a - b, x - y), (b - a, y - x)]))
    outs = sums + rng.sample(results, min(len(results), 3)) + [rng.choice(vals[3:]) for _ in range(3)]
    return s.compile([t for t, _ in outs]), xs, [v for _, v in outs]


@pytest.mark.parametrize("first", range(0, 400, 100))
def test_random_programs_with_products_feeding_calls_compile(first):
    for seed in range(first, first + 100):
        program, xs, want = random_program(seed)
        assert close(program.eval(xs), want), seed
        if seed % 10 == 0:
            interpreted = program.eval(xs)
            program.compile_native()
            assert all(g == w or (math.isnan(g) and math.isnan(w)) for g, w in zip(program.eval(xs), interpreted)), seed


def test_random_composed_program_that_once_failed_to_compile():
    import native_random

    assert native_random.mismatches(2848, composed=True, n_ops=300) == []
