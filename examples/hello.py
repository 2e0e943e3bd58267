"""Smallest use of the module: trace a function of two inputs, compile it and
evaluate it on one point and on a batch of points."""
import _kelto

scope = _kelto.Scope()
x = scope.input("x")
y = scope.input("y")
program = scope.compile([y, x, 2.5])  # swaps its inputs and adds a constant

print("tape:")
print(program.dump(), end="")
print("eval(1, 2)      ->", program.eval(1.0, 2.0))
print("eval_many(...)  ->", program.eval_many([1.0, 2.0, 3.0, 4.0]))
