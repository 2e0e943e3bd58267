"""A first program: trace a function of two inputs, compile it, evaluate it on
one point and on a batch of points, take its gradient, call it inside another
trace and compile that to native code."""
import _kelto

scope = _kelto.Scope()
x = scope.input("x")
y = scope.input("y")
f = (x * y + 1.0).sin() + (x - y) ** 2
print("f(x, y) =", f.expr())

program = scope.compile([f])
print("tape:")
print(program.dump(), end="")
print("f(1, 2)            ->", program.eval(1.0, 2.0))
print("f at two points    ->", program.eval_many([1.0, 2.0, 0.0, 0.0]))  # back to back

grad = scope.gradient(f, [0, 1])  # derivatives by input index
print("grad f(1, 2)       ->", grad.eval(1.0, 2.0))

outer = _kelto.Scope()
a = outer.input("a")
b = outer.input("b")
(g,) = program.compose(a * b, b)  # one call of the program in this trace
composed = outer.compile([g + 1.0])
print("composed tape:")
print(composed.dump(), end="")
before = composed.eval(2.0, 3.0)
composed.compile_native()  # x86-64 code generated in process
print("f(2 * 3, 3) + 1    ->", composed.eval(2.0, 3.0), "(native)", before, "(interpreted)")
