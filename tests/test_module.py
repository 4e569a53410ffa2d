"""Import and initialisation of the extension module.

Everything that depends on the very first import of the module in a process
(interpreter ownership, the version check, the assertions flag, the module
made from an unusual module description) runs in a fresh interpreter; the checks of the
module already imported here run in process.
"""

import builtins
import importlib
import json
import sys
import textwrap
import types

import pytest

import mirel
import mirel.alphabet
from mirel.alphabet import Alphabet
from model import METHODS

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINIT = "Module 'alphabet' has already been imported. Re-initialisation is not supported."


def last_json_line(proc):
    """The result a child printed as its last line, after checking it ran."""
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Code run in a child to read the ctypes handles of the module definition.
DEFINITION = """
import ctypes, importlib.util, sys
_path = importlib.util.find_spec("mirel.alphabet").origin
_init = ctypes.PyDLL(_path).PyInit_alphabet
_init.restype = ctypes.c_void_p
definition = _init()
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
exec_def.restype = ctypes.c_int
module_from = ctypes.pythonapi.PyModule_FromDefAndSpec2
module_from.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
module_from.restype = ctypes.py_object
"""

# Code run in a child, before the module is imported, that makes the
# interpreter report another runtime version.  Py_Version is a constant in
# read-only memory, so its page is made writable first.
PATCH_VERSION = """
import ctypes, mmap
_version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
_address = ctypes.addressof(_version)
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_page = _address & ~(mmap.PAGESIZE - 1)
if _libc.mprotect(_page, _address + ctypes.sizeof(_version) - _page, 3):
    raise OSError(ctypes.get_errno(), "mprotect")
_version.value = {hexversion:#x}
"""

OWN_ENTRIES = """
def own_entries(exc):
    names, tb = [], exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return [n for n in names if "mirel.alphabet" in n]
"""


# --- the module as imported here -------------------------------------------


def test_module_attributes():
    m = mirel.alphabet
    assert sys.modules["mirel.alphabet"] is m
    assert mirel.alphabet is m
    assert m.__name__ == "mirel.alphabet"
    assert m.__doc__ is None
    assert m.__builtins__ is builtins
    assert m.Alphabet is Alphabet
    assert m.__package__ == "mirel"
    assert m.__file__ == m.__spec__.origin
    assert m.__loader__ is m.__spec__.loader
    assert not hasattr(m, "__path__")
    # no module-level functions or other public names
    assert [n for n in vars(m) if not n.startswith("__")] == ["Alphabet"]


@pytest.mark.parametrize("name", METHODS)
def test_methods_are_bound_as_functions(name):
    function = Alphabet.__dict__[name]
    # readying left a method descriptor here; initialisation replaced it
    assert not isinstance(function, types.MethodDescriptorType)
    assert function.__name__ == name
    assert function.__qualname__ == "Alphabet." + name
    assert function.__module__ == "mirel.alphabet"


def test_pickling_uses_default_reduction():
    assert "__reduce__" not in Alphabet.__dict__
    assert "__reduce_ex__" not in Alphabet.__dict__
    assert Alphabet.__reduce_ex__ is object.__reduce_ex__


def test_import_again_gives_the_same_module():
    m = mirel.alphabet
    functions = [Alphabet.__dict__[name] for name in METHODS]
    del sys.modules["mirel.alphabet"]
    try:
        again = importlib.import_module("mirel.alphabet")
    finally:
        sys.modules["mirel.alphabet"] = m
    assert again is m
    assert importlib.reload(m) is m
    assert m.Alphabet is Alphabet
    # the type's dictionary was not rebound
    assert all(Alphabet.__dict__[name] is f for name, f in zip(METHODS, functions))
    assert sys.modules["mirel.alphabet"] is m


# --- first import in a fresh process ------------------------------------------


