"""What the README and the pages of docs/ tell users, checked against the
module: the functions they list (against the type stub and the module), the
scalar rules and the accuracy they state, the layouts `eval_many` reads,
writes and refuses, what `Dispatch` refuses, and their code, the scipy and
Dask recipes included, run as written, compared with numpy, scipy, Python's
`math` and `decimal`, mpmath, published values, finite differences and
analytic derivatives, and checked by mypy; and that their links lead to
pages and headings that exist."""
import array
import decimal
import importlib.util
import math
import os
import re
import signal
import struct
import subprocess
import sys
import threading
from pathlib import Path

import mpmath
import numpy as np
import pytest

import _kelto
from conftest import is_panic, run_in_thread

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
E80 = 5.54062238439351e34  # the binary64 value nearest e^80
BACKENDS = ["interpreted", "native"]
WIDTH = 78  # the column prose is wrapped at


def pages():
    """Every page of the documentation: the README, then docs/ by name."""
    return [README, *sorted(DOCS.glob("*.md"))]


def page_path(name):
    """The page `name`: "README", or the stem of a file of docs/."""
    return README if name == "README" else DOCS / f"{name}.md"


def lines_outside_code(text):
    """(line, in_code) for every line of `text`, in_code for the lines of a
    fenced code block, its fences included."""
    fenced = False
    for line in text.splitlines():
        if line.startswith("```"):
            yield line, True
            fenced = not fenced
        else:
            yield line, fenced


def headings(text):
    """(level, title) of every heading of `text`, outside code blocks."""
    return [(len(m.group(1)), m.group(2).strip()) for line, code in lines_outside_code(text) if not code
            for m in [re.match(r"(#+) (.+)$", line)] if m]


def section(name, heading=None):
    """The text of the page `name` (see page_path), or of its section headed
    `heading`, of any level, up to the next heading of that level or above."""
    text = page_path(name).read_text()
    if heading is None:
        return text
    lines, level = [], None
    for line, code in lines_outside_code(text):
        m = None if code else re.match(r"(#+) (.+)$", line)
        if m and level is not None and len(m.group(1)) <= level:
            break
        if m and level is None and m.group(2).strip() == heading:
            level = len(m.group(1))
        if level is not None:
            lines.append(line)
    assert lines, f"no heading {heading!r} on {name}"
    return "\n".join(lines) + "\n"


def code_blocks(text, language="python"):
    """The fenced code blocks of `text` in `language`, in order."""
    blocks, current, wanted = [], None, False
    for line in text.splitlines():
        if line.startswith("```") and current is None:
            current, wanted = [], line[3:].strip() == language
        elif line.startswith("```"):
            if wanted:
                blocks.append("\n".join(current) + "\n")
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def python_blocks(text):
    return [b for b in code_blocks(text) if "import _kelto" in b]


def run_block(source, name="README"):
    namespace = {"__name__": "readme"}
    exec(compile(source, str(page_path(name)), "exec"), namespace)
    return namespace


def run_section(name, heading, count):
    """The namespaces the `count` code blocks of a page or section leave, one
    each."""
    blocks = python_blocks(section(name, heading))
    assert len(blocks) == count
    return [run_block(b, name) for b in blocks]


def prose(text):
    """`text` without its code blocks and code spans, where links are."""
    lines = "\n".join(line for line, code in lines_outside_code(text) if not code)
    return re.sub(r"`[^`]*`", "", lines)


def table_rows(text):
    """The cells of the rows of the Markdown tables in `text`, headers and
    rules left out."""
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.startswith("|")]
    return [row for i, row in enumerate(rows)
            if not set("".join(row)) <= set("-: ") and not (i + 1 < len(rows) and set("".join(rows[i + 1])) <= set("-: "))]


def flat(text):
    """`text` with every run of whitespace one space, as it reads."""
    return " ".join(text.split())


def mypy(directory, files):
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(directory / "cache"), *files],
                          cwd=directory, capture_output=True, text=True)


# --- The pages and their links ---------------------------------------------------


def anchor(title):
    """The anchor a repository browser gives a heading: lower case, spaces to
    hyphens, other punctuation dropped."""
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


def anchors(path):
    """The anchors of a page's headings, a repeated one numbered -1, -2, ..."""
    seen, found = {}, set()
    for _, title in headings(path.read_text()):
        slug = anchor(title)
        found.add(slug if slug not in seen else f"{slug}-{seen[slug]}")
        seen[slug] = seen.get(slug, 0) + 1
    return found


def test_anchors_follow_the_browsers_rules():
    assert anchor("Points and out=") == "points-and-out"
    assert anchor("numpy's ufuncs") == "numpys-ufuncs"
    assert anchor("Inverse functions next to 1 and -1") == "inverse-functions-next-to-1-and--1"
    assert anchor("The `_trace` answer") == "the-_trace-answer"


@pytest.mark.parametrize("path", pages(), ids=lambda p: p.name)
def test_every_relative_link_leads_to_a_page_and_heading_that_exist(path):
    links = re.findall(r"\[[^\]]*\]\(([^)\s]+)\)", prose(path.read_text()))
    if path == README:
        assert {f"docs/{p.name}" for p in DOCS.glob("*.md")} <= set(links)  # the map, found as links
    for link in links:
        if re.match(r"[a-z]+:", link):
            continue
        target, _, fragment = link.partition("#")
        linked = (path.parent / target).resolve() if target else path
        assert linked.is_file(), link
        if fragment:
            assert fragment in anchors(linked), link


def test_the_readme_maps_every_page_and_each_page_says_what_it_covers():
    mapped = re.findall(r"^\| \[[^\]]+\]\(docs/([\w-]+\.md)\) \| (.+) \|$", README.read_text(), re.M)
    assert sorted(name for name, _ in mapped) == sorted(p.name for p in DOCS.glob("*.md"))
    for path in DOCS.glob("*.md"):
        text = path.read_text()
        assert re.match(r"# \S.*\n\n[A-Z`]", text), path.name  # a title, then the opening sentence
        opening = text.split("\n\n")[1]
        assert re.match(r"This page (covers|lists|shows|tells|describes) ", opening), path.name


def test_the_benchmarks_page_names_every_benchmark():
    """Every script, program and shared file of bench/ is named on the
    benchmarks page, and every one it names exists."""
    named = set(re.findall(r"`bench/([\w.]+)`", section("benchmarks")))
    files = {p.name for p in (ROOT / "bench").iterdir() if p.suffix in (".py", ".cpp", ".h")}
    assert named == files


@pytest.mark.parametrize("path", pages(), ids=lambda p: p.name)
def test_prose_is_wrapped(path):
    """Outside code blocks and tables no line is wider than the prose's
    column."""
    wide = [line for line, code in lines_outside_code(path.read_text())
            if not code and not line.startswith("|") and len(line) > WIDTH]
    assert wide == []


@pytest.fixture(scope="module")
def hessian_recipes():
    """The namespaces of the two code blocks of the second-derivatives page."""
    return run_section("second-derivatives", None, 2)


@pytest.fixture(scope="module")
def dispatch_recipe():
    """The namespace of the Dispatch example of the programs page."""
    (ns,) = run_section("programs", "Dispatch", 1)
    return ns


def test_the_first_program_runs_as_written():
    first, many = python_blocks(section("README", "A first program"))
    ns = run_block(first)
    assert ns["program"].eval(1.0, 2.0) == [math.sin(3.0) + 1.0]
    # The million points, against numpy and the partials written out by hand.
    ns = run_block(many)
    x, y = ns["points"][:, 0], ns["points"][:, 1]
    np.testing.assert_allclose(ns["values"], np.sin(x * y + 1.0) + (x - y) ** 2, rtol=1e-15, atol=1e-15)
    by_hand = np.column_stack([np.cos(x * y + 1.0) * y + 2.0 * (x - y), np.cos(x * y + 1.0) * x - 2.0 * (x - y)])
    np.testing.assert_allclose(ns["slopes"], by_hand, rtol=1e-14, atol=1e-14)


def test_the_example_makes_the_calls_of_the_first_program():
    """examples/hello.py, which the README says runs its first block, makes
    that block's calls with the same arguments and prints what they give."""
    first, _ = python_blocks(section("README", "A first program"))
    assert "`examples/hello.py` runs this" in flat(section("README", "A first program"))
    example = ROOT / "examples" / "hello.py"
    calls = [line.split("#")[0].strip() for line in first.splitlines() if re.match(r"[\w.]+(\(.*\))?\.eval", line)]
    assert len(calls) == 4
    ns = run_block(first)
    run = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=60, check=True)
    for call in calls:
        arguments = call[call.rindex(".eval"):].split("(", 1)[1]
        assert f"({arguments}" in example.read_text(), call
        assert str(eval(call, ns)) in run.stdout, call


@pytest.mark.parametrize("depth", [2, 3, 6])
def test_calls_of_programs_that_make_calls_are_spliced(depth):
    """The levels of the programs page: level 0 is sin(x / 2), level i
    p(x) + p(x + 1) for p the level below. Each level is copied into the one
    above, down to one batched call of level 0's body, which makes no
    calls."""
    assert "from level 2 on, level k has 2^(k+1) + 1 ops" in flat(section("programs", "Composing programs"))
    s = _kelto.Scope()
    x = s.input()
    program = s.compile([(x * 0.5).sin()])
    for _ in range(depth):
        s = _kelto.Scope()
        x = s.input()
        (a,) = program.compose(x)
        (b,) = program.compose(x + 1.0)
        program = s.compile([a + b])
    assert program.n_ops == 2 ** (depth + 1) + 1
    (call,) = [line for line in program.dump().splitlines() if "Call" in line]
    assert f"CallBatch(b0, {2 ** depth} x [" in call
    # Level k is the sum over j of C(k, j) sin((x + j) / 2).
    for v in (-1.5, 0.25, 3.0):
        want = sum(math.comb(depth, j) * math.sin((v + j) / 2) for j in range(depth + 1))
        assert program.eval(v)[0] == pytest.approx(want, rel=1e-14, abs=1e-14)


# --- What a trace can use --------------------------------------------------------


def function_table():
    """{name: [other names]} of the table of a tracer's functions."""
    table = {}
    for line in section("tracing", "Tracers").splitlines():
        if not line.startswith("| ") or line.startswith("| kind"):
            continue
        cell = line.split("|")[2]
        for entry in re.findall(r"`\w+(?:\([^`]*\))?`(?: \([^)]*\))?", cell):
            name = re.match(r"`(\w+)", entry).group(1)
            table[name] = re.findall(r"\(`(\w+)`|, `(\w+)`", entry.split("`", 2)[2])
            table[name] = [a or b for a, b in table[name]]
    return table


def test_the_function_table_is_every_function_of_the_stub():
    from test_stub import stub_tracer_methods

    table = function_table()
    listed = set(table) | {alias for aliases in table.values() for alias in aliases}
    stubbed = {n for n in stub_tracer_methods() if not n.startswith("__")}
    assert listed == stubbed


def test_the_other_names_build_the_same_node():
    s = _kelto.Scope()
    t, u = s.input("t"), s.input("u")
    pairs = [(name, alias) for name, aliases in function_table().items() for alias in aliases]
    assert len(pairs) == 15
    for name, alias in pairs:
        args = [] if callable_without_argument(t, name) else [u]
        assert getattr(t, alias)(*args).expr() == getattr(t, name)(*args).expr(), (name, alias)


def callable_without_argument(t, name):
    try:
        getattr(t, name)()
        return True
    except TypeError:
        return False


@pytest.mark.parametrize("name", ["max", "min", "square", "exp2"])
def test_names_the_tracing_page_says_are_missing(name):
    assert not hasattr(_kelto.Scope().input(), name)


POW_MODULUS = "pow() 3rd argument not allowed unless all arguments are integers"


@pytest.mark.parametrize("modulus", [3, 2.5, 0, "tracer"])
def test_pow_refuses_a_modulus_as_a_float_does(modulus):
    with pytest.raises(TypeError, match=f"^{re.escape(POW_MODULUS)}$"):
        pow(2.0, 3.0, 5.0)  # float's own refusal, which the tracing page quotes
    assert POW_MODULUS in flat(section("tracing", "Tracers"))
    s = _kelto.Scope()
    t, u = s.input(), s.input()
    m = u if modulus == "tracer" else modulus
    for call in (lambda: pow(t, 3, m), lambda: pow(2.0, t, m)):
        with pytest.raises(TypeError, match=f"^{re.escape(POW_MODULUS)}$"):
            call()


@pytest.mark.parametrize("backend", BACKENDS)
def test_pow_with_a_modulus_of_none_is_the_power(backend):
    assert evaluate(backend, lambda x: [pow(x, 3, None), pow(2.0, x, None), pow(x, 0.5, None)], 1.7) == \
        evaluate(backend, lambda x: [x ** 3, 2.0 ** x, x ** 0.5], 1.7)
    s = _kelto.Scope()
    t = s.input()
    assert pow(t, 3, None).expr() == (t ** 3).expr() and pow(2.0, t, None).expr() == (2.0 ** t).expr()


def test_the_module_functions_are_those_listed():
    listed = re.findall(r"^- `(\w+)\(", section("tracing"), re.M)
    functions = [n for n in _kelto.__all__ if not isinstance(getattr(_kelto, n), type)]
    assert sorted(set(listed) & set(dir(_kelto))) == sorted(functions)


@pytest.fixture(scope="module")
def surface_examples():
    """The namespaces of the tracing page's code blocks after its Scopes
    section."""
    scopes = python_blocks(section("tracing", "Scopes"))
    return run_section("tracing", None, 5 + len(scopes))[len(scopes):]


@pytest.mark.parametrize("backend", BACKENDS)
def test_inputs_of_the_same_name_are_one_input_in_two_positions(backend):
    """The tracing page's example: a program reads the later position, a
    derivative is that one input's at both; and a name an unnamed input
    takes by default."""
    assert "Two inputs of the same name are one input in two positions" in flat(section("tracing", "Scopes"))
    (ns,) = run_section("tracing", "Scopes", 1)
    s, x, again, y = ns["s"], ns["x"], ns["again"], ns["y"]
    assert x.expr() == again.expr() == "x" and s.n_inputs() == 3
    programs = [s.compile([x * y, again - y]), s.gradient(x * y), s.jacobian([x * y]), s.gradient(x * y, [1, 0])]
    if backend == "native":
        for program in programs:
            program.compile_native()
    values, gradient, jacobian, reordered = programs
    assert values.eval(2.0, 3.0, 5.0) == [15.0, -2.0]
    assert values.eval_many([[2.0, 3.0, 5.0], [3.0, 2.0, 5.0]]) == [15.0, -2.0, 10.0, -3.0]
    assert gradient.eval(2.0, 3.0, 5.0) == jacobian.eval(2.0, 3.0, 5.0) == [5.0, 5.0, 3.0]
    assert reordered.eval(2.0, 3.0, 5.0) == [5.0, 5.0]
    s = _kelto.Scope()
    a, b = s.input("in1"), s.input()
    assert a.expr() == b.expr() == "in1"
    assert s.compile([a + b]).eval(1.0, 10.0) == [20.0]


def test_one_model_function_for_numbers_and_tracers(surface_examples):
    ns = surface_examples[2]
    model, program = ns["model"], ns["program"]
    assert isinstance(model(0.5, 2.0), float)
    assert ns["traced"][0] == pytest.approx(model(0.5, 2.0), rel=4e-16)
    points = np.random.default_rng(6).uniform(0.01, 3.0, (1000, 2))
    np.testing.assert_allclose(program.eval_many(points), model(points[:, 0], points[:, 1]), rtol=1e-15)
    t = _kelto.Scope().input()
    with pytest.raises(TypeError, match="^a traced value cannot be converted to float during tracing$"):
        math.exp(t)
    with pytest.raises(TypeError, match="^a traced operand is needed$"):
        _kelto.select(1.0, 2.0, 3.0)
    with pytest.raises(TypeError, match="use kelto.where$"):
        bool(t)


def test_the_typed_model_function_gives_what_the_untyped_one_does(surface_examples):
    untyped, typed = surface_examples[2], surface_examples[4]
    assert typed["value"] == untyped["model"](0.5, 2.0) and isinstance(typed["value"], float)
    assert typed["program"].eval(0.5, 2.0) == untyped["traced"]


MODEL_BODY = "    return np.exp(-x * y) + np.sqrt(x) * np.arctan2(y, x)\n"


