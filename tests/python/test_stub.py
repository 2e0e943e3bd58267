"""The type stub the wheel ships, held to the built module: mypy's stubtest
over the whole surface, the tracer's functions (found by attribute lookup, so
stubtest cannot see them) called on a tracer, and a user's script checked by
mypy against the installed stub."""
import ast
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kelto

STUB = Path(__file__).resolve().parents[2] / "py" / "_kelto.pyi"
INSTALLED = Path(_kelto.__file__).resolve().parent


def stub_tracer_methods():
    """{name: number of arguments after self} of the stub's Tracer."""
    tree = ast.parse(STUB.read_text())
    (tracer,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Tracer"]
    return {f.name: len(f.args.posonlyargs) + len(f.args.args) - 1
            for f in tracer.body if isinstance(f, ast.FunctionDef)}


def attribute_lookup_names():
    """The stub's Tracer functions that the class itself does not hold."""
    return sorted(n for n in stub_tracer_methods() if not n.startswith("__") and n not in dir(_kelto.Tracer))


@pytest.mark.parametrize("installed", [INSTALLED / "_kelto.pyi", INSTALLED / "_kelto-stubs" / "__init__.pyi"],
                         ids=["beside-the-module", "stub-package"])
def test_the_wheel_ships_this_stub(installed):
    assert installed.read_text() == STUB.read_text()


def test_stubtest_finds_no_difference(tmp_path):
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("".join(f"_kelto.Tracer.{n}\n" for n in attribute_lookup_names()))
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_kelto", "--allowlist", str(allowlist)],
        cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_tracer_functions_of_the_stub_exist_with_their_arity():
    s = _kelto.Scope()
    t, u = s.input("t"), s.input("u")
    names = attribute_lookup_names()
    assert len(names) == 54  # 33 functions of no argument, 4 of one, 17 names from numpy and C
    arity = stub_tracer_methods()
    for name in names:
        got = getattr(t, name)(*[u][: arity[name]])
        assert type(got) is _kelto.Tracer, name
        with pytest.raises(TypeError, match="wrong number of arguments"):
            getattr(t, name)(*[u] * (arity[name] + 1))


def candidate_names():
    """Names a user may try on a tracer: numpy's elementwise functions and
    Python's math module."""
    ufuncs = {n for n in dir(np) if isinstance(getattr(np, n), np.ufunc)}
    return sorted(ufuncs | {n for n in dir(math) if not n.startswith("_")})


def test_the_stub_lists_every_function_a_tracer_answers_to():
    t = _kelto.Scope().input()
    listed = set(stub_tracer_methods())
    answered = {n for n in candidate_names() if hasattr(t, n)}
    assert answered <= listed
    assert answered & set(attribute_lookup_names())  # the candidates reach the lookup


USER_SCRIPT = """\
import array
import numpy as np
from _kelto import Scope, matmul

s = Scope()
t = s.input("x").sin()
reveal_type(t)
reveal_type(t.arctan2(2.0) < 1)
program = s.compile([t])
reveal_type(program.eval(1.0))
reveal_type(program.eval_many([1.0, 2.0], out=np.empty(2)))
reveal_type(program.eval_many([1.0], out=array.array("d", [0.0])))
reveal_type(matmul([t, t], [t], 1))
t.sine()
s.compile(t)
"""


def test_mypy_reads_the_installed_stub_for_a_users_script(tmp_path):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "user.py"],
        cwd=tmp_path, capture_output=True, text=True)
    # Type names as mypy prints them, without the builtins prefix some versions add.
    lines = [line.split(": ", 1)[1].replace("builtins.", "")
             for line in run.stdout.splitlines() if line.startswith("user.py:")]
    revealed = [line.removeprefix('note: Revealed type is "') for line in lines[:6]]
    assert revealed == ['_kelto.Tracer"', '_kelto.Tracer"', 'list[float]"', revealed[3], 'array.array[float]"',
                        'list[_kelto.Tracer]"'], run.stdout
    assert revealed[3].startswith("numpy.ndarray[") and "float64" in revealed[3], run.stdout
    errors = [line for line in lines[6:] if line.startswith("error: ")]
    assert len(errors) == 2, run.stdout
    assert '"Tracer" has no attribute "sine"' in errors[0], run.stdout
    assert 'No overload variant of "compile" of "Scope" matches argument type "Tracer"' in errors[1], run.stdout