@pytest.mark.parametrize("first", ["main", "sub"])
def test_second_interpreter_is_refused(run_python, first):
    sub_script = textwrap.dedent(
        """
        import json, sys
        sys.path[:] = json.loads(%r)
        try:
            import mirel.alphabet
        except ImportError as e:
            print(json.dumps(["ImportError", str(e)]), flush=True)
        else:
            print(json.dumps(["imported", mirel.alphabet.Alphabet().length]), flush=True)
        """
    )
    code = textwrap.dedent(
        f"""
        import json, sys, _interpreters
        def in_sub():
            interp = _interpreters.create("legacy")
            try:
                _interpreters.run_string(interp, {sub_script!r} % json.dumps(sys.path))
            finally:
                _interpreters.destroy(interp)
        def in_main():
            try:
                import mirel.alphabet as m
            except ImportError as e:
                print(json.dumps(["ImportError", str(e)]), flush=True)
            else:
                assert sys.modules["mirel.alphabet"] is m
                print(json.dumps(["imported", m.Alphabet().length]), flush=True)
        {"in_main(); in_sub(); in_main()" if first == "main" else "in_sub(); in_main()"}
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    refused = ["ImportError", INTERPRETER_CHANGE]
    if first == "main":
        # the first interpreter's module is unaffected by the refusal
        assert lines == [["imported", 0], refused, ["imported", 0]]
    else:
        assert lines == [["imported", 0], refused]


def test_exec_on_another_module_is_refused(run_python):
    code = DEFINITION + textwrap.dedent(
        """
        import json, types
        import mirel.alphabet as m
        before = dict(vars(m))
        other = types.ModuleType("other")
        try:
            exec_def(other, definition)
        except RuntimeError as e:
            error = str(e)
        else:
            error = None
        # the recorded module is left alone and executing it again is a no-op
        again = exec_def(m, definition)
        print(json.dumps({
            "error": error,
            "other": sorted(vars(other)),
            "again": again,
            "same": sys.modules["mirel.alphabet"] is m and vars(m) == before,
            "works": m.Alphabet().length,
        }))
        """
    )
    assert last_json_line(run_python(code)) == {
        "error": REINIT,
        "other": ["__doc__", "__loader__", "__name__", "__package__", "__spec__"],
        "again": 0,
        "same": True,
        "works": 0,
    }


@pytest.mark.parametrize(
    "description, expected",
    [
        pytest.param(
            "types.SimpleNamespace(name='mirel.alphabet', origin=None, parent='mirel',"
            " submodule_search_locations=None)",
            {"__file__": None, "__loader__": None, "__package__": "mirel", "__path__": "absent"},
            id="no-loader-origin-none-path-none",
        ),
        pytest.param(
            "types.SimpleNamespace(name='mirel.alphabet', loader='L', origin='O', parent=None,"
            " submodule_search_locations=['P'])",
            {"__file__": "O", "__loader__": "L", "__package__": None, "__path__": ["P"]},
            id="all-attributes",
        ),
        pytest.param(
            "types.SimpleNamespace(name='mirel.alphabet')",
            {"__file__": "absent", "__loader__": None, "__package__": None, "__path__": "absent"},
            id="name-only",
        ),
    ],
)
def test_module_from_description(run_python, description, expected):
    code = DEFINITION + textwrap.dedent(
        f"""
        import json, types
        m = module_from(definition, {description}, sys.api_version)
        made = {{k: vars(m).get(k, "absent") for k in ("__file__", "__loader__", "__package__", "__path__")}}
        assert m.__name__ == "mirel.alphabet"
        assert "mirel.alphabet" not in sys.modules  # registration is the exec step's
        assert exec_def(m, definition) == 0
        assert sys.modules["mirel.alphabet"] is m
        assert m.Alphabet().length == 0
        print(json.dumps(made))
        """
    )
    assert last_json_line(run_python(code)) == expected


def test_module_from_description_whose_attribute_raises(run_python):
    code = DEFINITION + textwrap.dedent(
        """
        import json
        class Description:
            name = "mirel.alphabet"
            @property
            def origin(self):
                raise LookupError("no origin")
        try:
            module_from(definition, Description(), sys.api_version)
        except LookupError as e:
            print(json.dumps(str(e)))
        """
    )
    assert last_json_line(run_python(code)) == "no origin"


@pytest.mark.parametrize(
    "flags, prelude, expected",
    [
        ([], "", "AssertionError"),
        (["-O"], "", "None None"),
        (["-OO"], "", "None None"),
        # the flag is read from the builtins namespace, not from the runtime's options
        ([], "import builtins; builtins.__dict__['__debug__'] = False", "None None"),
    ],
    ids=["default", "-O", "-OO", "builtins-debug-false"],
)
def test_assertions_flag(run_python, flags, prelude, expected):
    code = prelude + textwrap.dedent(
        """
        from mirel.alphabet import Alphabet
        a, b = Alphabet(), Alphabet()
        try:
            print(a < b, a >= b)
        except AssertionError:
            print("AssertionError")
        """
    )
    proc = run_python(code, *flags)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected


def test_no_version_warning_on_this_runtime(run_python):
    proc = run_python("import mirel.alphabet", "-W", "error")
    assert (proc.returncode, proc.stderr) == (0, "")


@pytest.mark.parametrize(
    "hexversion, runtime",
    [
        (0x030D00F0, None),  # 3.13.0 final
        (0x030D0AA1, None),  # 3.13.10 alpha 1: micro and release level do not count
        (0x030D05C2, None),  # 3.13.5 candidate 2
        (0x030E00F0, "3.14"),
        (0x030C07F0, "3.12"),
        (0x040D00F0, "4.13"),
    ],
    ids=lambda v: f"{v:#010x}" if isinstance(v, int) else str(v),
)
def test_version_warning(run_python, hexversion, runtime):
    code = PATCH_VERSION.format(hexversion=hexversion) + textwrap.dedent(
        """
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import mirel.alphabet
        assert mirel.alphabet.Alphabet().length == 0
        print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
        """
    )
    expected = []
    if runtime is not None:
        message = (
            "compile time Python version 3.13 of module 'mirel.alphabet'"
            f" does not match runtime version {runtime}"
        )
        expected = [["RuntimeWarning", message]]
    assert last_json_line(run_python(code)) == expected


def test_version_warning_as_error_fails_the_import(run_python):
    code = PATCH_VERSION.format(hexversion=0x030E00F0) + OWN_ENTRIES + textwrap.dedent(
        """
        import json, sys
        try:
            import mirel.alphabet
        except RuntimeWarning as e:
            print(json.dumps([str(e), own_entries(e), "mirel.alphabet" in sys.modules]))
        """
    )
    message = (
        "compile time Python version 3.13 of module 'mirel.alphabet'"
        " does not match runtime version 3.14"
    )
    # the check comes before the steps that add the "init" traceback entry
    assert last_json_line(run_python(code, "-W", "error")) == [message, [], False]


def test_builtins_without_debug_fail_the_import(run_python):
    code = OWN_ENTRIES + textwrap.dedent(
        """
        import builtins, json, sys
        saved = builtins.__dict__.pop("__debug__")
        try:
            import mirel.alphabet
        except KeyError as e:
            failed = [repr(e), own_entries(e), "mirel.alphabet" in sys.modules]
        builtins.__dict__["__debug__"] = saved
        # a failed initialisation does not block the next attempt
        import mirel.alphabet as m
        a = m.Alphabet()
        a.length = 3
        print(json.dumps([failed, sys.modules["mirel.alphabet"] is m, a.length]))
        """
    )
    assert last_json_line(run_python(code)) == [
        ["KeyError('__debug__')", ["init mirel.alphabet"], False],
        True,
        3,
    ]


def _extension_codes(exc):
    tb, codes = exc.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith("<mirel."):
            codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return codes


@pytest.mark.parametrize(
    "fail",
    [lambda: Alphabet().add_symbol([]), lambda: mirel.encode(Alphabet(), [[]])],
    ids=["method", "bulk"],
)
def test_failures_share_their_entries_code_objects(fail):
    # An entry made afresh at every failure interns its names afresh, since
    # they leave the runtime's table of interned strings with their code
    # object; CPython 3.13.0-3.13.5 corrupt that table when such an insertion
    # fails to grow it under memory exhaustion.
    seen = []
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            fail()
        seen.append(_extension_codes(info.value))
    assert seen[0], "no entry of the extension in the traceback"
    assert [id(c) for c in seen[0]] == [id(c) for c in seen[1]]
