import math

import pytest

import _kelto


def test_fresh_scope_counts(scope):
    assert scope.n_nodes() == 2  # the constants 0.0 and 1.0
    assert scope.n_inputs() == 0


@pytest.mark.parametrize("value", [0.0, -0.0, 0, 1.0, 1, True, False])
def test_zero_and_one_are_the_initial_nodes(scope, value):
    assert type(scope.constant(value)) is _kelto.Tracer
    assert scope.n_nodes() == 2


@pytest.mark.parametrize(
    "values, new_nodes",
    [
        ([2.5, 2.5], 1),
        ([2.5, 2], 2),
        ([math.nan, -math.nan, float.fromhex("0x1.8p+0") * math.nan], 1),
        ([math.inf, -math.inf], 2),
    ],
)
def test_constants_are_cached_by_value(scope, values, new_nodes):
    for v in values:
        scope.constant(v)
    assert scope.n_nodes() == 2 + new_nodes


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 7.0


@pytest.mark.parametrize("value", [Index(), Floaty(), 7, 7.0])
def test_constant_takes_what_float_conversion_accepts(scope, value):
    scope.constant(value)
    assert scope.n_nodes() == 3


def test_unnamed_inputs_count_up(scope):
    names = [scope.input().expr() for _ in range(3)]
    names.append(scope.input(None).expr())
    assert names == ["in0", "in1", "in2", "in3"]
    assert scope.n_inputs() == 4
    assert scope.n_nodes() == 2 + 4


def test_an_input_named_like_a_default_shares_its_node(scope):
    named = scope.input("in1")
    unnamed = scope.input()  # default name "in1": one input was handed out before
    assert named.expr() == unnamed.expr() == "in1"
    assert scope.n_inputs() == 2
    assert scope.n_nodes() == 3
    scope.input("x")
    scope.input("x")
    assert scope.n_inputs() == 4
    assert scope.n_nodes() == 4


def test_failed_input_adds_nothing(scope):
    with pytest.raises(TypeError):
        scope.input(1)
    assert scope.n_inputs() == 0
    assert scope.n_nodes() == 2


def test_tracers_keep_their_scope_alive():
    t = _kelto.Scope().input("x")
    assert type(t) is _kelto.Tracer
    del t
