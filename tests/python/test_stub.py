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
    errors = lines[6:]
    assert len(errors) == 2, run.stdout
    assert '"Tracer" has no attribute "sine"' in errors[0], run.stdout
    assert 'Argument 1 to "compile" of "Scope"' in errors[1], run.stdout