def test_numpys_stubs_refuse_a_tracer_at_a_ufunc(tmp_path):
    """The annotations the tracing page says fail mypy fail it, at numpy's
    ufuncs, which is why its typed model function takes Any in its body."""
    signatures = {
        "tracer.py": "def model(x: _kelto.Tracer, y: _kelto.Tracer) -> _kelto.Tracer:",
        "union.py": "def model(x: float | _kelto.Tracer, y: float | _kelto.Tracer) -> float | _kelto.Tracer:",
        "typevar.py": 'T = TypeVar("T", float, _kelto.Tracer)\ndef model(x: T, y: T) -> T:',
    }
    for name, signature in signatures.items():
        (tmp_path / name).write_text("from typing import TypeVar\nimport numpy as np\nimport _kelto\n"
                                     + signature + "\n" + MODEL_BODY)
    run = mypy(tmp_path, list(signatures))
    assert run.returncode == 1
    failing = {line.split(":")[0] for line in run.stdout.splitlines() if ": error: " in line}
    assert failing == set(signatures)
    quoted = 'No overload variant of "__call__" of "_UFunc_Nin1_Nout1" matches argument type "Tracer"'
    assert quoted in flat(section("tracing", "Type checking"))
    assert f"tracer.py:5: error: {quoted}" in run.stdout


def method_calling_ufuncs():
    """numpy's ufuncs of one or two arguments that compute on a Python object by
    calling its method of the ufunc's name: found by handing them an object
    whose every method returns its own name."""

    class Probe:
        def __getattr__(self, name):
            if name.startswith("__"):
                raise AttributeError(name)
            return lambda *args: name

    found = {}
    for name in dir(np):
        ufunc = getattr(np, name)
        if not isinstance(ufunc, np.ufunc) or ufunc.nin > 2 or ufunc.__name__ in found:
            continue
        try:
            answer = ufunc(*[Probe() for _ in range(ufunc.nin)])
        except Exception:
            continue
        if isinstance(answer, str) and answer == ufunc.__name__:
            found[ufunc.__name__] = ufunc
    return found


def test_a_ufunc_that_calls_a_method_takes_a_tracer_exactly_when_it_has_that_method():
    ufuncs = method_calling_ufuncs()
    assert {"sin", "exp", "arctan2", "hypot", "rint", "exp2", "deg2rad", "radians"} <= set(ufuncs)
    assert set(ufuncs).isdisjoint({"logaddexp", "maximum", "sign", "add", "square", "remainder", "floor"})
    table = function_table()
    listed = set(table) | {alias for aliases in table.values() for alias in aliases}
    s = _kelto.Scope()
    t, u = s.input(), s.input()
    for name, ufunc in ufuncs.items():
        args = [t, u][: ufunc.nin]
        if hasattr(t, name):
            assert name in listed
            assert ufunc(*args).expr() == getattr(t, name)(*args[1:]).expr(), name
        else:
            with pytest.raises((TypeError, AttributeError), match=name):
                ufunc(*args)
    for name in ("exp2", "deg2rad", "radians"):  # the ones the tracing page names
        with pytest.raises(TypeError, match=f"has no callable {name} method$"):
            ufuncs[name](t)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name, number", [("arctan2", 1.0), ("hypot", 3.0), ("fmod", 7.0)])
def test_a_number_first_in_a_ufunc_that_calls_a_method(backend, name, number):
    """numpy calls the first operand's method: a number there raises, a
    constant tracer or the method itself gives numpy's value, and hypot
    takes its operands either way round."""
    text = flat(section("tracing", "numpy's ufuncs"))
    assert f"`np.{name}({number}, t)`" in text and "\"'float' object has no attribute 'arctan2'\"" in text
    assert "`np.arctan2(s.constant(1.0), t)`" in text and "`s.constant(1.0).atan2(t)`" in text
    assert "`np.hypot(t, 3.0)`, its operands swapped, is the same function" in text
    ufunc = getattr(np, name)
    assert name in method_calling_ufuncs() and ufunc.nin == 2
    s = _kelto.Scope()
    t = s.input("t")
    for first in (number, int(number), np.float64(number)):
        with pytest.raises(AttributeError, match=f"^'(float|int)' object has no attribute '{name}'$"):
            ufunc(first, t)
    outputs = [ufunc(s.constant(number), t), getattr(s.constant(number), name)(t)]
    if name == "hypot":
        outputs.append(ufunc(t, number))
    program = s.compile(outputs)
    if backend == "native":
        program.compile_native()
    xs = np.concatenate([np.random.default_rng(20).uniform(-10.0, 10.0, 1000), [-0.0, 1e-300, 1e300, INF]])
    got = np.reshape(program.eval_many(xs), (len(xs), len(outputs)))
    with np.errstate(invalid="ignore"):  # fmod(7, -0.0) is NaN
        want = ufunc(number, xs)
    np.testing.assert_allclose(got, np.repeat(want[:, None], len(outputs), axis=1), rtol=1e-15)


@pytest.mark.parametrize(
    "ufunc, operator",
    [
        (np.add, lambda t, u: t + u),
        (np.square, lambda t, u: t * t),
        (np.reciprocal, lambda t, u: 1.0 / t),
        (np.power, lambda t, u: t ** u),
        (np.mod, lambda t, u: t % u),
    ],
    ids=["add", "square", "reciprocal", "power", "mod"],
)
def test_arithmetic_ufuncs_on_tracers_use_the_operators(ufunc, operator):
    s = _kelto.Scope()
    t, u = s.input(), s.input()
    assert ufunc(*[t, u][: ufunc.nin]).expr() == operator(t, u).expr()
    if ufunc is np.mod:
        assert np.mod(t, u).expr() != t.mod(u).expr()  # numpy's mod keeps the divisor's sign, fmod the dividend's


@pytest.mark.parametrize("name", ["logaddexp", "logaddexp2", "copysign", "isnan"])
def test_ufuncs_without_a_loop_for_objects_refuse_tracers(name):
    assert f"`np.{name}`" in section("tracing", "numpy's ufuncs")
    ufunc = getattr(np, name)
    assert not any("O" in types.split("->")[0] for types in ufunc.types)
    s = _kelto.Scope()
    with pytest.raises(TypeError, match=f"^ufunc '{name}' not supported for the input types"):
        ufunc(*[s.input() for _ in range(ufunc.nin)])


@pytest.mark.parametrize("backend", BACKENDS)
def test_clip_is_maximum_then_minimum(backend):
    """np.clip refuses a tracer, alone or in an array; the form the pages
    give is numpy's clip but at NaN, with the slopes of clip off its kinks."""
    for where in (section("tracing", "numpy's ufuncs"), section("programs", "Dispatch")):
        assert "`np.clip" in where and "`t.maximum(lo).minimum(hi)`" in flat(where)
    lo, hi = -1.0, 2.0
    s = _kelto.Scope()
    x = s.input()
    for argument in (x, np.array([x, x], dtype=object)):
        with pytest.raises(TypeError, match="use kelto.where$"):
            np.clip(argument, lo, hi)
    clipped = x.maximum(lo).minimum(hi)
    program, slope = s.compile([clipped]), s.gradient(clipped)
    if backend == "native":
        program.compile_native()
        slope.compile_native()
    xs = np.concatenate([np.random.default_rng(19).uniform(-5.0, 5.0, 10**4), [lo, hi, -0.0, INF, -INF]])
    np.testing.assert_array_equal(program.eval_many(xs), np.clip(xs, lo, hi))
    assert program.eval(NAN) == [lo] and math.isnan(np.clip(NAN, lo, hi))
    off = xs[np.isfinite(xs) & (np.abs(xs - lo) > 1e-3) & (np.abs(xs - hi) > 1e-3)]
    h = 1e-6
    central = (np.clip(off + h, lo, hi) - np.clip(off - h, lo, hi)) / (2 * h)
    np.testing.assert_allclose(slope.eval_many(off), central, rtol=1e-9, atol=1e-9)


LOGADDEXP_EDGES = [
    (1000.0, -1000.0), (-1000.0, 1000.0), (1000.0, 1000.0), (-1000.0, -1000.0), (0.0, 0.0), (0.0, -0.0),
    (710.0, 709.0), (-745.0, -746.0), (1e308, 1e308), (-1e300, -1e300), (5e-324, -5e-324), (1.0, 2.0),
    (math.inf, 1.0), (-math.inf, 1.0), (math.inf, math.inf), (-math.inf, -math.inf), (math.inf, -math.inf),
    (math.nan, 1.0), (1.0, math.nan), (math.nan, math.nan),
]


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_logaddexp_form_gives_numpys_values(surface_examples, backend):
    ns = surface_examples[3]
    assert ns["program"].eval(1000.0, -1000.0) == [1000.0]
    s = _kelto.Scope()
    a, b = s.input(), s.input()
    program = s.compile([ns["logaddexp"](a, b)])
    if backend == "native":
        program.compile_native()
    # The tracing page's points: 10^6 of sizes from 1e-3 to 1e3 and either sign,
    # where naive sums overflow from 710 on; then its edges and equal pairs.
    rng = np.random.default_rng(15)
    points = rng.choice([-1.0, 1.0], (10**6, 2)) * 10.0 ** rng.uniform(-3.0, 3.0, (10**6, 2))
    equal = np.repeat(rng.uniform(-800.0, 800.0, (1000, 1)), 2, axis=1)
    points = np.concatenate([points, np.array(LOGADDEXP_EDGES), equal])
    with np.errstate(invalid="ignore"):
        want = np.logaddexp(points[:, 0], points[:, 1])
    np.testing.assert_array_equal(program.eval_many(points, out=np.empty(len(points))), want)


@pytest.mark.parametrize("backend", BACKENDS)
def test_logaddexp_written_out_goes_wrong_where_the_tracing_page_says(backend):
    def naive(a, b):
        return (a.exp() + b.exp()).log()

    (value,) = evaluate(backend, naive, 1000.0, -1000.0)
    assert value == pytest.approx(80.0 + math.log(921.0), rel=1e-12) and round(value, 1) == 86.8  # exp's line
    assert evaluate(backend, naive, -1000.0, -1000.0) == [LN_FLOOR]
    assert "86.8 at (1000, -1000)" in flat(section("tracing", "numpy's ufuncs"))


def derivative(scope, node, sweep, backend):
    """The derivative of `node` in every input of `scope`, by a reverse sweep
    (`gradient`) or, for up to 15 inputs, by forward sweeps (`jacobian`)."""
    program = scope.gradient(node) if sweep == "gradient" else scope.jacobian([node])
    if backend == "native":
        program.compile_native()
    return program


def derivative_program(backend, sweep, build, n_inputs):
    """`derivative` of `build`(inputs...) in a scope of n_inputs inputs."""
    s = _kelto.Scope()
    return derivative(s, build(*[s.input() for _ in range(n_inputs)]), sweep, backend)


def logaddexp_partials(points):
    """e^a / (e^a + e^b) and e^b / (e^a + e^b) at the rows (a, b): scipy's
    logistic function of a - b and of b - a."""
    from scipy.special import expit

    with np.errstate(invalid="ignore"):
        return np.column_stack([expit(points[:, 0] - points[:, 1]), expit(points[:, 1] - points[:, 0])])


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sweep", ["gradient", "jacobian"])
def test_the_logaddexp_form_has_the_exact_partials(surface_examples, backend, sweep):
    from scipy.special import expit

    ns = surface_examples[3]
    logaddexp = ns["logaddexp"]
    assert ns["slopes"] == [0.5, 0.5]
    program = derivative_program(backend, sweep, logaddexp, 2)
    # Random points as for the values, ties, and the edges where the partials
    # or their limits exist: not at NaN, not where both are one infinity.
    rng = np.random.default_rng(17)
    points = rng.choice([-1.0, 1.0], (10**6, 2)) * 10.0 ** rng.uniform(-3.0, 3.0, (10**6, 2))
    ties = np.repeat(rng.uniform(-800.0, 800.0, (1000, 1)), 2, axis=1)
    edges = [(a, b) for a, b in LOGADDEXP_EDGES if not (math.isnan(a) or math.isnan(b) or (math.isinf(a) and a == b))]
    points = np.concatenate([points, ties, np.array(edges), [[0.0, 0.0], [-0.0, 0.0], [3.0, 3.0], [1e-300, 1e-300]]])
    got = np.reshape(program.eval_many(points), (-1, 2))
    np.testing.assert_allclose(got, logaddexp_partials(points), rtol=1e-15, atol=1e-300)
    tied = points[:, 0] == points[:, 1]
    assert tied.sum() > 1000 and np.all(got[tied] == 0.5)
    # Log-sigmoid, -logaddexp(0, -x): its slope is 1 / (1 + e^x), 1/2 at 0.
    s = _kelto.Scope()
    x = s.input()
    slope = derivative(s, -logaddexp(s.constant(0.0), -x), sweep, backend)
    assert slope.eval(0.0) == [0.5]
    xs = np.concatenate([[0.0, -0.0, 1e-12, -1e-12], rng.uniform(-30.0, 30.0, 1000)])
    np.testing.assert_allclose(slope.eval_many(xs), expit(-xs), rtol=1e-15, atol=1e-300)


@pytest.mark.parametrize("backend", BACKENDS)
def test_other_ways_of_writing_the_tie_take_the_wrong_partials(backend):
    """What the semantics page says of the forms logaddexp avoids at a == b."""
    text = flat(section("semantics", "Derivatives at kinks and steps"))
    assert "where `a + ln 2` gives 1 and 0" in text and "alone gives 1 and 0 or 0 and 1" in text
    plain_tie = derivative_program(
        backend, "gradient",
        lambda a, b: _kelto.select(a == b, a + math.log(2.0), a.maximum(b) + (-abs(a - b)).exp().log1p()), 2)
    assert plain_tie.eval(1.0, 1.0) == [1.0, 0.0]
    seen = set()
    for names in [("a", "b"), ("b", "a"), ("x", "y"), ("y", "x")]:
        s = _kelto.Scope()
        a, b = s.input(names[0]), s.input(names[1])
        alone = derivative(s, a.maximum(b) + (-abs(a - b)).exp().log1p(), "gradient", backend)
        seen.add(tuple(alone.eval(1.0, 1.0)))
    assert seen == {(1.0, 0.0), (0.0, 1.0)}


def test_the_matmul_example(surface_examples):
    ns = surface_examples[0]
    np.testing.assert_allclose(ns["y"], np.tanh(ns["W"] @ ns["x"]), rtol=1e-15)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (3, 4, 1), (2, 3, 5), (4, 1, 3), (5, 6, 2)])
def test_matmul_is_numpys_product(backend, m, k, n):
    s = _kelto.Scope()
    a = [s.input() for _ in range(m * k)]
    b = [s.input() for _ in range(k * n)]
    program = s.compile(_kelto.matmul(a, b, n))
    if backend == "native":
        program.compile_native()
    rng = np.random.default_rng(m * 100 + k * 10 + n)
    for _ in range(3):
        A, B = rng.normal(size=(m, k)), rng.normal(size=(k, n))
        np.testing.assert_allclose(program.eval(A, B), (A @ B).ravel(), rtol=1e-13, atol=1e-15)


def test_the_solve_example(surface_examples):
    ns = surface_examples[1]
    np.testing.assert_allclose(ns["sol"], np.linalg.solve(ns["A"], ns["rhs"]), rtol=1e-15)
    np.testing.assert_allclose(ns["inverse"], np.linalg.inv(ns["A"]).ravel(), rtol=1e-15)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_solve_and_its_derivatives(backend, n):
    s = _kelto.Scope()
    a = [s.input() for _ in range(n * n)]
    b = [s.input() for _ in range(n)]
    x = _kelto.solve(a, b)
    program, jacobian = s.compile(x), s.jacobian(x)
    if backend == "native":
        program.compile_native()
        jacobian.compile_native()
    rng = np.random.default_rng(n)
    for _ in range(3):
        A = rng.normal(size=(n, n)) + n * np.eye(n)
        rhs = rng.normal(size=n)
        want = np.linalg.solve(A, rhs)
        np.testing.assert_allclose(program.eval(A, rhs), want, rtol=1e-12, atol=1e-14)
        # d x / d A[i, j] = -inv(A)[:, i] x[j] and d x / d b = inv(A).
        inv = np.linalg.inv(A)
        d_a = -np.einsum("ri,j->rij", inv, want).reshape(n, n * n)
        got = np.array(jacobian.eval(A, rhs)).reshape(n, n * n + n)
        np.testing.assert_allclose(got[:, : n * n], d_a, rtol=1e-11, atol=1e-13)
        np.testing.assert_allclose(got[:, n * n:], inv, rtol=1e-11, atol=1e-13)


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def test_native_code_gives_the_interpreters_bits_but_for_a_nans_sign_and_payload():
    s = _kelto.Scope()
    x = s.input()
    interpreted, native = s.compile([(-x) * x]), s.compile([(-x) * x])
    native.compile_native()
    # The programs page's example of what its claim leaves open (test_native checks
    # the claim itself over random programs).
    assert bits(interpreted.eval(math.nan)[0]) == 0xFFF8000000000000
    assert bits(native.eval(math.nan)[0]) == 0x7FF8000000000000
    # Anything but a NaN: the same bits, signed zeros, infinities and subnormals included.
    values = [0.0, -0.0, math.inf, -math.inf, 5e-324, -5e-324, 1.5, -3.0, 1e200, -1e-200]
    want = [bits(-v * v) for v in values]
    assert [bits(v) for v in interpreted.eval_many(values)] == want
    assert [bits(v) for v in native.eval_many(values)] == want


