"""Every operation under allocation failure.

Each case is swept: allocation i fails, and every one after it, for i from 0
until the operation completes.  At every point the process must survive, no
SystemError may surface (the interpreter's word for a result returned with an
exception set), a failed mutating call must leave the alphabet as it was,
reference counts must come back, and the dictionary must stay sound enough to
iterate and to register into.
"""

import array
import copy
import itertools
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import pytest

import _allocation_failure as hooks
from mirel.alphabet import Alphabet
from probes import IntLike

MAX_POINTS = 20_000  # a runaway sweep is a failure, not a hang


def populated(n):
    a = Alphabet()
    for i in range(n):
        a.add_symbol(f"s{i}")
    return a


def snapshot(a):
    """The three fields, with the containers' identity and contents."""
    indexes, symbols = a.indexes, a.symbols
    return (
        a.length,
        id(indexes),
        None if indexes is None else list(indexes.items()),
        id(symbols),
        None if symbols is None else list(symbols),
    )


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def check_sound(a):
    """The alphabet's containers still work: iterate, register, look up."""
    if a.indexes is not None:
        keys = list(a.indexes)
        assert len(keys) == len(a.indexes)
        assert all(a.indexes[k] is not None for k in keys)
    if a.indexes is not None and a.symbols is not None and 0 <= a.length < 2**31 - 64:
        for s in ("late-1", "late-2", "late-3"):
            index = a.add_symbol(s)
            assert a.get_index(s) == index


def new_alphabet(n=3):
    return lambda: populated(n)


def with_fields(**fields):
    def make():
        a = populated(3)
        for name, value in fields.items():
            setattr(a, name, value)
        return a

    return make


def full():
    a = Alphabet()
    a.length = 2**31 - 1
    return a


def broken_reregistration():
    # A stored float at the length: the re-registration needs a new int.
    a = Alphabet()
    a.length = 1000
    a.indexes = {"x": 1000.0}
    return a


