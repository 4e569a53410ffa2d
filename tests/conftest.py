"""Fixtures shared by the alphabet tests."""

import sys

import pytest


def pytest_configure(config):
    # mypy finds packages by reading files on its search path, never through
    # import hooks.  An editable install serves `mirel` through the build
    # backend's import hook from the source tree, where the stubs are, and
    # leaves nothing in site-packages for mypy to read: point mypy (run by
    # the typing tests in subprocesses) at the folder that holds the package.
    import importlib.util
    import os
    import site
    from pathlib import Path

    spec = importlib.util.find_spec("mirel")
    if spec is None or spec.origin is None:
        return
    folder = Path(spec.origin).resolve().parent.parent
    if folder not in {Path(p).resolve() for p in site.getsitepackages()}:
        os.environ["MYPYPATH"] = os.pathsep.join(
            filter(None, [str(folder), os.environ.get("MYPYPATH")])
        )


# Traceback entries that the extension adds carry names with this prefix.
MODULE_PREFIX = "mirel.alphabet."


def traceback_names(exc):
    """Code names of the traceback entries of ``exc``, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def _assert_entries(exc, *expected, innermost=True):
    """Check the entries the extension added to the traceback of ``exc``.

    ``expected`` lists them outermost first.  With ``innermost`` the last of
    them must also be the last entry of the whole traceback, i.e. the error
    was raised by the extension itself and not by Python code it called.
    """
    names = traceback_names(exc)
    assert [n for n in names if n.startswith(MODULE_PREFIX)] == list(expected), names
    if innermost:
        assert names[-1] == expected[-1], names


@pytest.fixture
def assert_entries():
    return _assert_entries


@pytest.fixture
def snapshot():
    from probes import Snapshot

    return Snapshot


@pytest.fixture
def abc():
    """An alphabet with "a", "b" and "c" registered, in that order."""
    from mirel.alphabet import Alphabet

    a = Alphabet()
    for s in "abc":
        a.add_symbol(s)
    return a


def _run_python(code, *flags):
    """Run ``code`` in a fresh interpreter of the test environment.

    Needed wherever the first import of the module is the thing under test,
    or where the process is altered in ways that must not reach this one.
    """
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONOPTIMIZE")}
    return subprocess.run(
        [sys.executable, *flags, "-c", code],
        capture_output=True, text=True, timeout=120, env=env,
    )


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture
def serve():
    """Starts a child that runs ``script``, which prints a Dask scheduler's
    address and serves until its standard input closes; a context manager
    that yields the address and closes the child's input on leaving."""
    import contextlib
    import subprocess
    import sys

    @contextlib.contextmanager
    def start(script):
        server = subprocess.Popen(
            [sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True,
        )
        try:
            address = server.stdout.readline().strip()
            assert address.startswith("tcp://127.0.0.1:"), address
            yield address
        finally:
            server.stdin.close()
            server.wait(timeout=60)

    return start


def _vectorcall(func, args=(), keywords=None):
    """Call ``func`` through the C vectorcall protocol.

    ``keywords`` is None (no names tuple) or a sequence of (name, value)
    pairs passed as they are, so names that Python syntax cannot produce
    (non-strings, repeats, an empty names tuple) reach the callee unchanged.
    """
    import ctypes

    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    names = None if keywords is None else tuple(name for name, _ in keywords)
    items = tuple(args) + tuple(value for _, value in keywords or ())
    vector = (ctypes.py_object * max(len(items), 1))(*items)
    return call(func, ctypes.addressof(vector), len(args), None if names is None else id(names))


@pytest.fixture
def vectorcall():
    return _vectorcall


def _refcounts_stable(call, *objects, rounds=1000):
    """Run ``call`` ``rounds`` times, swallowing its exceptions, and check
    that the reference counts of ``objects`` end where they started."""
    from probes import refcounts, round_deltas

    # Ten calls first warm the caches.
    [deltas] = round_deltas(lambda _: call(), None, 10, rounds, 1, refcounts(objects))
    assert deltas == [0] * len(objects)


@pytest.fixture
def refcounts_stable():
    return _refcounts_stable


@pytest.fixture
def quick_collections():
    """Make the collector skip everything that exists already, so that the
    collections between rounds look only at what the calls made."""
    import gc

    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture
def frequent_switches():
    """Threads switch as often as the runtime lets them, for the tests of
    what other threads may do during a call."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)
