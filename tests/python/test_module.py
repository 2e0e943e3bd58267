import inspect
import shutil
import subprocess
import sys

import pytest

import _kelto

ALL = ["Scope", "Tracer", "Program", "Dispatch", "select", "matmul", "reduce", "solve"]


def test_all_lists_the_public_names_in_order():
    # Dispatch joins later; what exists comes in order.
    present = _kelto.__all__
    assert present == ALL
    for name in present:
        assert getattr(_kelto, name) is not None


def test_module_docstring_is_empty_and_method_is_hidden():
    assert _kelto.__doc__ == ""
    assert not hasattr(_kelto, "Method")
    assert not hasattr(_kelto, "PanicException")


@pytest.mark.parametrize("name", ["Scope", "Tracer", "Program"])
def test_class_shape(name):
    cls = getattr(_kelto, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__
    assert "__weakref__" not in cls.__dict__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["Tracer", "Program"])
def test_classes_without_constructor_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(_kelto, name)()


def test_scope_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        _kelto.Scope(1)
    with pytest.raises(TypeError):
        _kelto.Scope(x=1)


def test_instances_have_no_dict(scope):
    with pytest.raises(AttributeError):
        scope.extra = 1


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        ("Scope", "()", "An open graph: hands out input tracers and closes into programs."),
        ("Scope.input", "($self, name=None)", "A new positional input."),
        ("Scope.constant", "($self, v)", "A constant of this scope."),
        ("Scope.n_inputs", "($self)", "Number of inputs handed out."),
        ("Scope.n_nodes", "($self)", "Number of nodes in the graph."),
        ("Tracer", None, "An expression handle into a scope's graph."),
        (
            "Program",
            None,
            "A compiled function: the tape, evaluated by the interpreter or, after\n"
            "`compile_native()`, by the native backend.",
        ),
        ("Program.dump", "($self)", None),
        ("Program.eval", "($self, *args, out=None)", None),
        ("Program.eval_many", "($self, inputs, out=None)", None),
    ],
)
def test_docstrings_and_text_signatures(obj, signature, doc):
    target = _kelto
    for part in obj.split("."):
        target = getattr(target, part)
    assert target.__text_signature__ == signature
    if doc is not None:
        assert target.__doc__ == doc


def test_program_docstrings_start_as_specified():
    assert _kelto.Program.dump.__doc__ in ("", None)  # an empty text shows as None
    assert _kelto.Program.eval.__doc__.startswith("Evaluate on the inputs `args` hold back to back")
    assert _kelto.Program.eval_many.__doc__.endswith("a long batch\nreleases the GIL.")
    assert _kelto.Program.pattern.__doc__ == (
        "`(rows, cols)` of a sparse Jacobian's outputs, `None` for any other\nprogram."
    )


def test_signatures_are_introspectable():
    sig = inspect.signature(_kelto.Scope.input)
    assert list(sig.parameters) == ["self", "name"]
    sig = inspect.signature(_kelto.Program.eval)
    assert [p.kind for p in sig.parameters.values()][1:] == [
        inspect.Parameter.VAR_POSITIONAL,
        inspect.Parameter.KEYWORD_ONLY,
    ]


def test_tracers_are_unhashable(scope):
    t = scope.input()
    with pytest.raises(TypeError):
        hash(t)
    with pytest.raises(TypeError):
        {t: 1}


NEIGHBOUR = r"""
__attribute__((tls_model("initial-exec"))) __thread char neighbour_block[1536];
int neighbour_touch(void) { neighbour_block[1535] = 7; return neighbour_block[1535]; }
"""

AFTER_NEIGHBOUR = r"""
import ctypes, sys
neighbour = ctypes.CDLL(sys.argv[1])
assert neighbour.neighbour_touch() == 7
import _kelto
s = _kelto.Scope()
x, y = s.input(), s.input()
p = s.compile([x * y + 1.0])
p.compile_native()
print(p.eval(2.0, 3.0), p.eval_many([2.0, 3.0] * 1000)[-1])
"""


def test_import_beside_a_library_that_took_the_static_tls_surplus(tmp_path):
    # Libraries with initial-exec thread-locals (OpenMP runtimes among them)
    # take the small static-TLS reserve that a dlopen'ed module shares; a
    # module that needed any of it would then fail to import.
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the neighbour library")
    source = tmp_path / "neighbour.c"
    source.write_text(NEIGHBOUR)
    library = tmp_path / "libneighbour.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source)], check=True)
    done = subprocess.run([sys.executable, "-c", AFTER_NEIGHBOUR, str(library)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[7.0]", "7.0"]