# (id, make the alphabet, the operation, whether it may change the alphabet,
#  the exception that is its normal outcome, if any)
CASES = [
    ("construct", None, lambda a: Alphabet(), False, None),
    ("construct-args", None, lambda a: Alphabet(1, k=2), False, None),
    ("length-get", new_alphabet(), lambda a: a.length, False, None),
    ("length-set", new_alphabet(), lambda a: setattr(a, "length", 7), True, None),
    ("length-set-big", new_alphabet(), lambda a: setattr(a, "length", 2**31 - 1), True, None),
    ("length-set-index", new_alphabet(), lambda a: setattr(a, "length", IntLike(9)), True, None),
    ("length-set-bad", new_alphabet(), lambda a: setattr(a, "length", "x"), True, TypeError),
    ("length-delete", new_alphabet(), lambda a: delattr(a, "length"), True, NotImplementedError),
    ("indexes-set", new_alphabet(), lambda a: setattr(a, "indexes", {"q": 0}), True, None),
    ("indexes-set-bad", new_alphabet(), lambda a: setattr(a, "indexes", []), True, TypeError),
    ("indexes-delete", new_alphabet(), lambda a: delattr(a, "indexes"), True, None),
    ("symbols-set", new_alphabet(), lambda a: setattr(a, "symbols", ["q"]), True, None),
    ("symbols-delete", new_alphabet(), lambda a: delattr(a, "symbols"), True, None),
    ("add-new-0", new_alphabet(0), lambda a: a.add_symbol("new"), True, None),
    # 5 keys: the next one makes the dictionary grow.
    ("add-new-grows-dict", new_alphabet(5), lambda a: a.add_symbol("new"), True, None),
    # 8 items: the list is full, so room is made before inserting.
    ("add-new-grows-list", new_alphabet(8), lambda a: a.add_symbol("new"), True, None),
    ("add-new-21", new_alphabet(21), lambda a: a.add_symbol("new"), True, None),
    ("add-new-int", new_alphabet(5), lambda a: a.add_symbol(10**30), True, None),
    ("add-new-tuple", new_alphabet(5), lambda a: a.add_symbol(("t", 1)), True, None),
    ("add-known", new_alphabet(), lambda a: a.add_symbol("s1"), True, None),
    ("add-reregister", broken_reregistration, lambda a: a.add_symbol("x"), True, None),
    ("add-full", full, lambda a: a.add_symbol("new"), True, OverflowError),
    ("add-indexes-none", with_fields(indexes=None), lambda a: a.add_symbol("new"), True, AttributeError),
    ("add-symbols-none", with_fields(symbols=None), lambda a: a.add_symbol("new"), True, AttributeError),
    ("add-symbols-none-known", with_fields(symbols=None), lambda a: a.add_symbol("s1"), True, None),
    ("add-unhashable", new_alphabet(), lambda a: a.add_symbol([]), True, TypeError),
    ("add-keyword", new_alphabet(5), lambda a: a.add_symbol(symbol="new"), True, None),
    ("add-through-class", new_alphabet(5), lambda a: Alphabet.add_symbol(a, "new"), True, None),
    ("add-bad-keyword", new_alphabet(), lambda a: a.add_symbol(sym="new"), True, TypeError),
    ("get-index-hit", new_alphabet(), lambda a: a.get_index("s1"), False, None),
    ("get-index-miss", new_alphabet(), lambda a: a.get_index("nope"), False, None),
    ("get-index-keyword", new_alphabet(), lambda a: a.get_index(symbol="s2"), False, None),
    ("get-index-none", with_fields(indexes=None), lambda a: a.get_index("s1"), False, AttributeError),
    ("get-symbol", new_alphabet(), lambda a: a.get_symbol(1), False, None),
    ("get-symbol-big-int", new_alphabet(), lambda a: a.get_symbol(2**40), False, OverflowError),
    ("get-symbol-index", new_alphabet(), lambda a: a.get_symbol(IntLike(2)), False, None),
    ("get-symbol-out", new_alphabet(), lambda a: a.get_symbol(-1), False, None),
    ("get-symbol-keyword", new_alphabet(), lambda a: a.get_symbol(index=0), False, None),
    ("get-symbol-through-class", new_alphabet(), lambda a: Alphabet.get_symbol(a, 0), False, None),
    ("get-symbol-beyond-list", with_fields(length=10), lambda a: a.get_symbol(5), False, IndexError),
    ("get-symbol-none", with_fields(symbols=None), lambda a: a.get_symbol(0), False, TypeError),
    ("repr", new_alphabet(), repr, False, None),
    ("getstate", new_alphabet(), lambda a: a.__getstate__(), False, None),
    ("setstate", new_alphabet(), lambda a: a.__setstate__((2, {"a": 0, "b": 1}, ["a", "b"])), True, None),
    ("setstate-list", new_alphabet(), lambda a: a.__setstate__([1, {"a": 0}, ["a"]]), True, None),
    ("setstate-iterator", new_alphabet(), lambda a: a.__setstate__(iter((1, {}, []))), True, None),
    ("setstate-short", new_alphabet(), lambda a: a.__setstate__((1, {})), True, ValueError),
    ("setstate-bad", new_alphabet(), lambda a: a.__setstate__((1, [], [])), True, TypeError),
    ("equal", new_alphabet(), lambda a: a == populated(3), False, None),
    ("not-equal", new_alphabet(), lambda a: a != populated(2), False, None),
    ("is-equal", new_alphabet(), lambda a: a.__is_equal__(a), False, None),
    ("order", new_alphabet(), lambda a: a < a, False, AssertionError),
    ("pickle-dumps", new_alphabet(), lambda a: pickle.dumps(a, 5), False, None),
    ("pickle-loads", new_alphabet(), lambda a, data=pickle.dumps(populated(3), 5): pickle.loads(data), False, None),
    ("copy", new_alphabet(), copy.copy, False, None),
    # copy.deepcopy itself is not swept: CPython 3.13.0's own deepcopy of a
    # plain Python object crashes under this sweep.  What it asks of an
    # alphabet is the reduction and __setstate__, swept here and above.
    ("reduce-ex", new_alphabet(), lambda a: a.__reduce_ex__(4), False, None),
    ("method-reduce", None, lambda a: pickle.dumps(Alphabet.add_symbol), False, None),
]


