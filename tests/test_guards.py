"""The guards of the bulk loops' fast paths, each driven by the one change
of state it is there for.

The str peek answers from a table it read once; every point where Python
code may run must make it read the table again: a signal handler at a check
point, the step of an iterator, a method call.  The window's reads stay
inside the table as it is now, whatever its rings remember of an older one.
decode's runs of items served from the record end at every check point, and
every check point lets other threads run.

A signal "arrives" here through ``_thread.interrupt_main``, called from C
code alone (a ``map`` of builtins standing as a method), so that no Python
code runs between its arrival and the bulk loop's next check: only the
loop's own checks can run the handler.
"""

import _thread
import itertools
import operator
import signal
import textwrap
import threading

import pytest

import mirel._bulk
from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from _alphabets import registered
from test_fuzz_findings import Key

STRIDE = 4096  # items between two checks for signals


def arriving(signum):
    """A method body of builtins alone that makes `signum` pending, as if it
    had just arrived, and returns the int 0."""
    return staticmethod(map(int, map(bool, map(_thread.interrupt_main, itertools.repeat(signum)))).__next__)


class Arriving:
    """Converts to the index 0, and SIGUSR1 arrives as it does."""

    __int__ = arriving(signal.SIGUSR1)


@pytest.fixture
def on_signal():
    """Sets what SIGUSR1's handler does (a function of no arguments); the
    handler runs it once for each arrival."""
    actions = []

    def handler(signum, frame):
        actions[0]()

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        yield lambda action: actions.append(action)
    finally:
        signal.signal(signal.SIGUSR1, old)


class Interrupted(Exception):
    pass


def call(name, a, items):
    return {"encode": encode, "lookup": lookup}[name](a, items).tolist()


# ---------------------------------------------------------------------------
# The table is read again after each point where Python code may run


SYMBOLS = [f"s{i}" for i in range(50)]


def table_cases():
    """(id, what the handler puts in `indexes`, the answers for SYMBOLS from
    then on, or the error the method raises)."""
    return [
        ("replaces the table", lambda: {s: i + 100 for i, s in enumerate(SYMBOLS)}, [i + 100 for i in range(50)]),
        ("drops the table", lambda: None, AttributeError),
    ]


@pytest.mark.parametrize("case, table, after", table_cases(), ids=[c[0] for c in table_cases()])
@pytest.mark.parametrize("make", [list, tuple], ids=["list", "tuple"])
@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_a_table_replaced_at_a_check_point_is_read_again(on_signal, name, make, case, table, after):
    # The item at 10 is a registered str whose stored value converts through
    # Arriving's __int__: the method answers it, and the signal it makes
    # pending is run by the check before item STRIDE.
    a = registered(*SYMBOLS)
    a.indexes["s7"] = Arriving()
    old = a.indexes  # kept alive: an answer read from it is wrong, not a crash
    on_signal(lambda: setattr(a, "indexes", table()))
    items = [SYMBOLS[(i * 7) % 50] for i in range(STRIDE + 300)]
    items[10] = "s7"
    before = [0 if s == "s7" else SYMBOLS.index(s) for s in items[:STRIDE]]
    if after is AttributeError:
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute") as info:
            call(name, a, make(items))
        assert info.value.__notes__ == [f"at item {STRIDE}"]
    else:
        assert call(name, a, make(items)) == before + [after[SYMBOLS.index(s)] for s in items[STRIDE:]]


def replacement_cases():
    """(id, the table a generator puts in `indexes` between its two "x",
    encode's and lookup's answers for the second)."""
    return [
        ("another index", {"x": 5}, 5, 5),
        ("an empty table", {}, 1, -1),
        ("a table of any keys", {"x": 7, 0: 0}, 7, 7),
    ]


@pytest.mark.parametrize("case, table, encoded, looked_up", replacement_cases(),
                         ids=[c[0] for c in replacement_cases()])
@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_a_generator_that_replaces_the_table_between_its_items(name, case, table, encoded, looked_up):
    a = registered("x")
    old = a.indexes  # kept alive, as above

    def items():
        yield "x"
        a.indexes = dict(table)
        yield "x"

    assert call(name, a, items()) == [0, encoded if name == "encode" else looked_up]


@pytest.mark.parametrize("make", [list, tuple], ids=["list", "tuple"])
def test_a_signal_is_seen_at_the_check_point_after_an_item_shifts_the_runs(on_signal, make):
    # Item 5 goes through get_symbol's own conversion, so the runs of items
    # served from the record start again at item 6: they must still end at
    # every multiple of the stride, where the signal it made pending is run.
    def interrupt():
        raise Interrupted

    on_signal(interrupt)
    a = registered("x", "y")
    items = [1] * (3 * STRIDE)
    items[5] = Arriving()
    with pytest.raises(Interrupted) as info:
        decode(a, make(items))
    assert info.value.__notes__ == [f"at item {STRIDE}"]


# ---------------------------------------------------------------------------
# The str-only table's rebuilding