# --- Threads and failures ---------------------------------------------------------


def test_scopes_and_tracers_belong_to_their_thread():
    s = _kelto.Scope()
    t = s.input()
    for use in [lambda: s.input(), lambda: t + 1.0, lambda: t.sin, lambda: s.compile([t])]:
        error_type, message = run_in_thread(use)["error"]
        assert is_panic(error_type) and "unsendable" in message

    def caught_by_except_exception():
        try:
            t.exp()
        except Exception:
            return True

    error_type, _ = run_in_thread(caught_by_except_exception)["error"]
    assert is_panic(error_type)


def test_a_program_is_used_by_several_threads_at_once():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([(x * y).sin() + y])
    points = np.random.default_rng(2).uniform(-3.0, 3.0, (4, 50_000, 2))
    results = [None] * len(points)

    def work(i):
        results[i] = program.eval_many(points[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(points))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for p, got in zip(points, results):
        np.testing.assert_array_equal(got, np.sin(p[:, 0] * p[:, 1]) + p[:, 1])


def first_function(points):
    """The first program's f at (M, 2) points, by numpy."""
    x, y = points[:, 0], points[:, 1]
    return np.sin(x * y + 1.0) + (x - y) ** 2


def test_the_block_loop_runs_as_written():
    (block,) = [b for b in python_blocks(section("threads", "Ctrl-C")) if "Ctrl-C" in b]
    ns = run_block(block, "threads")
    np.testing.assert_allclose(ns["out"], first_function(ns["points"]), rtol=1e-15, atol=1e-15)


def test_the_pool_initializer_runs_as_written():
    (block,) = [b for b in python_blocks(section("threads", "Out of memory")) if "initializer" in b]
    ns = run_block(block, "threads")
    with ns["pool"] as pool:
        assert len(pool._threads) == ns["workers"]  # all started, each through the initializer
        assert pool.submit(lambda: _kelto.Scope().constant(2.0).expr()).result() == "2.0"


def test_the_pool_block_cannot_wait_forever():
    """The block's executor, barrier and tasks all count `workers`; with one
    worker fewer than waiting tasks its barrier breaks at the timeout instead
    of waiting forever."""
    (block,) = [b for b in python_blocks(section("threads", "Out of memory")) if "initializer" in b]
    for use in ("ThreadPoolExecutor(workers,", "threading.Barrier(workers,", "for _ in range(workers)"):
        assert block.count(use) == 1, use
    short = block.replace("ThreadPoolExecutor(workers,", "ThreadPoolExecutor(workers - 1,")
    short = re.sub(r"timeout=[\d.]+", "timeout=0.5", short)
    assert "timeout=0.5" in short
    ns = {"__name__": "readme"}
    try:
        with pytest.raises(threading.BrokenBarrierError):
            exec(compile(short, str(page_path("threads")), "exec"), ns)
    finally:
        ns["pool"].shutdown()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("block", [400_000, 50_000], ids=["one-call", "blocks"])
def test_ctrl_c_takes_effect_when_the_call_returns(backend, block):
    """SIGINT sent while eval_many runs: the KeyboardInterrupt comes once the
    call has returned, so the calls that ran wrote all their rows, each right:
    a whole number of blocks from the start, the whole batch in one call."""
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([(x * y + 1.0).sin() + (x - y) ** 2])
    if backend == "native":
        program.compile_native()
    n = 400_000
    points = np.random.default_rng(3).uniform(-2.0, 2.0, (n, 2))
    out = np.full(n, np.nan)
    go = threading.Event()

    def send():
        # Set with the GIL held, which this thread gives up next inside a
        # call: starting the sender lets it go too, and a sender that took
        # it then would send before any call.
        go.wait()
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)  # this thread gives the GIL up only inside the calls
    try:
        with pytest.raises(KeyboardInterrupt):
            sender.start()
            go.set()
            for i in range(0, n, block):
                program.eval_many(points[i:i + block], out=out[i:i + block])
            sender.join()  # a sender the scheduler held up sends it here
    finally:
        sys.setswitchinterval(interval)
        sender.join()
        signal.signal(signal.SIGINT, handler)
    written = np.count_nonzero(~np.isnan(out))
    assert written > 0 and written % block == 0
    np.testing.assert_allclose(out[:written], first_function(points[:written]), rtol=1e-15, atol=1e-15)


# --- Semantics -------------------------------------------------------------------


def evaluate(backend, build, *values):
    """The outputs of `build`(inputs...) at `values`, interpreted or native."""
    s = _kelto.Scope()
    inputs = [s.input() for _ in values]
    out = build(*inputs)
    program = s.compile(list(out) if isinstance(out, (list, tuple)) else [out])
    if backend == "native":
        program.compile_native()
    return program.eval(*values)


def slope(backend, build, at):
    return derivative_program(backend, "gradient", build, 1).eval(at)[0]


LN_FLOOR = math.log(1e-30)
NAN, INF = math.nan, math.inf


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "build, at, expected",
    [
        # exp goes on as a line of slope e^80 above 80
        (lambda x: x.exp(), 80.0, math.exp(80.0)),
        (lambda x: x.exp(), 100.0, 21 * E80),
        (lambda x: x.exp(), 1000.0, 921 * E80),
        # ln and its alias log have a floor at 1e-30; log10, log2, log1p do not
        (lambda x: x.ln(), 0.0, LN_FLOOR),
        (lambda x: x.log(), -1.0, LN_FLOOR),
        (lambda x: x.log(), -INF, LN_FLOOR),
        (lambda x: x.ln(), 1e-30, LN_FLOOR),
        (lambda x: x.ln(), 2e-30, math.log(2e-30)),
        (lambda x: x.log10(), 0.0, -INF),
        (lambda x: x.log2(), 0.0, -INF),
        (lambda x: x.log1p(), -1.0, -INF),
        (lambda x: x.log10(), -1.0, NAN),
        # sqrt is 0 at or below 0; a power of one half is pow
        (lambda x: x.sqrt(), -1.0, 0.0),
        (lambda x: x.sqrt(), -INF, 0.0),
        (lambda x: x ** 0.5, -1.0, NAN),
        # a product with the constant 0 folds while tracing
        (lambda x: x * 0.0, NAN, 0.0),
        (lambda x: 0 * x, INF, 0.0),
        (lambda x: x * 0, -INF, 0.0),
    ],
)
def test_scalar_rules(backend, build, at, expected):
    (got,) = evaluate(backend, build, at)
    assert same(got, expected), (got, expected)


def test_exp_above_80_is_about_1_16e36():
    (got,) = evaluate("interpreted", lambda x: x.exp(), 100.0)
    assert got == pytest.approx(1.16e36, rel=0.01)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "build, at, expected",
    [
        (lambda x: x.exp(), 100.0, E80),
        (lambda x: x.exp(), 1.0, math.exp(1.0)),
        (lambda x: x.ln(), 0.0, 0.0),
        (lambda x: x.ln(), -1.0, 0.0),
        (lambda x: x.ln(), 2.0, 0.5),
        (lambda x: x.sqrt(), 0.0, 0.0),
        (lambda x: x.sqrt(), -4.0, 0.0),
        (lambda x: x.sqrt(), 4.0, 0.25),
    ],
)
def test_derivatives_follow_the_rules(backend, build, at, expected):
    assert slope(backend, build, at) == expected


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name, at, expected", [("atanh", 2.0, -1.0 / 3.0), ("log10", -1.0, -1.0 / math.log(10.0)),
                                                ("asin", 2.0, INF), ("acosh", 0.5, INF)])