def run_point(i, make, operation, single=False):
    """Runs `operation` with allocation i failing, and every one after it
    unless `single`."""
    a = make() if make is not None else None
    before = snapshot(a) if a is not None else None
    watched = [a] if a is None else [a, a.indexes, a.symbols]
    counts = refcounts(watched)
    outcome = message = notes = None
    hooks.set_nomemory(i, i + 1 if single else 0)
    try:
        result = operation(a)
    except BaseException as e:  # noqa: B036 - every outcome is checked below
        hooks.remove_mem_hooks()
        outcome = type(e)
        message = str(e)
        notes = getattr(e, "__notes__", None)
        if outcome is SystemError and runtime_lost(e):
            outcome = LostByRuntime
        elif outcome is pickle.PicklingError and message.endswith("import of module 'mirel.alphabet' failed"):
            # pickle's word for a failed import of the class's module, in
            # place of the MemoryError it cleared.
            outcome = MemoryError
        # The runtime reuses MemoryError instances: one must not keep the
        # call's frames, and with them its arguments, alive.
        e.__traceback__ = None
        del e
    else:
        hooks.remove_mem_hooks()
        del result
    return a, before, watched, counts, outcome, message, notes


class LostByRuntime(Exception):
    """The runtime's own SystemError for an exception it dropped."""


def runtime_lost(exc):
    """Whether `exc` is the SystemError by which CPython 3.13.0 reports an
    exception it dropped itself: when it cannot make the frame object of a
    Python frame that an exception passes through, it discards the
    exception, and the caller finds an error without one.  The frame lost is
    then missing from the traceback: for our operation's own frame the error
    surfaces in run_point; for a Python function called from C code the
    check of its result names that function.  Where our code returns an
    error without an exception, the operation's frame is still there."""
    message = str(exc)
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    innermost = None if tb is None else tb.tb_frame.f_code.co_name
    return (message == "error return without exception set" and innermost == "run_point") or (
        message.startswith("<function ") and message.endswith("returned NULL without setting an exception")
    )


def sweep_points(make, operation, single):
    """The points to sweep: from 0 until the operation completes with every
    allocation from i on failing; for single failures, every one of those
    points (an early one may be survived, so completing proves nothing)."""
    for i in itertools.count():
        assert i < MAX_POINTS, "the operation never completed"
        # Handed over, not kept here: the alphabet's reference counts are
        # checked while the caller holds the point.
        point = [run_point(i, make, operation)]
        completed = point[0][4] is not MemoryError
        yield i, point.pop()
        if completed:
            break
    if single:
        for j in range(i + 1):
            yield j, run_point(j, make, operation, single=True)


MODES = pytest.mark.parametrize("single", [False, True], ids=["from-i-on", "only-i"])


@MODES
@pytest.mark.parametrize(
    "make, operation, mutating, expected",
    [pytest.param(*case[1:], id=case[0]) for case in CASES],
)
def test_every_allocation_failure(make, operation, mutating, expected, single):
    for i, (a, before, watched, counts, outcome, message, _) in sweep_points(make, operation, single):
        assert outcome is not SystemError, f"point {i}: {message}"
        if single and outcome is LostByRuntime:
            # The runtime lost the operation's exception: count that point
            # as a failure like any other.
            outcome = MemoryError if expected is None else expected
        assert outcome in (None, MemoryError, expected), f"point {i}: {outcome.__name__}: {message}"
        if a is not None:
            if outcome is MemoryError and mutating:
                assert snapshot(a) == before, f"point {i} changed the alphabet"
            if outcome is MemoryError or not mutating:
                assert refcounts(watched) == counts, f"point {i} changed reference counts"
            check_sound(a)