@pytest.mark.parametrize("through", ["method", "encode"])
def test_a_rebuilt_table_takes_the_symbol_at_the_length_of_now(through):
    # z's hash registers a str, so its candidate index 1 is stale; its
    # comparison with y (its own __eq__ first, a subclass's) then empties the
    # dictionary while the insertion probes, and the runtime stores z where
    # no lookup finds it.  The mended table holds no entry of z: registered
    # again, z takes the length of now.
    y = Key("y")
    a = Alphabet()
    a.add_symbol(y)
    hashed = []

    class Late(Key):
        __slots__ = ()

        def __hash__(self):
            if not hashed:
                hashed.append(a.add_symbol("g"))
            return 3

    z = Late("z", a.indexes.clear)
    index = a.add_symbol(z) if through == "method" else encode(a, [z])[0]
    assert (hashed, index) == ([1], 2)
    assert a.symbols == [y, "g", z] and a.length == 3
    assert a.get_index(z) == 2


# ---------------------------------------------------------------------------
# Other threads run during a long call


@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_other_threads_run_during_a_long_call(name):
    # The call's items come from builtins alone and end once another thread
    # has acted; that thread acts only once the call has taken an item.  If
    # the call never let it run, the items end at LIMIT instead: the test
    # fails, after a while, and does not hang.  No Python code runs for an
    # item (the symbol is a tuple, hashed in C), so only the call's own
    # check points can let the thread in.
    LIMIT = 2**22
    symbol = tuple(range(1000))
    a = Alphabet()
    if name == "encode":
        a.add_symbol(symbol)
    acted = []
    taken = itertools.count()
    items = itertools.islice(
        map(operator.itemgetter(0), zip(itertools.repeat(symbol), iter(acted.__len__, 1), taken)),
        LIMIT,
    )
    stop = threading.Event()

    def other():
        while repr(taken) == "count(0)" and not stop.is_set():
            pass
        acted.append(True)

    thread = threading.Thread(target=other)
    thread.start()
    try:
        result = call(name, a, items)
    finally:
        stop.set()
        thread.join(timeout=600)
    assert not thread.is_alive()
    assert 0 < len(result) < LIMIT
    assert set(result) == ({0} if name == "encode" else {-1})


# ---------------------------------------------------------------------------
# The window's bounds, against a table swapped for a small one


N = 3_000_000  # entries of the large table


def small_tables():
    """(id, the table a hash puts in place of the large one, as code run in
    the child, where `last` is the list of the items after the hash, and
    whether the window must be forced on to run on it)."""
    return [
        # The window runs on these only when made to.
        ("empty", "{}", True),
        ("one entry", "{last[7]: 7}", True),
        # Large enough for the window to run on it by its size, and still
        # far smaller than the large one.
        ("a smaller large table",
         "{**{f't{i}': i for i in range(max(paths.get('str_window_bytes', 0) // 64, 100_000))},"
         " **{s: j for j, s in enumerate(last) if j % 10 == 3}}", False),
    ]


@pytest.mark.parametrize("case, small, force", small_tables(), ids=[c[0] for c in small_tables()])
@pytest.mark.parametrize("name", ["encode", "lookup"])
def test_a_hash_that_swaps_a_large_table_for_a_small_one(run_python, name, case, small, force):
    # The window's rings hold entry numbers of a table of three million
    # entries when a hash swaps it for a far smaller one: each read they
    # feed must stay inside the smaller one.  In a child of its own, so that
    # a read far outside it is a failure of this test, not the end of the
    # suite.
    paths = mirel._bulk._fast_paths()
    off = {"str_peek", "str_window"} & set(paths.get("switched_off", ()))
    if off:
        pytest.skip(f"switched off by MIREL_FAST_PATHS: {', '.join(sorted(off))}")
    if force and not hasattr(mirel._bulk, "_str_window"):
        pytest.skip("the window cannot be made to run on a small table")
    code = textwrap.dedent(f"""
        import mirel, mirel._bulk
        from mirel.alphabet import Alphabet
        if {force}:
            mirel._bulk._str_window("on")
        a = Alphabet()
        symbols = [f"s{{i}}" for i in range({N})]
        mirel.encode(a, symbols)
        last = symbols[-40:]
        del symbols
        paths = mirel._bulk._fast_paths()
        small = {small}

        class Swap:
            def __hash__(self):
                a.indexes = small
                return 1

        print([small.get(s) for s in last])
        print(mirel.{name}(a, last + [Swap()] + last).tolist())
        after = mirel._bulk._fast_paths()
        print({{k: after[k] - paths[k] for k in ("str_peeked", "str_windowed") if k in paths}})
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    known, result, counted = map(eval, done.stdout.splitlines())
    if name == "encode":
        # Swap registered at the length, then the symbols the small table
        # lacks, in turn.
        fresh = iter(range(N + 1, N + 41))
        expected = list(range(N - 40, N)) + [N] + [next(fresh) if v is None else v for v in known]
    else:
        expected = list(range(N - 40, N)) + [-1] + [-1 if v is None else v for v in known]
    assert result == expected
    assert counted["str_peeked"] >= 40  # the large table's str at least answered from it
    if "str_windowed" in counted:
        assert counted["str_windowed"] == 81  # every item, after the swap too