def test_outside_the_domain_the_value_is_nan_and_the_slope_the_formula(backend, name, at, expected):
    assert math.isnan(evaluate(backend, lambda x: getattr(x, name)(), at)[0])
    assert slope(backend, lambda x: getattr(x, name)(), at) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_zero_at_evaluation_is_not_folded(backend):
    assert math.isnan(evaluate(backend, lambda x, y: x * y, NAN, 0.0)[0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_division_and_integer_powers_against_numpy(backend):
    rng = np.random.default_rng(7)
    a = rng.uniform(-10.0, 10.0, 2000)
    b = rng.uniform(0.5, 10.0, 2000) * rng.choice([-1.0, 1.0], 2000)
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([x / y, x ** 3, x ** -2, x ** 2.0])
    if backend == "native":
        program.compile_native()
    got = np.array(program.eval_many(np.column_stack([a, b]))).reshape(-1, 4)
    # One multiplication by the rounded reciprocal; squaring for the powers.
    np.testing.assert_array_equal(got[:, 0], a * (1.0 / b))
    np.testing.assert_array_equal(got[:, 1], a * (a * a))
    np.testing.assert_array_equal(got[:, 2], 1.0 / (a * a))
    np.testing.assert_array_equal(got[:, 3], a * a)
    # The quotient can differ from numpy in the last bit, one double at most,
    # these low powers by a few ulps (the accuracy page has the higher ones).
    assert "at most one double apart" in flat(section("semantics"))
    assert np.abs(got[:, 0].view(np.int64) - (a / b).view(np.int64)).max() == 1
    for column, want in ((0, a / b), (1, a ** 3.0), (2, a ** -2.0)):
        assert np.any(got[:, column] != want)
        assert np.all(np.abs(got[:, column] - want) <= 4 * np.spacing(np.abs(want)))
    assert evaluate(backend, lambda x, y: x / y, 7.0, 3.0) != [7.0 / 3.0]


NAN_LISTS = [[NAN, 2.0], [1.0, NAN], [NAN, NAN], [NAN, 3.0, 1.0], [2.0, NAN, NAN, -1.0, NAN],
             [NAN, NAN, NAN, NAN, NAN, 4.0]]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("values", NAN_LISTS, ids=str)
def test_min_and_max_skip_nan(backend, values):
    def build(*xs):
        out = [_kelto.reduce("min", xs), _kelto.reduce("max", xs)]
        if len(xs) == 2:
            out += [xs[0].minimum(xs[1]), xs[0].maximum(xs[1])]
        return out

    got = evaluate(backend, build, *values)
    low, high = np.fmin.reduce(values), np.fmax.reduce(values)
    for g, want in zip(got, [low, high, low, high]):
        assert same(g, want)


def half_away_from_zero(v):
    exact = decimal.Context(prec=400)  # enough digits for every binary64
    rounded = decimal.Decimal(v).quantize(decimal.Decimal(1), decimal.ROUND_HALF_UP, exact)
    return math.copysign(float(rounded), v)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("v", [0.5, 1.5, 2.5, -0.5, -2.5, 3.5000000000000004, 0.49999999999999994,
                               -0.49999999999999994, 4503599627370495.5, 1e300, -7.25])
def test_round_and_rint_take_halves_away_from_zero(backend, v):
    got = evaluate(backend, lambda x: [x.round(), x.rint()], v)
    assert got == [half_away_from_zero(v)] * 2
    assert [math.copysign(1.0, g) for g in got] == [math.copysign(1.0, v)] * 2


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("a, b", [(-7.0, 2.0), (7.0, -2.0), (-7.5, 2.0), (7.5, -2.0), (7.0, 2.0)])
def test_mod_takes_the_sign_of_the_dividend_and_percent_that_of_the_divisor(backend, a, b):
    got = evaluate(backend, lambda x, y: [x.mod(y), x.fmod(y), x % y], a, b)
    assert got == [np.fmod(a, b), np.fmod(a, b), np.mod(a, b)]


def splitmix_unit(x):
    """x's 64 bits through splitmix64, as a number in [0, 1)."""
    mask = (1 << 64) - 1
    z = (struct.unpack("<Q", struct.pack("<d", x))[0] + 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    z ^= z >> 31
    return (z >> 11) * 2.0 ** -53


@pytest.mark.parametrize("backend", BACKENDS)
def test_rand_uniform_is_a_hash_of_the_bits(backend):
    points = [0.0, -0.0, 1.0, 0.1, -3.5, 1e-310, INF, 2.0 ** 60]
    s = _kelto.Scope()
    x = s.input()
    program = s.compile([x.rand_uniform()])
    if backend == "native":
        program.compile_native()
    got = program.eval_many(points)
    assert got == [splitmix_unit(p) for p in points]
    assert got == program.eval_many(points)
    assert all(0.0 <= g < 1.0 for g in got)


QUIET_NAN = 0x7FF8000000000000
NAN_BITS = [QUIET_NAN, 0xFFF8000000000000, 0x7FF8000000000001, 0x7FFFFFFFFFFFFFFF, 0x7FF0000000000001,
            0xFFF4000000000000, 0x7FF4DEADBEEF0000]


@pytest.mark.parametrize("backend", BACKENDS)
def test_rand_uniform_hashes_every_nan_as_the_quiet_nan(backend):
    nans = np.array(NAN_BITS, dtype=np.uint64).view(np.float64)
    one = splitmix_unit(struct.unpack("<d", struct.pack("<Q", QUIET_NAN))[0])
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    # A NaN input, NaNs meeting in a sum (which of them comes out is the
    # hardware's choice), and NaN constants folded while tracing.
    outputs = [x.rand_uniform(), (x + y).rand_uniform()] + [s.constant(v).rand_uniform() for v in nans[:3]]
    program = s.compile(outputs)
    if backend == "native":
        program.compile_native()
    points = np.column_stack([nans, nans[::-1]])
    got = np.array(program.eval_many(points)).reshape(len(nans), len(outputs))
    np.testing.assert_array_equal(got, one)
    # Other bit patterns keep their own values, the signed zeros and infinities too.
    others = [0.0, -0.0, INF, -INF, 5e-324, -5e-324]
    values = program.eval_many(np.column_stack([others, np.zeros(len(others))]))
    assert values[:: len(outputs)] == [splitmix_unit(v) for v in others]
    assert len(set(values[:: len(outputs)])) == len(others)


# Derivatives at kinks, as the Semantics section lists them: (function, point,
# derivative in each input).
KINKS = [
    (lambda x: abs(x), [0.0], [0.0]),
    (lambda x: x.sign(), [0.0], [0.0]),
    (lambda x: x.floor(), [2.0], [0.0]),
    (lambda x: x.ceil(), [2.0], [0.0]),
    (lambda x: x.round(), [0.5], [0.0]),
    (lambda x: x.rint(), [-2.5], [0.0]),
    (lambda x: x.trunc(), [-1.0], [0.0]),
    (lambda x: x.rand_uniform(), [0.25], [0.0]),
    (lambda x, y: x // y, [4.0, 2.0], [0.0, 0.0]),
    (lambda x, y: x.mod(y), [4.0, 2.0], [1.0, -2.0]),
    (lambda x, y: x.mod(y), [-4.0, 2.0], [1.0, 2.0]),
    (lambda x, y: x % y, [4.0, 2.0], [1.0, -2.0]),
    (lambda x, y: x % y, [-4.0, 2.0], [1.0, 2.0]),
    (lambda x, y: x % y, [4.0, -2.0], [1.0, 2.0]),
    (lambda x, y: x % y, [-6.0, -3.0], [1.0, -2.0]),
    (lambda x: x % 1.0, [0.0], [1.0]),
    (lambda x: x % -1.0, [-3.0], [1.0]),
    (lambda x: 6.0 % x, [-3.0], [2.0]),
    (lambda x, y: x % y, [0.3, 0.1], [1.0, -2.0]),
    (lambda x, y: x.mod(y), [-0.3, 0.1], [1.0, 2.0]),
    (lambda x, y: x % y, [-0.3, 0.1], [1.0, 3.0]),
    (lambda x, y: x % y, [0.0, 5e-324], [1.0, NAN]),
    (lambda x, y: x.hypot(y), [0.0, 0.0], [NAN, NAN]),
    (lambda x, y: x.atan2(y), [0.0, 0.0], [NAN, NAN]),
    (lambda x, y: x.atan2(y), [INF, 1.0], [0.0, NAN]),
    (lambda x, y: x.atan2(y), [1.0, INF], [NAN, -0.0]),
    (lambda x, y: x.atan2(y), [INF, -INF], [NAN, NAN]),
    (lambda x, y: x ** y, [0.0, 2.0], [0.0, -0.0]),
    (lambda x, y: x ** y, [2.0**-110, 2.0], [2.0**-109, 2.0**-220 * LN_FLOOR]),
    (lambda x, y: x ** y, [-2.0, 2.0], [-4.0, 4.0 * LN_FLOOR]),
    (lambda x, y: x.maximum(y), [NAN, 2.0], [0.0, 1.0]),
    (lambda x, y: x.minimum(y), [2.0, NAN], [1.0, 0.0]),
    (lambda x, y: x > y, [1.0, 1.0], [0.0, 0.0]),
    (lambda x, y: _kelto.select(x > y, x * y, 3.0 * x + y), [1.0, 1.0], [3.0, 1.0]),
    (lambda x, y: _kelto.select(x >= y, x * y, 3.0 * x + y), [1.0, 1.0], [1.0, 1.0]),
    (lambda x: _kelto.select(x > 0.0, _kelto.select(x > 0.0, x, 1.0) ** 0.5, 0.0), [0.0], [0.0]),
    (lambda x: _kelto.select(x > 0.0, _kelto.select(x > 0.0, x, 1.0) ** 0.5, 0.0), [-1.0], [0.0]),
    (lambda x: _kelto.select(x > 0.0, _kelto.select(x > 0.0, x, 1.0) ** 0.5, 0.0), [4.0], [0.25]),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sweep", ["gradient", "jacobian"])
@pytest.mark.parametrize("build, at, expected", KINKS)
def test_derivatives_at_kinks(backend, sweep, build, at, expected):
    got = derivative_program(backend, sweep, build, len(at)).eval(*at)
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("backend", BACKENDS)
def test_mod_and_percent_slopes_against_central_differences(backend):
    """Away from their jumps the slopes of the rules are the functions' own."""
    rng = np.random.default_rng(18)
    points = np.column_stack([rng.uniform(-20.0, 20.0, 200), rng.uniform(0.5, 5.0, 200) * rng.choice([-1.0, 1.0], 200)])
    for build, oracle in ((lambda x, y: x.mod(y), np.fmod), (lambda x, y: x % y, np.mod)):
        got = np.reshape(derivative_program(backend, "gradient", build, 2).eval_many(points), (-1, 2))
        h = 1e-6
        for column in range(2):
            step = np.zeros(2)
            step[column] = h
            central = (oracle(*(points + step).T) - oracle(*(points - step).T)) / (2 * h)
            smooth = np.abs(central) < 100.0  # no jump between the two points
            assert smooth.sum() > 190
            np.testing.assert_allclose(got[smooth, column], central[smooth], rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_zero_times_an_infinite_slope_in_max_and_across_compose(backend):
    """The semantics page's two further places where a slope of 0 meets an infinite
    one: the operand of a maximum that does not give its value, in reverse
    sweeps, and a callee's zero partial times its argument's slope."""
    s = _kelto.Scope()
    x = s.input("x")
    f = x.log10().maximum(0.0)
    assert derivative(s, f, "jacobian", backend).eval(0.0) == [0.0]
    assert math.isnan(derivative(s, f, "gradient", backend).eval(0.0)[0])
    inner = _kelto.Scope()
    a = inner.input("a")
    callee = inner.compile([_kelto.select(a > 0.5, a, 1.0)])
    outer = _kelto.Scope()
    y = outer.input("y")
    (g,) = callee.compose(y ** 0.5)
    for sweep in ("jacobian", "gradient"):
        assert math.isnan(derivative(outer, g, sweep, backend).eval(0.0)[0])
        assert derivative(outer, g, sweep, backend).eval(4.0) == [0.25]


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_floor_division_examples(backend):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([x % y, x // y])
    if backend == "native":
        program.compile_native()
    assert program.eval(49.0, 49.0) == [0.0, 1.0]
    assert program.eval(-1.0, INF) == [INF, -1.0]
    assert math.isnan(program.eval(3.0, 0.0)[0])
    assert program.eval(3.0, 0.0)[1] == INF and program.eval(-3.0, 0.0)[1] == -INF
    assert math.isnan(program.eval(0.0, 0.0)[1])
    assert [math.copysign(1.0, v) for v in program.eval(-0.75, 0.25)] == [1.0, -1.0]
    assert [math.copysign(1.0, v) for v in program.eval(-3.0, -5.0)] == [-1.0, 1.0]
    assert [math.copysign(1.0, v) for v in program.eval(6.0, -3.0)] == [-1.0, -1.0]
    assert program.eval(1e-307, 2.0**-1024)[1] == INF  # numpy: 17
    assert program.eval(1e-307, math.nextafter(2.0**-1024, 1.0))[1] == 17.0


@pytest.mark.parametrize("backend", BACKENDS)
def test_constants_hold_no_negative_zero_but_inputs_do(backend):
    s = _kelto.Scope()
    x = s.input()
    outputs = [-s.constant(0.0), 1.0 / s.constant(-INF), x / -0.0, x // -0.0, s.constant(-0.0).arctan2(x), x * 1.0]
    program = s.compile(outputs)
    if backend == "native":
        program.compile_native()
    got = program.eval(-1.0)
    assert got == [0.0, 0.0, -INF, -INF, math.pi, -1.0]
    assert math.copysign(1.0, got[0]) == math.copysign(1.0, got[1]) == 1.0
    assert program.eval(2.0)[2:4] == [INF, INF]  # numpy: -inf and -inf
    assert math.copysign(1.0, program.eval(-0.0)[5]) == -1.0
    zero_added = s.compile([x + 0.0, 0.0 + x, x + s.constant(0.0), 1.0 / (x + 0.0)])
    got = zero_added.eval(-0.0)
    assert [math.copysign(1.0, v) for v in got[:3]] == [-1.0] * 3 and got[3] == -INF  # numpy: 0.0 and inf


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sweep", ["gradient", "jacobian"])
def test_derivatives_overflow_and_underflow_outside_their_range(backend, sweep):
    gradient = derivative_program(backend, sweep, lambda p1, p2: p1 / (p1 + p2), 2)
    assert gradient.eval(1e-160, 3e-160) == [-INF, -INF]
    for name, at in (("asinh", 1.35e154), ("acosh", 1.35e154), ("log10", 5e-309), ("log2", 5e-309)):
        program = derivative_program(backend, sweep, lambda x: getattr(x, name)(), 1)
        assert program.eval(at)[0] in (0.0, INF), name
        assert math.isfinite(program.eval(at * (2.0 if at < 1.0 else 0.5))[0]), name
    # The log-space form keeps its partials finite; over a and b they are the exact ones.
    a, b = 1e-160, 3e-160
    log_space = derivative_program(backend, sweep, lambda la, lb: 1.0 / (1.0 + (lb - la).exp()), 2)
    partials = log_space.eval(math.log(a), math.log(b))
    r = b / a  # b / (a + b)^2 and -a / (a + b)^2, without the subnormal square
    np.testing.assert_allclose([partials[0] / a, partials[1] / b], [r / (1 + r) ** 2 / a, -1.0 / (1 + r) ** 2 / a],
                               rtol=1e-13)


# The largest x at which the slope is inf, as the accuracy page states it
# (`python bench/accuracy_figures.py logs` finds it by bisection), and 1 / x's
# factor.
LOG_SLOPES = {"log10": (5.562684646268003e-309, 1 / math.log(10.0)),
              "log2": (8.025257553200024e-309, 1 / math.log(2.0))}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sweep", ["gradient", "jacobian"])
@pytest.mark.parametrize("name", LOG_SLOPES)
def test_the_slopes_of_log10_and_log2_are_inf_up_to_the_stated_x(backend, sweep, name):
    last_inf, factor = LOG_SLOPES[name]
    first_finite = math.nextafter(last_inf, 1.0)
    text = flat(section("accuracy", "Very large and very small values"))
    stated = rf"for `{name}` up to [^;]*?{re.escape(repr(last_inf))}, where [^;]* finite from (the next double, )?"
    assert re.search(stated + re.escape(repr(first_finite)), text)
    assert (last_inf == 2.0**-1024) == (name == "log10")  # where 1 / x itself overflows
    program = derivative_program(backend, sweep, lambda x: getattr(x, name)(), 1)
    bits = np.float64(last_inf).view(np.int64)
    below = (bits - np.arange(0, 10**5)).view(np.float64)  # from it down
    above = (bits + np.arange(1, 10**5 + 1)).view(np.float64)
    rng = np.random.default_rng(21)
    assert np.all(np.isinf(program.eval_many(np.append(below, rng.uniform(0.0, last_inf, 10**4)))))
    finite = np.append(above, np.exp(rng.uniform(np.log(first_finite), np.log(1e308), 10**4)))
    slopes = np.array(program.eval_many(finite))
    assert np.all(np.isfinite(slopes))
    np.testing.assert_allclose(slopes, factor / finite, rtol=1e-15)


def first_operand(text):
    """The first operand of a max( or min( node's text."""
    return text[text.index("(") + 1:].split(",")[0].strip()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sweep", ["gradient", "jacobian"])
def test_a_tie_of_max_and_min_follows_the_operand_printed_first(backend, sweep):
    # max(t, 0) at 0 by the name of t: the constant or t is first, as the hash falls.
    slopes = {}
    for name in ["x", "a", "b", "t", "u", "v", "w", "z", "in0", "theta", "x1", "x2"]:
        for kind in ("maximum", "minimum"):
            s = _kelto.Scope()
            t = s.input(name)
            node = getattr(t, kind)(0.0)
            (slope,) = derivative(s, node, sweep, backend).eval(0.0)
            assert slope == (1.0 if first_operand(node.expr()) == name else 0.0), (name, node.expr())
            slopes[name, kind] = slope
    assert slopes["x", "maximum"] == 0.0 and slopes["a", "maximum"] == 1.0  # as the semantics page says
    assert set(slopes.values()) == {0.0, 1.0}
    # Written either way round, one node with one order.
    s = _kelto.Scope()
    inputs = {n: s.input(n) for n in "xyz"}
    assert inputs["x"].maximum(inputs["y"]).expr() == inputs["y"].maximum(inputs["x"]).expr()
    for kind in ("max", "min"):
        for names in ("xy", "yx", "xyz", "zxy"):
            node = _kelto.reduce(kind, [inputs[n] for n in names])
            program = derivative(s, node, sweep, backend)
            first = first_operand(node.expr())
            assert first in names
            assert program.eval(1.0, 1.0, 1.0) == [1.0 if n == first else 0.0 for n in "xyz"], node.expr()
            # Off the tie, the operand whose value it gives.
            at = {"x": 1.0, "y": 2.0, "z": 3.0}
            winner = (max if kind == "max" else min)(names, key=at.__getitem__)
            assert program.eval(*at.values()) == [1.0 if n == winner else 0.0 for n in "xyz"]
            # A NaN first operand: the value skips it, and so does the
            # derivative, to the next operand in that order.
            nan_first = {n: (NAN if n == first else 1.0) for n in "xyz"}
            assert s.compile([node]).eval(*nan_first.values()) == [1.0]
            text = node.expr()
            printed = [name.strip() for name in text[text.index("(") + 1:text.rindex(")")].split(",")]
            assert program.eval(*nan_first.values()) == [1.0 if n == printed[1] else 0.0 for n in "xyz"], text
            # Every operand NaN: the last one.
            assert program.eval(NAN, NAN, NAN) == [1.0 if n == printed[-1] else 0.0 for n in "xyz"], text


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_branch_a_select_does_not_take_counts_in_reverse_sweeps(backend):
    """select(x > 0, x ** 0.5, 0): 0 times the infinite or NaN slope of the
    branch not taken is NaN in a gradient and in a Jacobian row of 16 or more
    inputs; forward sweeps, up to 15, give 0."""
    text = flat(section("semantics", "Derivatives at kinks and steps"))
    assert "`select(x > 0.0, x ** 0.5, 0.0)` has the gradient NaN at 0 and below" in text
    s = _kelto.Scope()
    x = [s.input() for _ in range(16)]
    f = _kelto.select(x[0] > 0.0, x[0] ** 0.5, 0.0) + _kelto.reduce("sum", x[1:])
    reverse, forward, wide = s.gradient(f), s.jacobian([f], list(range(15))), s.jacobian([f])
    if backend == "native":
        for program in (reverse, forward, wide):
            program.compile_native()
    for at in (0.0, -1.0):
        point = [at] + [0.0] * 15
        assert math.isnan(reverse.eval(point)[0]) and math.isnan(wide.eval(point)[0])
        assert forward.eval(point)[0] == 0.0
    point = [4.0] + [0.0] * 15
    assert reverse.eval(point)[0] == forward.eval(point)[0] == wide.eval(point)[0] == 0.25


# --- eval_many's layout and out= ------------------------------------------------


def layout_program(backend):
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([x * y, x - 2.0 * y, (x + y).sin()])
    if backend == "native":
        program.compile_native()
    return program


def layout_oracle(xs, ys):
    return np.column_stack([xs * ys, xs - 2.0 * ys, np.sin(xs + ys)]).ravel()


XS, YS = np.array([1.0, 2.5, -3.0, 0.25]), np.array([4.0, -1.0, 0.5, 8.0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_eval_many_reads_points_back_to_back(backend):
    program = layout_program(backend)
    want = layout_oracle(XS, YS)
    points = np.column_stack([XS, YS])
    layouts = [points, np.asfortranarray(points), np.vstack([XS, YS]).T, points.ravel(), points.ravel().tolist(),
               points[::-1][::-1], np.ascontiguousarray(np.column_stack([XS, YS, XS])[:, :2])]
    for layout in layouts:
        np.testing.assert_array_equal(program.eval_many(layout), want)
        out = np.empty(want.size)
        assert program.eval_many(layout, out=out) is out
        np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda: np.vstack([XS, YS]), (2, 4)),                    # the points as columns
        (lambda: np.vstack([XS, YS]).tolist(), (2, 4)),           # the same as a nested list
        (lambda: np.column_stack([XS, YS, XS]), (4, 3)),          # another number of inputs
        (lambda: np.zeros((2, 3, 4)), (2, 3, 4)),
        (lambda: np.vstack([np.linspace(0.0, 1.0, 1000)] * 2), (2, 1000)),
    ],
    ids=["columns", "nested-list", "three-per-row", "three-dimensions", "quoted"],
)
@pytest.mark.parametrize("with_out", [False, True], ids=["list", "out"])
def test_eval_many_refuses_a_last_axis_other_than_n_inputs(backend, make, shape, with_out):
    program = layout_program(backend)
    inputs = make()
    kwargs = {"out": np.empty(np.prod(shape) // 2 * 3)} if with_out else {}
    text = f"eval_many takes one point per row, an array of shape (M, 2); got shape {shape}"
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        program.eval_many(inputs, **kwargs)


@pytest.mark.parametrize("backend", BACKENDS)
def test_eval_many_refuses_an_out_of_one_row_per_output(backend):
    program = layout_program(backend)
    points = np.column_stack([np.linspace(0.0, 1.0, 1000)] * 2)
    out = np.zeros((3, 1000))
    text = "eval_many writes one point per row, an out of shape (M, 3); got shape (3, 1000)"
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        program.eval_many(points, out=out)
    assert not out.any()
    rows = out.T                                      # the same memory, one row per point
    assert program.eval_many(points, out=rows) is rows
    np.testing.assert_array_equal(rows.ravel(), layout_oracle(points[:, 0], points[:, 1]))


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_out_of_the_wrong_size_is_refused_with_the_counts_the_page_names(backend):
    text = "slice to copy from (of length 2000) does not match buffer length of 1998"
    assert text in flat(section("evaluating", "Points and out="))
    (block,) = python_blocks(section("evaluating", "Points and out="))
    ns = run_block(block, "evaluating")
    program, points = ns["program"], np.column_stack([ns["xs"], ns["ys"]])
    if backend == "native":
        program.compile_native()
    out = np.full((999, 2), -1.0)
    with pytest.raises(BufferError, match=f"^{re.escape(text)}$"):
        program.eval_many(points, out=out)
    assert (out == -1.0).all()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("shape", [(6,), (2, 3), (3, 2), (1, 6), (2, 1, 3)], ids=str)
def test_a_one_input_program_takes_any_shape(backend, shape):
    s = _kelto.Scope()
    x = s.input()
    program = s.compile([x.exp(), x * 3.0])
    if backend == "native":
        program.compile_native()
    values = np.linspace(-1.0, 1.0, 6)
    want = np.column_stack([np.exp(values), values * 3.0]).ravel()
    np.testing.assert_allclose(program.eval_many(values.reshape(shape)), want, rtol=1e-15)
    np.testing.assert_allclose(program.eval_many(values.reshape(shape).tolist()), want, rtol=1e-15)


@pytest.mark.parametrize("backend", BACKENDS)
def test_out_comes_back_the_same_object_every_call(backend):
    program = layout_program(backend)
    points = np.column_stack([XS, YS])
    want = layout_oracle(XS, YS)
    for out in (np.empty(12), np.empty((4, 3)), array.array("d", bytes(96))):
        for _ in range(3):
            assert program.eval_many(points, out=out) is out
            np.testing.assert_array_equal(np.asarray(out).ravel(), want)
    out = np.empty(3)
    for x, y in zip(XS, YS):
        assert program.eval(x, y, out=out) is out
        np.testing.assert_array_equal(out, layout_oracle(np.array([x]), np.array([y])))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("make", [lambda: np.empty(0), lambda: array.array("d")], ids=["numpy", "array"])
def test_no_points_fill_an_empty_out(backend, make):
    out = make()
    assert layout_program(backend).eval_many([], out=out) is out


def constant_program(backend, n_outputs=2):
    """A program of no inputs and n outputs, e^2, then 3, 4, ..."""
    s = _kelto.Scope()
    program = s.compile([s.constant(2.0).exp()] + [float(k) for k in range(3, n_outputs + 2)])
    if backend == "native":
        program.compile_native()
    assert (program.n_inputs, program.n_outputs) == (0, n_outputs)
    return program


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_program_of_no_inputs_takes_empty_rows_as_points(backend):
    assert "takes an (M, 0) array, or a list of M empty rows, as M points" in \
        flat(section("evaluating", "Points and out="))
    program = constant_program(backend)
    want = [math.exp(2.0), 3.0] * 3
    assert program.eval() == want[:2]
    assert program.eval_many(np.empty((3, 0))) == want
    assert program.eval_many([[], [], []]) == want
    assert program.eval_many([9.0, 9.0, 9.0]) == want  # a point per value of a flat list
    out = np.empty((3, 2))
    assert program.eval_many(np.empty((3, 0)), out=out) is out
    np.testing.assert_array_equal(out.ravel(), want)
    assert program.eval_many(np.empty((0, 0))) == []
    text = "eval_many takes one point per row, an array of shape (M, 0); got shape (3, 1)"
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        program.eval_many(np.empty((3, 1)))


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_count_that_does_not_fit_in_memory_raises_before_anything_runs(backend):
    """2^59 points of no inputs hold no value, but their outputs, 32 each,
    would be 2^64 values: a count that wraps to 0 in 64 bits."""
    assert "a count that does not fit in memory raises MemoryError before anything runs" in \
        flat(section("evaluating", "Points and out="))
    program = constant_program(backend, 32)
    points = np.empty((2**59, 0))
    with pytest.raises(MemoryError):
        program.eval_many(points)
    out = np.full(4, -1.0)
    with pytest.raises(MemoryError):
        program.eval_many(points, out=out)
    assert (out == -1.0).all()
    one = [math.exp(2.0)] + [float(k) for k in range(3, 34)]
    assert program.eval_many(points[:3]) == one * 3  # a view of a few of them runs


def test_the_evaluation_example_runs_as_written():
    (block,) = python_blocks(section("evaluating", "Points and out="))
    ns = run_block(block, "evaluating")
    xs, ys = ns["xs"], ns["ys"]
    np.testing.assert_allclose(ns["out"], np.column_stack([xs * ys, np.exp(xs - ys)]), rtol=1e-15)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_jacobian_at_many_points(backend):
    """The evaluating page's example: the columns in wrt's order, an out of
    (M, m * n) and its reshape; the (M, m, n) out it refuses, and the sparse
    form's values placed by its pattern."""
    quoted = "eval_many writes one point per row, an out of shape (M, 4); got shape (1000, 2, 2)"
    assert quoted in flat(section("evaluating", "Jacobians at many points"))
    (ns,) = run_section("evaluating", "Jacobians at many points", 1)
    s, jac, points, J = ns["s"], ns["jac"], ns["points"], ns["J"]
    assert J.shape == (1000, 2, 2) and np.shares_memory(J, ns["flat"])
    x, y, z = points.T
    by_hand = np.zeros((1000, 2, 2))
    by_hand[:, 0, 1] = y                              # x * y in x, wrt[1]
    by_hand[:, 1, 0] = -np.exp(y - z)                 # e^(y - z) in z, wrt[0]
    np.testing.assert_allclose(J, by_hand, rtol=1e-15)
    outputs = [ns["x"] * ns["y"], (ns["y"] - ns["z"]).exp()]
    sparse = s.sparse_jacobian(outputs, wrt=[2, 0])
    if backend == "native":
        jac.compile_native()
        sparse.compile_native()
    out = np.full((1000, 2, 2), -1.0)
    with pytest.raises(ValueError, match=f"^{re.escape(quoted)}$"):
        jac.eval_many(points, out=out)
    assert (out == -1.0).all()
    np.testing.assert_array_equal(np.reshape(jac.eval_many(points), (1000, 2, 2)), J)
    rows, cols = sparse.pattern
    dense = np.zeros((1000, 2, 2))
    dense[:, rows, cols] = sparse.eval_many(points, out=np.empty((1000, len(rows))))
    np.testing.assert_array_equal(dense, J)


def hires():
    """bench/hires_reused_out.py, which measures the HIRES figures of the
    evaluating page: the tests run its problem and its runs."""
    spec = importlib.util.spec_from_file_location("hires_reused_out", ROOT / "bench" / "hires_reused_out.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_hires_figures():
    """The evaluating page's HIRES figures, under the scipy version it names
    (see test_the_robertson_figures); all but the run of over two million
    calls, a minute long, which bench/hires_reused_out.py makes."""
    import inspect

    import scipy
    from scipy.integrate import Radau

    text = flat(section("evaluating", "Points and out="))
    figures = re.search(r"On HIRES \(8 equations, to t = (\S+)\) at rtol (\S+) and atol (\S+), with scipy (\S+), "
                        r"Radau with the exact Jacobian takes ([\d,]+) right-hand sides with one reused `out` instead "
                        r"of ([\d,]+) with a new array per call \(at scipy's default atol, (\S+), ([\d,]+) instead of "
                        r"([\d,]+)\); and BDF at scipy's default tolerances, with its own finite-difference Jacobian, "
                        r"reports success with an answer off by (\S+) \((\S+) with a new array;", text)
    assert figures is not None
    t_end, rtol, atol, version, _, new, default_atol, default_reused, default_new, bdf_reused, bdf_new = \
        figures.groups()
    bench = hires()
    assert float(t_end) == bench.T_END
    assert bench.RUNS[0][2] == {"rtol": float(rtol), "atol": float(atol)} and bench.RUNS[1][2] == {"rtol": float(rtol)}
    assert inspect.signature(Radau).parameters["atol"].default == float(default_atol)
    runs = {(method, reused): bench.solve(method, exact, tolerances, reused)
            for method, exact, tolerances, long in bench.RUNS for reused in (False, True) if not (long and reused)}
    tight = bench.solve(*bench.RUNS[0][:3], False)
    assert all(sol.success for sol, _, _ in [*runs.values(), tight])
    print(f"scipy {scipy.__version__}: {tight[1]} calls; at the default atol {runs['Radau', True][1]} and "
          f"{runs['Radau', False][1]}; BDF off by {runs['BDF', True][2]:.2g} and {runs['BDF', False][2]:.2g}")
    if scipy.__version__ != version:
        pytest.skip(f"the page's counts were taken with scipy {version}; this is scipy {scipy.__version__}")
    assert tight[1] == int(new.replace(",", ""))
    assert (runs["Radau", True][1], runs["Radau", False][1]) == (int(default_reused.replace(",", "")),
                                                                 int(default_new.replace(",", "")))
    assert (float(f"{runs['BDF', True][2]:.2g}"), float(f"{runs['BDF', False][2]:.2g}")) == (float(bdf_reused),
                                                                                          float(bdf_new))


# --- Accuracy --------------------------------------------------------------------


def mp_values(f, xs):
    with mpmath.workdps(40):
        return np.array([float(f(mpmath.mpf(v))) for v in xs])


def errors(backend, build, xs, want, gradient=False):
    s = _kelto.Scope()
    x = s.input()
    program = s.gradient(build(x)) if gradient else s.compile([build(x)])
    if backend == "native":
        program.compile_native()
    return np.abs(np.array(program.eval_many(xs)) - want)


def digamma_points(low, high, n=800):
    return np.random.default_rng(int(low * 100 + high)).uniform(low, high, n)


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_slope_of_tanh_is_zero_from_19_061547465398498(backend):
    assert "From |x| = 19.061547465398498 on" in flat(section("accuracy", "The derivative of tanh"))
    program = compiled(backend, lambda x: x.tanh(), gradient=True)
    start = np.float64(19.061547465398498).view(np.int64)
    window = (start + np.arange(-10**5, 10**5)).view(np.float64)  # 10^5 doubles on either side
    far = np.exp(np.random.default_rng(3).uniform(np.log(19.07), np.log(1e308), 10**5))
    for sign in (1.0, -1.0):
        slopes = np.array(program.eval_many(sign * window))
        assert np.all(slopes[:10**5] != 0.0) and np.all(slopes[10**5:] == 0.0)
        assert slopes[10**5 - 1] == 2.0**-52  # tanh one double below 1: twice the exact 1.1e-16
        assert np.all(np.array(program.eval_many(sign * np.append(far, math.inf))) == 0.0)


def ulps_off(got, exact):
    return float(abs(mpmath.mpf(got) - exact) / mpmath.mpf(math.ulp(float(exact))))


def compiled(backend, outputs_of, gradient=False):
    """The program of one input x computing `outputs_of(x)`, or its gradient."""
    s = _kelto.Scope()
    x = s.input()
    program = s.gradient(outputs_of(x), [0]) if gradient else s.compile([outputs_of(x)])
    if backend == "native":
        program.compile_native()
    return program


def exact_values(f, xs):
    with mpmath.workdps(50):
        return [f(mpmath.mpf(float(v))) for v in xs]


def abs_errors(got, want):
    with mpmath.workdps(50):
        return np.array([float(abs(mpmath.mpf(float(g)) - w)) for g, w in zip(got, want)])


def rel_errors(got, want):
    with mpmath.workdps(50):
        return np.array([float(abs(mpmath.mpf(float(g)) / w - 1)) for g, w in zip(got, want)])


# Function, range, its largest absolute error as the accuracy page states it
# (first figure: a little below, reached at a listed point), and the points
# where x steps onto 6 exactly or where a search found the worst.
SPECIAL_RANGES = [("digamma", 0.001, 6.0, 2.36e-9, 2.4e-9, [1.0, 2.0, 3.0, 4.0, 5.0, 5.5, 6.0]),
                  ("digamma", 7.0, 10.0, 6.9e-10, 7e-10, [7.0]),
                  ("digamma", 10.0, 20.0, 4.05e-11, 4.1e-11, [10.0]),
                  ("trigamma", 0.001, 0.005, 6.7e-10, 6.8e-10, [0.0010061479525060217]),
                  ("trigamma", 0.005, 6.0, 2.1e-10, 2.2e-10, [0.005226167953699263, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0])]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name, low, high, reached, stated, listed", SPECIAL_RANGES)
def test_digamma_and_trigamma_absolute_error(backend, name, low, high, reached, stated, listed):
    assert f"{stated:.3g}".replace("e-0", "e-") in section("accuracy", "Special functions")
    # The first of the points of `python bench/accuracy_figures.py special`.
    count = 2000 if name == "digamma" else 500
    xs = np.concatenate([np.random.default_rng(int(100 * low + high)).uniform(low, high, count), listed])
    values = np.array(compiled(backend, lambda x: getattr(x, name)()).eval_many(xs))
    exact = exact_values(mpmath.digamma if name == "digamma" else lambda v: mpmath.psi(1, v), xs)
    assert reached < abs_errors(values, exact).max() <= stated
    # The slope of lgamma is digamma, that of digamma trigamma, bit for bit.
    slopes = compiled(backend, lambda x: x.lgamma() if name == "digamma" else x.digamma(), gradient=True)
    assert np.array_equal(np.array(slopes.eval_many(xs)).view(np.int64), values.view(np.int64))
    if name == "digamma":  # the slope of tgamma is tgamma * digamma: its error tgamma times digamma's
        gamma = np.array([float(g) for g in exact_values(mpmath.gamma, xs)])
        tgamma = abs_errors(compiled(backend, lambda x: x.tgamma(), gradient=True).eval_many(xs),
                            exact_values(lambda v: mpmath.gamma(v) * mpmath.digamma(v), xs))
        assert np.all(tgamma <= stated * gamma + 4.4e-16 * np.abs(gamma * values))


def test_the_tracing_page_gives_the_slope_accuracy_of_lgamma_and_digamma():
    """Where the tracing page lists them, the errors of their slopes, digamma
    and trigamma, as the accuracy page states them over the same ranges."""
    text = flat(section("tracing", "Tracers"))
    assert "The slope of `lgamma` is `digamma`" in text and "slope of `digamma` is `trigamma`" in text
    assert "[Accuracy](accuracy.md#special-functions)" in text
    for name, low, high, _, stated, _ in SPECIAL_RANGES:
        if (name, low) == ("trigamma", 0.001):
            continue
        figure = f"{stated:.3g}".replace("e-0", "e-")
        assert re.search(rf"{re.escape(figure)} [^;()]*?from {low:g} to {high:g}\b", text), (name, figure)


# At x = -n + d or -n - d the relative error is at most a * |x| / d + b * d^m,
# (a, b, m), and a * |x| / d alone for d up to 1e-4.
POLE_BOUNDS = {"digamma": (1.5e-16, 2.4e-9, 1), "trigamma": (3.02e-16, 2.2e-10, 2)}
# The worst points of the script's sets (the first: of every double with d
# from 1e-12 to 1e-10), and the one the accuracy page names.
POLE_POINTS = [-82.00000000000105, -41.00000175079294, -82.00002229097268, -41.000000000832145, -83.00000000009602,
               -1.003827172574045, -1.01092094707349, -42.99831644634392, -27.000000001]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", POLE_BOUNDS)
def test_digamma_and_trigamma_near_negative_integers(backend, name):
    a, b, m = POLE_BOUNDS[name]
    assert f"{a:.3g}".replace("e-0", "e-") + " * |x| / d + " + f"{b:.2g}".replace("e-0", "e-") + " * d" in \
        flat(section("accuracy", "Special functions"))
    rng = np.random.default_rng(27)  # the set of `--quick`: 200 points a decade of d
    xs = []
    for decade in range(12, 1, -1):
        n = rng.integers(1, 101, 200)
        xs.append(rng.choice([-1.0, 1.0], 200) * 10.0 ** -rng.uniform(decade - 1, decade, 200) - n)
    xs = np.concatenate(xs + [POLE_POINTS])
    d = np.abs(xs - np.round(xs))
    values = compiled(backend, lambda x: getattr(x, name)()).eval_many(xs)
    error = rel_errors(values, exact_values(mpmath.digamma if name == "digamma" else lambda v: mpmath.psi(1, v), xs))
    assert np.all(error <= a * np.abs(xs) / d + b * d**m)
    assert np.all((error <= a * np.abs(xs) / d)[d <= 1e-4])
    assert (error * d / np.abs(xs))[d <= 1e-4].max() > 0.995 * a
    # The example the page gives.
    got = values[-1]
    assert (round(got, 1) == 1000001868.9) if name == "digamma" else (f"{got:.7e}" == "1.0000037e+18")


# The worst points for the slope of tanh that searches of 10^8 random x found
# (absolute error), and the worst within 0.05 of 5, 10 and 15 (relative).
TANH_POINTS = [0.9849252317208403, 0.9977038533108421]
TANH_WINDOWS = [(5.0, 0.99e-12, 1.0e-12, -5.04480209024469), (10.0, 1.66e-8, 1.7e-8, -10.049911211007384),
                (15.0, 3.26e-4, 3.3e-4, -15.049934905334895)]


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_derivative_of_tanh(backend):
    assert "its absolute error is at most 3.44e-16" in flat(section("accuracy", "The derivative of tanh"))
    program = compiled(backend, lambda x: x.tanh(), gradient=True)
    rng = np.random.default_rng(4)  # the first points of the script's set
    xs = np.concatenate([rng.uniform(-25.0, 25.0, 20000), TANH_POINTS])
    sech2 = exact_values(lambda v: mpmath.sech(v) ** 2, xs)
    error = abs_errors(program.eval_many(xs), sech2)
    assert 3.43e-16 < error.max() <= 3.44e-16
    assert error[np.abs(xs) >= 2.0].max() <= 1.7e-16
    # The relative error is that times cosh(x)^2: largest within 0.05 of |x| = 5, 10, 15.
    for at, reached, stated, worst in TANH_WINDOWS:
        near = np.append(rng.choice([-1.0, 1.0], 2000) * rng.uniform(at - 0.05, at + 0.05, 2000), worst)
        relative = rel_errors(program.eval_many(near), exact_values(lambda v: mpmath.sech(v) ** 2, near))
        assert reached < relative.max() <= stated, at


# Band of n, its largest error in ulps and the most doubles between the result
# and numpy's power(x, float(n)), as the accuracy and semantics pages state them.
POWER_BANDS = [(2, 8, 5.24, 5), (9, 20, 15.77, 16), (21, 100, 89.41, 89),
               (-1, -8, 7.32, 7), (-9, -20, 18.31, 18), (-21, -100, 93.14, 93)]
# The worst points that `bench/accuracy_figures.py search` found, and others named.
POWER_POINTS = {8: [1.0893601861321554], 9: [1.0797729176242499], 20: [1.0349542412219144],
                100: [1.0068833657423735, 1.0069404772085393, 1.049],
                -8: [1.0002746392936708, 1.0056592011875536], -9: [1.000314826007305],
                -20: [1.00039773497939, 1.003503375290509], -100: [1.0001758695259413]}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("first, last, stated, apart", POWER_BANDS)
def test_integer_power_error_by_band_of_n(backend, first, last, stated, apart):
    assert f"{stated:.2f} ulps" in section("accuracy", "Integer powers")
    step = 1 if last > 0 else -1
    worst = 0.0
    with mpmath.workdps(50):
        for n in range(first, last + step, step):
            rng = np.random.default_rng(1000 + n)
            xs = np.concatenate([rng.uniform(0.5, 2.0, 100), rng.uniform(1.0, 2.0 ** (1 / abs(n)), 100),
                                 POWER_POINTS.get(n, [])])
            got = np.array(compiled(backend, lambda x: x ** n).eval_many(xs))
            errors = [ulps_off(g, mpmath.mpf(v) ** n) for g, v in zip(got, xs)]
            # A rounding of x^k is raised to the power n / k: |n| - 1 half-ulps
            # in all, and the reciprocal of a negative n rounds once more.
            assert max(errors) < (n if n > 0 else 1 - n), n
            worst = max(worst, *errors)
            assert np.abs(got.view(np.int64) - np.power(xs, float(n)).view(np.int64)).max() <= apart, n
    assert stated - 0.01 < worst <= stated


@pytest.mark.parametrize("backend", BACKENDS)
def test_integer_power_example_against_numpy(backend):
    with mpmath.workdps(50):
        (got,) = evaluate(backend, lambda x: x ** 100, 1.049)
        assert 55.0 < ulps_off(got, mpmath.mpf(1.049) ** 100) < 57.0
        assert ulps_off(float(np.power(1.049, 100.0)), mpmath.mpf(1.049) ** 100) < 0.71
        assert evaluate(backend, lambda x: [x ** 2, x ** -1], 1.049) == [np.power(1.049, 2.0), np.power(1.049, -1.0)]


# Relative error of the slope at distance d from 1 or -1 at most
# min(a * d, c * eps / d) + eps, and at most `most` over all d.
EPS = 2.0**-52
SLOPE_BOUNDS = [("asin", (1.0, -1.0), 1 / 4, 1 / 16, 1.87e-9), ("acos", (1.0, -1.0), 1 / 4, 1 / 16, 1.87e-9),
                ("atanh", (1.0, -1.0), 1 / 2, 1 / 8, 3.73e-9), ("acosh", (1.0,), 1 / 4, 1 / 8, 2.64e-9)]
EXACT_SLOPES = {"asin": lambda v: 1 / mpmath.sqrt(1 - v * v), "acos": lambda v: -1 / mpmath.sqrt(1 - v * v),
                "atanh": lambda v: 1 / (1 - v * v), "acosh": lambda v: 1 / mpmath.sqrt(v * v - 1)}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name, sides, a, c, most", SLOPE_BOUNDS)
def test_inverse_function_slopes_next_to_one(backend, name, sides, a, c, most):
    assert f"{most:.3g}".replace("e-0", "e-") in section("accuracy", "Inverse functions next to 1 and -1")
    program = compiled(backend, lambda x: getattr(x, name)(), gradient=True)
    rng = np.random.default_rng(7)
    worst = 0.0
    for side in sides:
        # d log-uniform from 1e-12 to 1, and where a * d and c * eps / d meet.
        d = np.concatenate([10.0 ** -rng.uniform(0.0, 12.0, 2400), [2.0**-27, 2.0**-26.5]])
        xs = 1.0 + d if name == "acosh" else side * (1.0 - d)
        d = np.abs(np.abs(xs) - 1.0)
        got = program.eval_many(xs)
        with mpmath.workdps(50):
            error = np.array([float(abs(g / EXACT_SLOPES[name](mpmath.mpf(v)) - 1)) for g, v in zip(got, xs)])
        assert np.all(error <= np.minimum(a * d, c * EPS / d) + EPS)
        worst = max(worst, error.max())
    assert most - 0.01e-9 < worst <= most


def native_room():
    """bench/native_room.py, whose child process measures the room that the
    threads page states: the tests run the same child."""
    spec = importlib.util.spec_from_file_location("native_room", ROOT / "bench" / "native_room.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def room_outcomes(terms, margin, runs, processors=None):
    """What compile_native() of a sum of `terms` sin terms did in `runs`
    children at once, with `margin` bytes of address space to spare: "compiled",
    "MemoryError" or "ValueError" and its message. Each child runs on
    `processors` of this process's processors where given, as the bench's do."""
    child = native_room().pinned(processors)
    children = [subprocess.Popen([sys.executable, "-c", child, str(terms), str(margin)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    outcomes = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        outcomes.append(out.strip().rsplit(" ", 1)[0])  # the address space held comes last
    return outcomes


# Under an address-space limit with no room left, compile_native fails either
# where its executable memory cannot be mapped or at an allocation before.
def test_compile_native_without_room_raises_value_error_or_memory_error():
    mapping_failed = native_room().MAPPING_FAILED
    seen = []
    # Which allocation fails first varies from run to run and with the
    # processors the worker pool has; the mapping of the executable block (64
    # KiB, after the heap has grown) fails in a window of margins that lies
    # higher on fewer processors (about 200 KiB on one), which steps of 16 KiB
    # cannot pass over.
    for headroom in range(0, 1 << 20, 16 << 10):
        (outcome,) = room_outcomes(799, headroom, 1)
        assert outcome in ("compiled", mapping_failed) or outcome.startswith("MemoryError"), outcome
        seen.append(outcome)
        if outcome == mapping_failed:
            break
    assert mapping_failed in seen, seen


@pytest.mark.parametrize("terms", [800, 20_000])
def test_room_for_compile_native_as_the_table_states(terms):
    text = section("threads", "Out of memory")
    rows = {int(cells[0].replace(",", "")): cells[1:] for cells in table_rows(text)}
    every, _, fails = (float(cell.split()[0]) for cell in rows[terms])
    # The figures hold on each processor count the page names, measured on
    # each; a machine with more processors runs the children on the most.
    named = re.search(r"on each of ([\d, and]+) processors", flat(text))
    counts = [int(n) for n in re.findall(r"\d+", named[1])]
    processors = min(len(os.sched_getaffinity(0)), max(counts))
    assert fails < every
    assert room_outcomes(terms, int(every * 2**20), 3, processors) == ["compiled"] * 3
    assert all(outcome == "MemoryError" or outcome.startswith("ValueError native compile failed")
               for outcome in room_outcomes(terms, int(fails * 2**20), 3, processors))


# --- Recipes ---------------------------------------------------------------------


def chain_hessian(x):
    """The Hessian of sum 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, by hand."""
    n = len(x)
    h = np.zeros((n, n))
    for i in range(n - 1):
        h[i, i] += 1200.0 * x[i] ** 2 - 400.0 * x[i + 1] + 2.0
        h[i, i + 1] -= 400.0 * x[i]
        h[i + 1, i] -= 400.0 * x[i]
        h[i + 1, i + 1] += 200.0
    return h


def hessian_points(n, k=12):
    rng = np.random.default_rng(11)
    return [rng.uniform(-2.0, 2.0, n) for _ in range(k)]


def test_hessian_vector_product_recipe(hessian_recipes):
    ns = hessian_recipes[0]
    n, hvp, grad = ns["n"], ns["hvp"], ns["grad"]
    assert (hvp.n_inputs, hvp.n_outputs) == (2 * n, n)
    np.testing.assert_allclose(ns["hv"], chain_hessian(ns["x0"]) @ ns["v"], rtol=1e-14)
    rng = np.random.default_rng(3)
    for x in hessian_points(n):
        v = rng.normal(size=n)
        h = chain_hessian(x)
        got = np.array(hvp.eval(x, v))
        assert np.all(np.abs(got - h @ v) <= 1e-13 * (np.abs(h) @ np.abs(v)))
        # Central differences of the gradient program along v.
        step = 1e-5
        fd = (np.array(grad.eval(x + step * v)) - np.array(grad.eval(x - step * v))) / (2 * step)
        np.testing.assert_allclose(got, fd, rtol=1e-6, atol=1e-6 * np.abs(h).max())


def test_sparse_hessian_recipe(hessian_recipes):
    ns = hessian_recipes[0]
    n, hess = ns["n"], ns["hess"]
    rows, cols = hess.pattern
    assert hess.n_outputs == len(rows) == 13
    # Row by row, ascending columns: the tridiagonal band.
    assert list(zip(rows, cols)) == [(i, j) for i in range(n) for j in range(n) if abs(i - j) <= 1]
    np.testing.assert_allclose(ns["H"], chain_hessian(ns["x0"]), rtol=1e-14)
    for x in hessian_points(n):
        h = np.zeros((n, n))
        h[rows, cols] = hess.eval(x)
        np.testing.assert_allclose(h, chain_hessian(x), rtol=1e-13, atol=1e-13 * np.abs(h).max())


def test_dense_hessian_through_jacobian(hessian_recipes):
    ns = hessian_recipes[0]
    n, grad = ns["n"], ns["grad"]
    outer = _kelto.Scope()
    xs = [outer.input() for _ in range(n)]
    dense = outer.jacobian(grad.compose(*xs))
    for x in hessian_points(n, 4):
        h = np.array(dense.eval(x)).reshape(n, n)
        np.testing.assert_allclose(h, chain_hessian(x), rtol=1e-13, atol=1e-13 * np.abs(h).max())


def test_a_program_counts_and_shows_its_top_level_tape_only(hessian_recipes):
    text = flat(section("programs", "A Program"))
    assert "The sparse Hessian of a composed gradient" in text and "reports `n_ops` 1." in text
    ns = hessian_recipes[0]
    hess, grad = ns["hess"], ns["grad"]
    assert hess.n_ops == 1 and grad.n_ops > 1
    assert hess.dump().splitlines()[0].strip() == "0: s0 <- Call(b0, [i0, i1, i2, i3, i4]) -> 13"
    assert "Call(b0, [...]) -> 13" in text


def surface_hessian_by_differences(grad, x, step=1e-6):
    """The Hessian of the minimal surface of the second-derivatives page, column by column, by central
    differences of its gradient."""
    n = len(x)
    return np.column_stack([(np.array(grad.eval(x + step * e)) - np.array(grad.eval(x - step * e))) / (2 * step)
                            for e in np.eye(n)])


@pytest.fixture(scope="module")
def newton_cg_runs(hessian_recipes):
    """The Newton-CG runs of the second-derivatives page, and one with the Hessian-vector product of
    the first recipe built for the surface."""
    from scipy.optimize import minimize

    ns = hessian_recipes[1]
    n, grad = ns["n"], ns["grad"]
    outer = _kelto.Scope()
    xs = [outer.input() for _ in range(n)]
    vs = [outer.input() for _ in range(n)]
    g = grad.compose(*xs)
    hvp = outer.gradient(_kelto.reduce("sum", [gi * vi for gi, vi in zip(g, vs)]), list(range(n)))
    hvp.compile_native()
    products = minimize(ns["fun"], np.zeros(n), jac=ns["jac"], hessp=hvp.eval, method="Newton-CG")
    return ns["res"], ns["fd"], products, hvp


def test_the_newton_cg_recipe(hessian_recipes, newton_cg_runs):
    ns = hessian_recipes[1]
    m, n, rows, cols, hessian = ns["m"], ns["n"], ns["rows"], ns["cols"], ns["hessian"]
    res, fd, products, hvp = newton_cg_runs
    # Seven entries a row, less those the square cuts off: a height meets its
    # four neighbours and the two across the diagonals (i + 1, j - 1) and
    # (i - 1, j + 1), which each of the 4 m edge heights lacks one of, and
    # 2 m - 1 heights each of the diagonal ones.
    assert len(rows) == n * 7 - 4 * m - 2 * (2 * m - 1) == 10882
    stencil = {(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1), (1, -1), (-1, 1)}
    assert all((c // m - r // m, c % m - r % m) in stencil for r, c in zip(rows, cols))
    pattern = np.zeros((n, n), dtype=bool)
    pattern[rows, cols] = True
    # Against central differences of the gradient, at the start and at a random
    # point; outside the pattern no component of the gradient moves at all.
    for x in (np.zeros(n), np.random.default_rng(13).uniform(-0.3, 0.3, n)):
        H = hessian(x).toarray()
        by_differences = surface_hessian_by_differences(ns["grad"], x)
        np.testing.assert_allclose(H, by_differences, atol=1e-6 * np.abs(H).max())
        assert not by_differences[~pattern].any()
        v = np.random.default_rng(14).normal(size=n)
        hv = np.array(hvp.eval(x, v))
        assert np.all(np.abs(hv - H @ v) <= 1e-13 * (np.abs(H) @ np.abs(v)))
    # Three ways to the same minimum, where the gradient vanishes.
    for run in (res, fd, products):
        assert run.success and np.abs(ns["jac"](run.x)).max() < 1e-6
    assert np.abs(res.x - fd.x).max() < 1e-7
    assert np.abs(res.x - products.x).max() < 1e-9  # the same Hessian, by entries or by products


def test_the_newton_cg_figures(newton_cg_runs):
    """The counts the second-derivatives page gives, under the scipy version
    it names (see test_the_robertson_figures)."""
    import scipy

    res, fd, products, _ = newton_cg_runs
    text = flat(section("second-derivatives", "Newton-CG"))
    figures = re.search(r"\(scipy (\S+)\), all three take (\d+) steps and end within 1e-7 of each other: .*?"
                        r"\((\d+) Hessians\), .*? \((\d+) gradients\) .*? \((\d+) products\)", text)
    assert figures is not None
    version, steps, hessians, gradients, hvps = figures.groups()
    print(f"scipy {scipy.__version__}: {res.nit}, {fd.nit}, {products.nit} steps; {res.nhev} Hessians, "
          f"{fd.njev} gradients, {products.nhev} products")
    if scipy.__version__ != version:
        pytest.skip(f"the page's counts were taken with scipy {version}; this is scipy {scipy.__version__}")
    assert res.nit == fd.nit == products.nit == int(steps)
    assert (res.nhev, fd.njev, products.nhev) == (int(hessians), int(gradients), int(hvps))


def test_second_derivatives_of_lgamma_and_digamma():
    s = _kelto.Scope()
    z = s.input()
    outer = _kelto.Scope()
    w = outer.input()
    # lgamma'' is trigamma: 2 gives pi^2 / 6 - 1.
    second = outer.gradient(s.gradient(z.lgamma()).compose(w)[0])
    assert second.eval(2.0)[0] == pytest.approx(math.pi ** 2 / 6 - 1.0, rel=1e-9)
    with pytest.raises(BaseException) as info:
        outer.gradient(s.gradient(z.digamma()).compose(w)[0])
    assert is_panic(info.type)
    assert "trigamma" in str(info.value)


def counting(traced_class):
    class Counting(traced_class):
        def __init__(self, f):
            super().__init__(f)
            self.shapes = []

        def _trace(self, shapes):
            self.shapes.append(shapes)
            return super()._trace(shapes)

    return Counting


def test_dispatch_recipe(dispatch_recipe):
    ns = dispatch_recipe
    np.testing.assert_array_equal(ns["y"], np.zeros(3))
    layer = counting(ns["Traced"])(lambda x, w: np.tanh(x @ w))
    rng = np.random.default_rng(5)
    for m in (3, 3, 4, 3):
        x, w = rng.normal(size=(m, 2)), rng.normal(size=2).tolist()
        got = layer(x, w)
        assert isinstance(got, np.ndarray) and got.shape == (m,)
        np.testing.assert_allclose(got, np.tanh(x @ np.array(w)), rtol=1e-14, atol=1e-16)
    assert layer.shapes == [((3, 2), (2,)), ((4, 2), (2,))]
    assert layer.program(np.ones((3, 2)), [0.0, 0.0]) is layer.program(np.zeros((3, 2)), [1.0, 2.0])


@pytest.mark.parametrize(
    "f, args",
    [
        (lambda x, w: np.log1p(np.exp(x @ w)).sum(), (np.arange(6.0).reshape(3, 2) / 5, [0.5, -1.0])),
        (lambda a, b: np.hypot(a, b) + np.arctan2(a, b), (3.0, 4.0)),
        (lambda a, m: m * a, (2.0, np.arange(6.0).reshape(2, 3))),
        (lambda v: np.sqrt(v) * np.log(v), ([1.0, 4.0, 9.0],)),
    ],
    ids=["scalar-result", "scalars", "scalar-times-matrix", "vector"],
)
def test_dispatch_recipe_results_match_numpy(dispatch_recipe, f, args):
    got = counting(dispatch_recipe["Traced"])(f)(*args)
    want = f(*[np.asarray(a, dtype=np.float64) if isinstance(a, list) else a for a in args])
    if np.ndim(want) == 0:
        assert type(got) is float
    else:
        assert got.shape == np.shape(want)
    np.testing.assert_allclose(got, want, rtol=1e-14)


def test_dispatch_recipe_inside_another_trace(dispatch_recipe):
    layer = counting(dispatch_recipe["Traced"])(lambda x, w: np.tanh(x @ w))
    s = _kelto.Scope()
    a = s.input()
    out = layer(np.array([[a, 1.0], [2.0, a]], dtype=object), [0.5, a])
    assert layer.shapes == []  # traced into this scope, not into a program of its own
    program = s.compile(list(out))
    for v in (-1.5, 0.0, 0.75):
        want = np.tanh(np.array([[v, 1.0], [2.0, v]]) @ np.array([0.5, v]))
        np.testing.assert_allclose(program.eval(v), want, rtol=1e-14, atol=1e-16)


@pytest.mark.parametrize("name", ["tanh", "log", "arctan2", "rint", "sqrt", "fabs", "power"])
def test_numpy_functions_on_tracers_call_the_method_of_that_name(name):
    s = _kelto.Scope()
    t, u = s.input(), s.input()
    ufunc = getattr(np, name)
    args = [np.array([t], dtype=object), np.array([u], dtype=object)][: ufunc.nin]
    (got,) = ufunc(*args)
    want = getattr(t, name)(*[u][: ufunc.nin - 1])
    assert got.expr() == want.expr()


@pytest.mark.parametrize("name", ["maximum", "minimum", "sign", "fmax", "fmin", "less", "equal"])
def test_numpy_functions_that_compare_refuse_tracers(name):
    s = _kelto.Scope()
    t = np.array([s.input()], dtype=object)
    ufunc = getattr(np, name)
    with pytest.raises(TypeError, match="no truth value"):
        ufunc(*[t] * ufunc.nin)


def answer_programs():
    """Programs to answer `_trace` with, for arguments of the shapes ((3,),):
    one that fits, one of no outputs and one of 2 inputs."""
    fits, empty, narrow = _kelto.Scope(), _kelto.Scope(), _kelto.Scope()
    x = [fits.input() for _ in range(3)]
    for _ in range(3):
        empty.input()
    a, b = narrow.input(), narrow.input()
    return {"fits": fits.compile(x), "empty": empty.compile([]), "narrow": narrow.compile([a, b, a * b])}


# _trace's answers that fail, by the exception and message each raises, and
# whether the programs page quotes that message.
DISPATCH_REFUSALS = [
    (lambda p: [p["fits"], (3,)], TypeError, "expected a tuple (Program, shape), got 'list'", True),
    (lambda p: p["fits"], TypeError, "expected a tuple (Program, shape), got 'Program'", False),
    (lambda p: (1.0, (3,)), TypeError, "expected Program, got 'float'", True),
    (lambda p: (p["fits"], [3]), TypeError, "expected None or a tuple, got 'list'", True),
    (lambda p: (p["fits"], "3"), TypeError, "expected None or a tuple, got 'str'", False),
    (lambda p: (p["fits"], 3), TypeError, "expected None or a tuple, got 'int'", False),
    (lambda p: (p["fits"], (3,), None), ValueError, "expected a tuple of length 2, got one of length 3", True),
    (lambda p: (p["fits"],), ValueError, "expected a tuple of length 2, got one of length 1", False),
    (lambda p: (p["fits"], (2, 2)), ValueError, "_trace answered the shape (2, 2) for a program of 3 outputs: ",
     True),
    (lambda p: (p["fits"], (True,)), ValueError, "_trace answered the shape (True,) for a program of 3 outputs: ",
     False),
    (lambda p: (p["fits"], (3.0,)), ValueError, "_trace answered the shape (3.0,) for a program of 3 outputs: ",
     False),
    (lambda p: (p["fits"], (-3,)), ValueError, "_trace answered the shape (-3,) for a program of 3 outputs: ",
     False),
    (lambda p: (p["empty"], None), ValueError,
     "_trace answered a scalar result (shape None) for a program of 0 outputs: ", False),
    (lambda p: (p["narrow"], (3,)), ValueError,
     "_trace answered a program of 2 inputs for the shapes ((3,),), which hold 3 values: ", True),
]


@pytest.mark.parametrize("answer, error, message, quoted", DISPATCH_REFUSALS,
                         ids=[f"{e.__name__}-{i}" for i, (_, e, _, _) in enumerate(DISPATCH_REFUSALS)])
def test_what_trace_may_not_answer(answer, error, message, quoted):
    """An answer of the wrong type raises TypeError, one of the right types
    that does not fit ValueError, and either way nothing is cached: the next
    call traces again."""
    text = flat(section("programs", "Dispatch"))
    if quoted:
        assert message.rstrip(": ") in text
    assert {TypeError: "An answer of the wrong type raises TypeError",
            ValueError: "that does not fit raises ValueError"}[error] in text
    programs = answer_programs()

    class Answering(_kelto.Dispatch):
        def __init__(self):
            self.traces = 0

        def _trace(self, shapes):
            self.traces += 1
            return answer(programs)

        def _traced(self, args):
            return False

        def _compose(self, *args):
            raise AssertionError("not inside a trace")

    f = Answering()
    for calls in (1, 2):
        with pytest.raises(error, match=f"^{re.escape(message)}"):
            f([1.0, 2.0, 3.0])
        assert f.traces == calls


# --- With scipy ------------------------------------------------------------------

ROBERTSON_AT_40 = [0.7158271, 9.185535e-6, 0.2841637]  # the values published for t = 40, 7 digits


@pytest.fixture(scope="module")
def scipy_recipes():
    return run_section("scipy", None, 6)


def robertson(rhs, jac=None):
    """The recipe's solve_ivp, with its Jacobian (scipy's finite differences
    when None), and the calls of the right-hand side counted."""
    from scipy.integrate import solve_ivp

    calls = 0

    def fun(t, y):
        nonlocal calls
        calls += 1
        return rhs.eval(y)

    sol = solve_ivp(fun, (0.0, 40.0), [1.0, 0.0, 0.0], method="BDF", rtol=1e-8, atol=1e-12, jac=jac)
    return sol, calls


@pytest.fixture(scope="module")
def robertson_runs(scipy_recipes):
    """(solution, calls) with the exact Jacobian, then with finite differences."""
    rhs, jac = scipy_recipes[0]["rhs"], scipy_recipes[0]["jac"]
    exact = robertson(rhs, lambda t, y: jac.eval(y, out=np.empty((3, 3))))
    return exact, robertson(rhs)


def test_the_robertson_recipe(scipy_recipes, robertson_runs):
    ns = scipy_recipes[0]
    sol = ns["sol"]
    assert sol.status == 0
    np.testing.assert_allclose(ns["y40"], ROBERTSON_AT_40, rtol=3e-7)
    (exact, exact_calls), (own, own_calls) = robertson_runs
    np.testing.assert_array_equal(exact.y, sol.y)  # the recipe's run, counted
    # With the exact Jacobian every call is in nfev; scipy's finite differences
    # take the same steps to the same numbers, with calls that nfev leaves out.
    assert exact_calls == exact.nfev
    assert (own.nfev, own.njev, len(own.t)) == (exact.nfev, exact.njev, len(exact.t))
    assert own_calls > own.nfev
    np.testing.assert_allclose(ns["y40"], own.y[:, -1], rtol=1e-12)
    # The Jacobian against the one written out by hand.
    for y1, y2, y3 in np.random.default_rng(8).uniform(0.0, 1.0, (5, 3)):
        by_hand = [[-0.04, 1e4 * y3, 1e4 * y2],
                   [0.04, -1e4 * y3 - 6e7 * y2, -1e4 * y2],
                   [0.0, 6e7 * y2, 0.0]]
        np.testing.assert_allclose(ns["jac"].eval(y1, y2, y3), np.ravel(by_hand), rtol=1e-14)


def test_the_robertson_figures(robertson_runs):
    """The counts the scipy page gives. They are scipy's choices of steps: the same
    at every run of one scipy version (the right-hand side and the Jacobian
    give the same bits every time), but free to change with another, and the
    test requirements take any. So they are checked under the version the
    page names and skipped under another, where the relations between them
    are still checked by test_the_robertson_recipe."""
    import scipy

    text = flat(section("scipy"))
    figures = re.search(r"With scipy (\S+) it takes (\d+) Jacobians and (\d+) calls of the right-hand side, .*?"
                        r"same steps but (\d+) calls, (\d+) of them for its (\d+) Jacobians; those scipy leaves out "
                        r"of `nfev`, which is (\d+) in both runs", text)
    assert figures is not None
    version, jacobians, calls, own_calls, differences, own_jacobians, nfev = figures.groups()
    (exact, exact_count), (own, own_count) = robertson_runs
    print(f"scipy {scipy.__version__}: {exact_count} calls with the exact Jacobian, {own_count} with finite "
          f"differences; nfev {exact.nfev} and {own.nfev}; {exact.njev} and {own.njev} Jacobians")
    if scipy.__version__ != version:
        pytest.skip(f"the page's counts were taken with scipy {version}; this is scipy {scipy.__version__}")
    assert (exact.njev, own.njev) == (int(jacobians), int(own_jacobians))
    assert (exact_count, own_count, own_count - own.nfev) == (int(calls), int(own_calls), int(differences))
    assert exact.nfev == own.nfev == int(nfev)


def test_the_sparse_recipe(scipy_recipes):
    from scipy.integrate import solve_ivp
    from scipy.sparse import csr_matrix

    ns = scipy_recipes[1]
    N, rows, cols, rhs, jac, sol = ns["N"], ns["rows"], ns["cols"], ns["rhs"], ns["jac"], ns["sol"]
    assert sol.status == 0 and len(rows) == 8 * N - 4
    # The sparse Jacobian against central differences of the right-hand side.
    y = ns["y0"] + np.random.default_rng(9).uniform(-0.1, 0.1, 2 * N)
    J = csr_matrix((jac.eval(y), (rows, cols)), shape=(2 * N, 2 * N)).toarray()
    step = 1e-6
    columns = [(np.array(rhs.eval(y + step * e)) - np.array(rhs.eval(y - step * e))) / (2 * step)
               for e in np.eye(2 * N)]
    np.testing.assert_allclose(J, np.column_stack(columns), atol=1e-6 * np.abs(J).max())
    assert np.array_equal(J != 0, np.column_stack(columns) != 0)
    # scipy's own finite differences over the same pattern end at the same state.
    sparsity = csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(2 * N, 2 * N))
    own = solve_ivp(lambda t, y: rhs.eval(y, out=np.empty(2 * N)), (0.0, 10.0), ns["y0"], method="BDF",
                    rtol=1e-6, atol=1e-6, jac_sparsity=sparsity)
    np.testing.assert_allclose(sol.y[:, -1], own.y[:, -1], rtol=1e-9)


def test_the_optimisation_recipe(scipy_recipes):
    from scipy.optimize import minimize, rosen, rosen_der

    ns = scipy_recipes[2]
    n, res, lsq = ns["n"], ns["res"], ns["lsq"]
    assert np.abs(res.x - 1.0).max() < 1e-10 and np.abs(lsq.x - 1.0).max() < 1e-10
    for x in np.random.default_rng(10).uniform(-2.0, 2.0, (5, n)):
        assert ns["fun"](x) == pytest.approx(rosen(x), rel=1e-14)
        np.testing.assert_allclose(ns["grad"].eval(x), rosen_der(x), rtol=1e-13, atol=1e-12)
        np.testing.assert_allclose(np.sum(np.array(ns["residuals"].eval(x)) ** 2), rosen(x), rtol=1e-13)
    # fun_jac: a new array at every call, the residuals' Jacobian written out by hand.
    for x in np.random.default_rng(12).uniform(-2.0, 2.0, (3, n)):
        by_hand = np.zeros((2 * (n - 1), n))
        for i in range(n - 1):
            by_hand[i, i], by_hand[i, i + 1], by_hand[n - 1 + i, i] = -20.0 * x[i], 10.0, -1.0
        np.testing.assert_allclose(ns["fun_jac"](x), by_hand, rtol=1e-15)
        assert ns["fun_jac"](x) is not ns["fun_jac"](x)
    # With its own finite-difference gradient scipy stops short of the minimum.
    own = minimize(ns["fun"], ns["x0"], method="BFGS", options={"gtol": 1e-10})
    assert np.abs(own.x - 1.0).max() > 1e-6


def robertson_by_numpy(t, y):
    """Robertson's right-hand side in numpy, at the states of y's columns."""
    y1, y2, y3 = y
    return np.array([-0.04 * y1 + 1e4 * y2 * y3, 0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 ** 2, 3e7 * y2 ** 2])


def vectorized_robertson(fun):
    """solve_ivp of the vectorized recipe with `fun`, and the arrays it was
    called with, each with what it returned."""
    from scipy.integrate import solve_ivp

    calls = []

    def counted(t, y):
        calls.append((y.copy(), fun(t, y)))
        return calls[-1][1]

    sol = solve_ivp(counted, (0.0, 40.0), [1.0, 0.0, 0.0], method="BDF", vectorized=True, rtol=1e-8, atol=1e-12)
    return sol, calls


@pytest.fixture(scope="module")
def vectorized_robertson_runs(scipy_recipes):
    """The recipe's run, then the same with numpy's right-hand side."""
    return vectorized_robertson(scipy_recipes[3]["fun"]), vectorized_robertson(robertson_by_numpy)


def test_the_vectorized_robertson_recipe(scipy_recipes, robertson_runs, vectorized_robertson_runs):
    sol = scipy_recipes[3]["sol"]
    assert sol.status == 0
    np.testing.assert_allclose(sol.y[:, -1], ROBERTSON_AT_40, rtol=3e-7)
    (counted, calls), (by_numpy, numpy_calls) = vectorized_robertson_runs
    _, (own, _) = robertson_runs  # scipy's finite differences, a state a call
    for run in (counted, by_numpy, own):
        np.testing.assert_array_equal(run.t, sol.t)
        np.testing.assert_array_equal(run.y, sol.y)
    # Every call, states in columns, one of them per Jacobian of three.
    assert [y.shape for y, _ in calls] == [y.shape for y, _ in numpy_calls]
    assert {y.shape for y, _ in calls} == {(3, 1), (3, 3)}
    assert sum(y.shape == (3, 3) for y, _ in calls) == sol.njev
    for y, values in calls:
        assert values.shape == y.shape
        np.testing.assert_array_equal(values, robertson_by_numpy(0.0, y))


def test_the_vectorized_robertson_figures(robertson_runs, vectorized_robertson_runs):
    """The counts the scipy page gives, under the scipy version it names (see
    test_the_robertson_figures)."""
    import scipy

    text = flat(section("scipy"))
    figures = re.search(r"With scipy (\S+) it takes the same steps .*? in (\d+) calls instead of (\d+): (\d+) beyond "
                        r"the (\d+) of `nfev` instead of (\d+), (\d+) of them of \(3, 3\) arrays", text)
    assert figures is not None
    version, calls, own_calls, beyond, nfev, own_beyond, square = figures.groups()
    (sol, vectorized_calls), _ = vectorized_robertson_runs
    _, (own, own_count) = robertson_runs
    count = len(vectorized_calls)
    print(f"scipy {scipy.__version__}: {count} calls vectorized, {own_count} a state a call; nfev {sol.nfev}")
    if scipy.__version__ != version:
        pytest.skip(f"the page's counts were taken with scipy {version}; this is scipy {scipy.__version__}")
    assert (count, own_count, sol.nfev) == (int(calls), int(own_calls), int(nfev))
    assert (count - sol.nfev, own_count - own.nfev) == (int(beyond), int(own_beyond))
    assert sum(y.shape == (3, 3) for y, _ in vectorized_calls) == sol.njev == int(square)


@pytest.mark.parametrize("forgotten", ["inputs", "out"])
def test_a_vectorized_callback_without_the_transpose_fails_at_once(scipy_recipes, forgotten):
    """solve_ivp's first call hands a (3, 1) array: a forgotten `.T` raises."""
    rhs = scipy_recipes[3]["rhs"]

    def fun(t, y):
        out = np.empty((3, y.shape[1]))
        if forgotten == "inputs":
            rhs.eval_many(y, out=out.T)
        else:
            rhs.eval_many(y.T, out=out)
        return out

    message = {"inputs": r"takes one point per row, an array of shape \(M, 3\); got shape \(3, 1\)",
               "out": r"writes one point per row, an out of shape \(M, 3\); got shape \(3, 1\)"}[forgotten]
    with pytest.raises(ValueError, match=message):
        vectorized_robertson(fun)


RASTRIGIN_BOUNDS = [(-5.12, 5.12)] * 5  # the recipe's Bounds, as pairs


def test_the_evolution_recipe(scipy_recipes):
    from scipy.optimize import differential_evolution

    ns = scipy_recipes[4]
    res = ns["res"]
    np.testing.assert_array_equal(np.transpose([ns["bounds"].lb, ns["bounds"].ub]), RASTRIGIN_BOUNDS)
    assert res.success and res.fun == pytest.approx(0.0, abs=1e-12) and np.abs(res.x).max() < 1e-8
    # The same run on numpy's evaluation of the same arrays.
    plain = differential_evolution(ns["rastrigin"], RASTRIGIN_BOUNDS, vectorized=True, updating="deferred", rng=0)
    assert (res.nit, res.nfev) == (plain.nit, plain.nfev)
    np.testing.assert_allclose(res.x, plain.x, rtol=0, atol=1e-15)
    # And a point at a time, through `eval`.
    one = differential_evolution(lambda x: ns["program"].eval(x)[0], RASTRIGIN_BOUNDS, updating="deferred", rng=0)
    assert one.nit == res.nit
    np.testing.assert_allclose(one.x, res.x, rtol=0, atol=1e-15)
    with pytest.warns(UserWarning, match="overridden updating='immediate' to updating='deferred'"):
        differential_evolution(ns["energies"], RASTRIGIN_BOUNDS, vectorized=True, rng=0, maxiter=1, polish=False)


def test_the_evolution_figures(scipy_recipes):
    """The counts the scipy page gives, under the scipy version it names (see
    test_the_robertson_figures)."""
    import scipy
    from scipy.optimize import differential_evolution

    text = flat(section("scipy"))
    figures = re.search(r"With scipy (\S+) it finds the global minimum, 0 at the origin, to (\S+) in (\d+) generations "
                        r"and (\d+) calls of `energies`, .*? takes ([\d,]+) calls to the same end with "
                        r'`updating="deferred"` too, and ([\d,]+) calls in (\d+) generations with scipy\'s default, '
                        r'`updating="immediate"`', text)
    assert figures is not None
    version, within, generations, calls, deferred_calls, immediate_calls, immediate_generations = figures.groups()
    ns = scipy_recipes[4]
    res = ns["res"]

    def one_point_at_a_time(updating):
        counted = 0

        def one_point(x):
            nonlocal counted
            counted += 1
            return ns["program"].eval(x)[0]

        run = differential_evolution(one_point, RASTRIGIN_BOUNDS, updating=updating, rng=0)
        assert run.success and np.abs(run.x).max() < 1e-8  # the same end
        return counted, run.nit

    (deferred, _), (immediate, immediate_nit) = one_point_at_a_time("deferred"), one_point_at_a_time("immediate")
    print(f"scipy {scipy.__version__}: {res.nit} generations, {res.nfev} calls, {deferred} a point at a time, "
          f"{immediate} in {immediate_nit} generations updating immediately; "
          f"{np.abs(res.x).max():.2g} from the origin")
    if scipy.__version__ != version:
        pytest.skip(f"the page's counts were taken with scipy {version}; this is scipy {scipy.__version__}")
    assert (res.nit, res.nfev, deferred) == (int(generations), int(calls), int(deferred_calls.replace(",", "")))
    assert (immediate, immediate_nit) == (int(immediate_calls.replace(",", "")), int(immediate_generations))
    assert float(f"{np.abs(res.x).max():.1g}") == float(within)


@pytest.mark.parametrize("layout", ["C order", "transposed population"])
@pytest.mark.parametrize("n_points", [1, 2, 5, 75])
def test_energies_take_points_in_columns(scipy_recipes, layout, n_points):
    ns = scipy_recipes[4]
    population = np.random.default_rng(n_points).uniform(-5.12, 5.12, (n_points, 5))
    x = population.T if layout == "transposed population" else np.ascontiguousarray(population.T)
    np.testing.assert_allclose(ns["energies"](x), ns["rastrigin"](x), rtol=1e-13, atol=1e-12)


def test_a_forgotten_transpose_misleads_differential_evolution_silently(scipy_recipes):
    """With popsize=1 over 5 coordinates the population is 5 points, so
    scipy hands (5, 5) arrays: without `.T` each point gets another's value
    and nothing says so. At scipy's usual 75 points it raises."""
    from scipy.optimize import differential_evolution

    ns = scipy_recipes[4]
    program, rastrigin = ns["program"], ns["rastrigin"]

    def forgot(x):
        return program.eval_many(x, out=np.empty(x.shape[1]))

    square = np.random.default_rng(16).uniform(-5.12, 5.12, (5, 5))
    np.testing.assert_allclose(forgot(square), rastrigin(square.T), rtol=1e-13)  # the rows' values
    assert not np.allclose(forgot(square), rastrigin(square))
    options = dict(vectorized=True, updating="deferred", popsize=1, polish=False, rng=0)
    wrong = differential_evolution(forgot, RASTRIGIN_BOUNDS, **options)
    right = differential_evolution(ns["energies"], RASTRIGIN_BOUNDS, **options)
    assert right.fun == pytest.approx(rastrigin(right.x), rel=1e-13)
    assert wrong.fun != pytest.approx(rastrigin(wrong.x), rel=1e-3)
    with pytest.raises(RuntimeError, match="map-like callable"):
        differential_evolution(forgot, RASTRIGIN_BOUNDS, vectorized=True, updating="deferred", rng=0)


def gaussian_by_numpy(x):
    """exp(-|x|^2) at the points in the columns of x."""
    return np.exp(-np.sum(np.asarray(x) ** 2, axis=0))


@pytest.fixture(scope="module")
def qmc_runs(scipy_recipes):
    """The recipe's qmc_quad again with the arrays scipy hands over recorded,
    each with the integrand's values, and the same with numpy's integrand."""
    from scipy.integrate import qmc_quad
    from scipy.stats import qmc

    ns = scipy_recipes[5]
    d, integrand = ns["d"], ns["integrand"]
    calls = []

    def recorded(x):
        calls.append((x.copy(), integrand(x)))
        return calls[-1][1]

    def run(f):
        return qmc_quad(f, np.zeros(d), np.ones(d), qrng=qmc.Halton(d, rng=0))

    return run(recorded), calls, run(gaussian_by_numpy)


def test_the_qmc_quad_recipe(scipy_recipes, qmc_runs):
    from scipy.integrate import qmc_quad

    ns = scipy_recipes[5]
    d, res, program = ns["d"], ns["res"], ns["program"]
    one_dimension = mpmath.quad(lambda t: mpmath.exp(-t * t), [0, 1])
    assert ns["exact"] == pytest.approx(float(one_dimension ** d), rel=1e-15)
    assert abs(res.integral - ns["exact"]) < 3 * res.standard_error
    # One point as a vector, the two corners, then the estimates' points; the
    # values are numpy's at every call, and so is the integral.
    run, calls, by_numpy = qmc_runs
    assert [x.shape for x, _ in calls][:2] == [(d,), (d, 2)]
    assert {x.shape for x, _ in calls[2:]} == {(d, 1024)}
    for x, values in calls:
        np.testing.assert_allclose(values, gaussian_by_numpy(x), rtol=1e-15)
    assert (run.integral, run.standard_error) == (res.integral, res.standard_error)
    np.testing.assert_allclose([res.integral, res.standard_error], [by_numpy.integral, by_numpy.standard_error],
                               rtol=1e-13)
    # Written for two dimensions only, the integrand fails at the first call,
    # and scipy words the IndexError as the scipy page quotes it.
    quoted = "`func` must evaluate the integrand at points within the integration range"
    assert quoted in flat(section("scipy"))

    def unshaped(x):
        return program.eval_many(x.T, out=np.empty(x.shape[1]))

    with pytest.raises(ValueError, match=f"^{re.escape(quoted)}") as caught:
        qmc_quad(unshaped, np.zeros(d), np.ones(d))
    assert isinstance(caught.value.__cause__, IndexError)


def test_the_qmc_quad_figures(scipy_recipes, qmc_runs):
    """The figures the scipy page gives, under the scipy version it names (see
    test_the_robertson_figures)."""
    import scipy

    text = flat(section("scipy"))
    figures = re.search(r"With scipy (\S+) it calls `integrand` (\d+) times, the two probes, then (\d+) estimates of "
                        r"([\d,]+) points each, and gives (\S+), (\S+) above the exact (\S+), with a standard error of "
                        r"(\S+):", text)
    assert figures is not None
    version, n_calls, estimates, points, integral, above, exact, error = figures.groups()
    ns = scipy_recipes[5]
    res = ns["res"]
    _, calls, _ = qmc_runs
    assert float(f"{ns['exact']:.7f}") == float(exact)
    print(f"scipy {scipy.__version__}: {len(calls)} calls, {res.integral:.7f} +- {res.standard_error:.2g}, "
          f"{res.integral - ns['exact']:.2g} from the exact value")
    if scipy.__version__ != version:
        pytest.skip(f"the page's figures were taken with scipy {version}; this is scipy {scipy.__version__}")
    assert (len(calls), len(calls) - 2) == (int(n_calls), int(estimates))
    assert {x.shape[1] for x, _ in calls[2:]} == {int(points.replace(",", ""))}
    assert float(f"{res.integral:.7f}") == float(integral)
    assert float(f"{res.integral - ns['exact']:.2g}") == float(above)
    assert float(f"{res.standard_error:.2g}") == float(error)


def test_two_inputs_in_a_square_array_are_read_by_rows():
    s = _kelto.Scope()
    x, y = s.input(), s.input()
    program = s.compile([10.0 * x + y])
    assert program.eval_many([[1, 2], [3, 4]]) == [12.0, 34.0]  # the scipy page's example: (1, 2) and (3, 4)
    assert "`eval_many([[1, 2], [3, 4]])` of a two-input program evaluates the points (1, 2) and (3, 4)" in \
        flat(section("scipy"))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("n, k", [(2, 2), (3, 3), (5, 5), (2, 7), (3, 1), (5, 1), (4, 1000)])
def test_points_in_columns_go_through_the_transpose(backend, n, k):
    """An (n, k) array of k points in columns and an (n_outputs, k) out, read
    and written through their transposed views; without the views, a square
    array gives the values of its rows and any other shape raises."""
    s = _kelto.Scope()
    x = [s.input() for _ in range(n)]
    program = s.compile([_kelto.reduce("sum", [(i + 1.0) * xi for i, xi in enumerate(x)]), (x[0] - x[-1]).exp()])
    if backend == "native":
        program.compile_native()
    columns = np.random.default_rng(n * k).normal(size=(n, k))

    def by_numpy(points):  # (n, M), a point per column, to (2, M)
        return np.array([np.arange(1.0, n + 1.0) @ points, np.exp(points[0] - points[-1])])

    out = np.full((2, k), np.nan)
    view = out.T
    assert program.eval_many(columns.T, out=view) is view
    np.testing.assert_allclose(out, by_numpy(columns), rtol=1e-14, atol=1e-14)  # a sum's cancellation
    np.testing.assert_allclose(np.reshape(program.eval_many(columns.T), (k, 2)).T, out, rtol=0)
    if n == k:
        rows = np.reshape(program.eval_many(columns), (k, 2)).T
        np.testing.assert_allclose(rows, by_numpy(columns.T), rtol=1e-14, atol=1e-14)
        assert not np.allclose(rows, out)
    else:
        with pytest.raises(ValueError, match="one point per row"):
            program.eval_many(columns)
        with pytest.raises(ValueError, match="one point per row"):
            program.eval_many(columns.T, out=np.empty((2, k)))


STUB_ARGUMENTS = """\
import numpy as np
import _kelto

s = _kelto.Scope()
x, y = s.input(), s.input()
a, b = x, y
outs: list[_kelto.Tracer | float] = [x * y, 1.0]
s.compile(outs)
s.compile([x, 2])
s.compile([a + b, 0.5])
s.jacobian([x * y], wrt=np.arange(2))
s.sparse_jacobian([x * y], wrt=np.arange(2))
s.gradient(x * y, wrt=np.arange(2))
"""


def test_the_code_of_every_page_passes_mypy(tmp_path):
    """Every code block of the README and of docs/, checked by mypy against
    the installed stubs of this module and of scipy, and the calls the
    tracing page says the stub takes."""
    files = []
    for path in pages():
        if path == page_path("dask"):
            module, script = code_blocks(path.read_text())
            (tmp_path / "kelto_points.py").write_text(module)
            (tmp_path / "dask_script.py").write_text(script)
            files += ["kelto_points.py", "dask_script.py"]
            continue
        for block in python_blocks(path.read_text()):
            files.append(f"{path.stem}{len(files)}.py")
            (tmp_path / files[-1]).write_text(block)
    assert len(files) == 23
    # What the tracing page says the stub takes: outputs as mypy types the
    # lists, and `wrt` as a numpy integer vector.
    (tmp_path / "arguments.py").write_text(STUB_ARGUMENTS)
    files.append("arguments.py")
    run = mypy(tmp_path, files)
    assert run.returncode == 0, run.stdout + run.stderr


# --- Beyond one machine ------------------------------------------------------------


def test_the_dask_recipe(tmp_path, monkeypatch, capfd):
    """The dask page's module and script as written: 20 million points on a
    local cluster of 4 worker processes, each of which builds the program
    once."""
    module, script = code_blocks(section("dask"))
    assert "\nimport kelto_points\n" in script
    (tmp_path / "kelto_points.py").write_text(module)
    monkeypatch.syspath_prepend(str(tmp_path))  # the workers start with this path
    monkeypatch.delitem(sys.modules, "kelto_points", raising=False)
    ns = {"__name__": "__main__"}
    exec(compile(script, str(page_path("dask")), "exec"), ns)
    assert len(ns["builds"]) == 4
    assert set(ns["builds"].values()) <= {0, 1} and sum(ns["builds"].values()) >= 2
    points = ns["points"].compute(scheduler="threads")
    assert points.shape == (20_000_000, 2)
    x, y = points[:, 0], points[:, 1]
    np.testing.assert_allclose(ns["values"], np.sin(x * y + 1.0) + (x - y) ** 2, rtol=1e-15, atol=1e-15)
    # The workers write to this process's stderr: no tracer was released on
    # another thread there.
    assert "unsendable" not in capfd.readouterr().err