def test_a_sweep_point_fails_no_other_thread():
    # Another thread may run inside a sweep point (a bulk call lets other
    # threads run at its check points); under pytest-xdist it may be the one
    # that reads the controller's messages, and a message it fails to read
    # is lost.  Only the arming thread's allocations fail.
    go, done, leave = threading.Lock(), threading.Lock(), threading.Lock()
    for lock in (go, done, leave):
        lock.acquire()
    made = []

    def other():
        with go:
            try:
                made.append(bytearray(1 << 20))
                made.append([object() for _ in range(100)])
            except MemoryError:
                pass
        done.release()
        # The runtime's own end of a thread allocates: it waits until the
        # point is over.
        leave.acquire()

    thread = threading.Thread(target=other)
    thread.start()
    failed = False
    hooks.set_nomemory(0)
    try:
        go.release()
        done.acquire()  # waits with the GIL released: the other thread runs
        try:
            bytearray(1 << 20)
        except MemoryError:
            failed = True
    finally:
        hooks.remove_mem_hooks()
        leave.release()
    thread.join()
    assert len(made) == 2, "the other thread's allocations failed"
    assert failed, "this thread's allocation did not fail"


def generated(items):
    return lambda: (x for x in items)


# More items than the first room made for an output, so that it grows.
BULK_SYMBOLS = [f"s{i % 5}" if i % 3 else f"n{i}" for i in range(150)]
BULK_INDEXES = [i % 7 - 1 for i in range(150)]

# (id, function, make the items, default or None)
BULK_CASES = [
    ("encode-list", "encode", lambda: list(BULK_SYMBOLS), None),
    ("encode-tuple", "encode", lambda: tuple(BULK_SYMBOLS), None),
    ("encode-generator", "encode", generated(BULK_SYMBOLS), None),
    ("lookup-list", "lookup", lambda: list(BULK_SYMBOLS), -3),
    ("lookup-generator", "lookup", generated(BULK_SYMBOLS), None),
    ("decode-list", "decode", lambda: list(BULK_INDEXES), "?"),
    ("decode-generator", "decode", generated(BULK_INDEXES), None),
    ("decode-array", "decode", lambda: array.array("i", BULK_INDEXES), None),
    ("decode-converted", "decode", lambda: [IntLike(1), 2.0, 10**30 % 7], None),
]

try:
    import pyarrow as pa
except ImportError:  # pragma: no cover - the Arrow cases are left out
    pa = None
if pa is not None:
    BULK_CASES += [
        ("encode-arrow", "encode", lambda: pa.array(BULK_SYMBOLS), None),
        ("encode-arrow-view-chunks", "encode",
         lambda: pa.chunked_array([pa.array(BULK_SYMBOLS[:70], pa.string_view()), pa.array(BULK_SYMBOLS[70:], pa.string_view())]), None),
        ("encode-arrow-dictionary", "encode", lambda: pa.array(BULK_SYMBOLS).dictionary_encode(), None),
        ("lookup-arrow", "lookup", lambda: pa.array(BULK_SYMBOLS, pa.large_string()), -3),
        ("decode-arrow", "decode", lambda: pa.array(BULK_INDEXES + [None], pa.int16()), "?"),
    ]


def bulk_call(name, items, default):
    """The alphabet maker and the operation of a bulk case.  The input is
    made with the alphabet, before allocations fail: a failure in Python
    code of the test itself would keep its frame, and the alphabet, alive."""
    from mirel import decode, encode, lookup

    func = {"encode": encode, "lookup": lookup, "decode": decode}[name]
    extra = () if default is None else (default,)
    box = [None]

    def make():
        box[0] = items()
        return populated(5)

    return make, lambda a: func(a, box[0], *extra)


def applied(name, k):
    """The alphabet after the first k items of the bulk call `name`."""
    a = populated(5)
    if name == "encode":
        for symbol in BULK_SYMBOLS[:k]:
            a.add_symbol(symbol)
    return a


def bulk_params():
    for case in BULK_CASES:
        for single in (False, True):
            yield pytest.param(*case[1:], single, id=f"{case[0]}-{'only-i' if single else 'from-i-on'}")