ARGUMENTS_PRELUDE = """\
import math
import numpy as np
import _kelto

s = _kelto.Scope()
x, y = s.input(), s.input()
mixed: list[_kelto.Tracer | float] = [x * y, 1.0]
joined = [x, 2]                                       # list[object] to mypy
names = ["a", "b"]
inner = _kelto.Scope()
product = inner.compile([inner.input() * inner.input()])
"""

# (call, whether the module takes it): the outputs of compile, jacobian and
# sparse_jacobian, and the input positions `wrt`; operands that may be tracers
# or numbers; and a tracer where only a number goes, which Python's float()
# refuses at run time.
ARGUMENT_CALLS = [
    ("s.compile([x, y])", True),
    ("s.compile(mixed)", True),
    ("s.compile(joined)", True),
    ("s.compile([x, 2])", True),
    ("s.compile([x + y, 0.5])", True),
    ("s.compile([1.0, 2])", True),
    ("s.jacobian(joined, [1])", True),
    ("s.sparse_jacobian(mixed)", True),
    ("s.jacobian([x * y], wrt=np.arange(2))", True),
    ("s.sparse_jacobian([x * y], np.flatnonzero([0.0, 1.0]))", True),
    ("s.gradient(x * y, np.arange(2, dtype=np.uint8))", True),
    ("s.gradient(x * y, wrt=range(2))", True),
    ("s.gradient(x * y, (np.int64(1), 0))", True),
    ("s.compile(x)", False),
    ("s.compile((x, y))", False),
    ("s.compile(names)", False),
    ("s.jacobian(np.array([x, y]))", False),
    ("s.gradient(x * y, wrt='01')", False),
    ("s.gradient(x * y, wrt=None)", False),
    ("s.jacobian([x], {0: 1})", False),
    ("s.jacobian([x], [0.5])", False),
    ("s.jacobian([x], np.linspace(0.0, 1.0, 2))", False),
    ("s.sparse_jacobian([x], np.arange(4).reshape(2, 2))", False),
    ("np.float64(0.5) * x + x ** np.int64(2) - 2 ** y", True),
    ("math.floor(x) + math.ceil(y) + math.trunc(x)", True),
    ("_kelto.select(x < y, x, 2.0).select(1.0, np.float64(3.0))", True),
    ("_kelto.reduce('max', [x, 1.0, np.int64(2)])", True),
    ("_kelto.matmul([x, 1.0], [y, 2], 1)", True),
    ("_kelto.solve([x, y, 1.0, x], [y, 2])", True),
    ("product.compose(x, 2.0)[0] + product.compose(np.float64(0.5), y * y)[0]", True),
    ("s.constant(np.float64(0.5)) + s.constant(2)", True),
    ("s.constant(x)", False),
    ("math.exp(x)", False),
    ("float(x)", False),
]


def test_the_stub_takes_the_arguments_the_module_takes(tmp_path):
    """Each call passes mypy exactly when the module runs it (the others raise
    TypeError)."""
    runs = []
    for call, _ in ARGUMENT_CALLS:
        namespace = {}
        exec(ARGUMENTS_PRELUDE, namespace)
        try:
            exec(call, namespace)
            runs.append(True)
        except TypeError:
            runs.append(False)
    (tmp_path / "calls.py").write_text(ARGUMENTS_PRELUDE + "".join(call + "\n" for call, _ in ARGUMENT_CALLS))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "calls.py"],
        cwd=tmp_path, capture_output=True, text=True)
    first = ARGUMENTS_PRELUDE.count("\n") + 1
    refused = {int(line.split(":")[1]) - first for line in run.stdout.splitlines() if ": error: " in line}
    checked = [i not in refused for i in range(len(ARGUMENT_CALLS))]
    want = [taken for _, taken in ARGUMENT_CALLS]
    assert runs == want
    assert checked == want, run.stdout