@pytest.mark.parametrize("name, items, default, single", list(bulk_params()))
def test_bulk_functions_under_allocation_failure(name, items, default, single):
    # A failure at item k leaves items 0 .. k-1 applied and says so; one
    # before the first item leaves the alphabet as it was.
    make, operation = bulk_call(name, items, default)
    for i, (a, _, watched, counts, outcome, message, note) in sweep_points(make, operation, single):
        assert outcome in (None, MemoryError), f"point {i}: {outcome.__name__}: {message}"
        if outcome is MemoryError:
            assert note is None or len(note) == 1 and note[0].startswith("at item "), f"point {i}: {note}"
            state = snapshot(a)[::2]
            if note is not None:
                k = int(note[0].removeprefix("at item "))
                assert state == snapshot(applied(name, k))[::2], f"point {i}: not the first {k} items"
            else:
                # No note: the failure came before the first item or after
                # the last (making the result), or the note itself could not
                # be made; in every case the items applied are a prefix.
                assert any(state == snapshot(applied(name, k))[::2] for k in range(len(BULK_SYMBOLS) + 1))
            assert refcounts(watched) == counts, f"point {i} changed reference counts"
        check_sound(a)


@pytest.mark.parametrize("name, items, default", [
    ("encode", BULK_SYMBOLS, ()), ("lookup", BULK_SYMBOLS, (-3,)), ("decode", BULK_INDEXES, ("?",)),
], ids=["encode", "lookup", "decode"])
def test_a_call_that_applied_every_item_does_not_fail(name, items, default):
    # Over a generator the result's room grows as items come, and is cut to
    # size at the end: a call that has applied every item must not fail.
    import mirel

    func = getattr(mirel, name)
    finished, box = [], [None]

    def watched():
        yield from items
        finished.append(True)

    def make():
        finished.clear()
        box[0] = watched()
        return populated(5)

    for i, point in sweep_points(make, lambda a: func(a, box[0], *default), single=True):
        outcome, message = point[4:6]
        assert outcome in (None, MemoryError), f"point {i}: {message}"
        assert outcome is None or not finished, f"point {i}: failed after every item"


def fail_once(point, operation):
    """The exception type of `operation` with only allocation `point` failing."""
    hooks.set_nomemory(point, point + 1)
    try:
        operation()
    except BaseException as e:  # noqa: B036
        hooks.remove_mem_hooks()
        return type(e)
    hooks.remove_mem_hooks()
    return None


def test_dictionary_growth_failure_leaves_a_sound_dictionary():
    # The runtime's own set-default used to count a key it failed to store.
    a = populated(5)
    assert fail_once(0, lambda: a.add_symbol("f")) is MemoryError
    assert (a.length, a.symbols, len(a.indexes)) == (5, ["s0", "s1", "s2", "s3", "s4"], 5)
    for s in "ghijklmnop":
        a.add_symbol(s)
    assert list(a.indexes) == a.symbols and a.length == 15


def test_reregistration_makes_its_result_before_anything_changes():
    a = broken_reregistration()
    assert fail_once(0, lambda: a.add_symbol("x")) is MemoryError
    assert a.length == 1000 and a.symbols == [] and a.indexes == {"x": 1000.0}


def test_a_refused_registration_hashes_its_symbol_at_most_once():
    # Room in the list is made before the symbol is offered to the
    # dictionary, so that no failure comes after the insertion: taking the
    # key back would hash the symbol a second time.
    a = populated(8)  # a full list: this registration has to grow it
    hashes = []

    class Counted:
        def __hash__(self):
            hashes.append(1)
            return 1

    s = Counted()
    before = snapshot(a)
    for point in itertools.count():
        assert point < MAX_POINTS
        hashes.clear()
        outcome = fail_once(point, lambda: a.add_symbol(s))
        if outcome is None:
            break
        assert outcome is MemoryError
        assert len(hashes) <= 1, f"point {point}: hashed {len(hashes)} times"
        assert snapshot(a) == before
    assert a.get_symbol(8) is s


IMPORT_SWEEP = textwrap.dedent(
    """
    import gc, importlib.util, os, sys, _testcapi
    # The import machinery is warmed and the module found before the sweep:
    # CPython's own first import of a module does not survive the failure of
    # every later allocation.  What is swept is the module's create and exec
    # steps, as the machinery runs them.
    import _csv, json
    SPEC = importlib.util.find_spec("mirel.alphabet")
    AGAIN = "cannot be initialised again"
    SINGLE = sys.argv[1] == "single"
    READY = 1 << 12  # Py_TPFLAGS_READY

    def load():
        module = importlib.util.module_from_spec(SPEC)
        SPEC.loader.exec_module(module)
        return module

    def half_ready():
        # A type of the module whose readying started and failed: its
        # descriptors are there, its READY flag is not.
        for o in gc.get_objects():
            cls = getattr(o, "__objclass__", None)
            if isinstance(cls, type) and cls.__module__ == "mirel.alphabet" and not cls.__flags__ & READY:
                return True
        return False

    def child(i):
        _testcapi.set_nomemory(i, i + 1 if SINGLE else 0)
        try:
            load()
        except BaseException as e:
            _testcapi.remove_mem_hooks()
            first = e
        else:
            _testcapi.remove_mem_hooks()
            first = None
        retry = "-"
        done = False
        if first is not None:
            if not isinstance(first, MemoryError):
                print(f"{i} error {type(first).__name__}:{first}", flush=True)
                os._exit(1)
            broken = half_ready()
            sys.modules.pop("mirel.alphabet", None)
            try:
                load()
            except ImportError as e:
                if AGAIN not in str(e):
                    print(f"{i} error retry:{e}", flush=True)
                    os._exit(1)
                print(f"{i} failed {int(broken)} refused", flush=True)
                os._exit(0)
            retry = "retried"
            first = f"failed {int(broken)}"
        else:
            first = "imported 0"
            done = not SINGLE  # from here on nothing fails
        from mirel.alphabet import Alphabet
        a = Alphabet()
        for s in "abcdefghij":
            a.add_symbol(s)
        assert a.get_symbol(a.get_index("j")) == "j"
        assert len(list(vars(Alphabet))) == len(vars(Alphabet))
        print(f"{i} {first} {retry}", flush=True)
        os._exit(2 if done else 0)

    for i in range(int(sys.argv[2])):
        pid = os.fork()
        if pid == 0:
            child(i)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) == 2:
            break
        if status != 0:
            print(f"{i} exit {os.waitstatus_to_exitcode(status)}", flush=True)
            sys.exit(1)
    """
)

# Readying a type allocates a few times (its bases, its method order) before
# its first descriptor shows that readying had begun.
UNSEEN_READYING = 4


def sweep_import(mode, points):
    """(point, outcome, readying left half-made, retry) of each point."""
    done = subprocess.run(
        [sys.executable, "-c", IMPORT_SWEEP, mode, str(points)], capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line.split() for line in done.stdout.splitlines()]
    return [(int(i), outcome, broken == "1", retry) for i, outcome, broken, retry in rows]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_import_under_allocation_failure():
    # One child process per point: the module initialises once per process.
    # Each child has no thread but its main one, so the runtime's own hooks
    # serve there.
    pytest.importorskip("_testcapi")
    # From allocation i on, every one failing, until the import succeeds;
    # then allocation i alone, at every point the import reaches.
    every = sweep_import("from", 100_000)
    end = next((i for i, outcome, _, _ in every if outcome == "imported"), None)
    assert end is not None, "the import never succeeded"
    every = every[: end + 1]
    single = sweep_import("single", end + 1)
    for mode, rows in (("from", every), ("single", single)):
        refused = [i for i, _, _, retry in rows if retry == "refused"]
        broken = [i for i, _, half, _ in rows if half]
        # A type left half-made is never readied again ...
        assert set(broken) <= set(refused), (mode, broken, refused)
        # ... and nothing else refuses a retry: the unseen refusals are the
        # few allocations of readying before its first descriptor.
        for i in set(refused) - set(broken):
            assert any(0 < j - i <= UNSEEN_READYING for j in broken), (mode, i, broken)
        assert broken, mode  # readying was reached and swept
        assert any(retry == "retried" for _, _, _, retry in rows), mode
        print(mode, len(rows), "points,", len(refused), "refused")
