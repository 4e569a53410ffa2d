"""Reference and memory leaks of the bulk functions, and their behaviour when
memory runs out at each allocation in turn.

The leak cases follow test_leaks.py: a warm-up, then rounds of calls after
which the reference counts of every object involved and the number of
allocated memory blocks must be back where they were.
"""

import array
import functools
import textwrap
import warnings

import pytest

from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

from probes import fresh
from test_leaks import assert_no_leak, quick_collections  # noqa: F401 (a fixture)

CALLS = 2_000


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class OwnIter(bytearray):
    def __iter__(self):
        return iter(bytes(self))


class Sub(Alphabet):
    def add_symbol(self, symbol):
        return super().add_symbol(symbol)

    def get_index(self, symbol):
        return super().get_index(symbol)

    def get_symbol(self, index):
        return super().get_symbol(index)


@functools.cache
def large_world():
    """An alphabet large enough that decode fetches its symbols ahead, and
    indexes into it; made once, since decode changes none of it."""
    large = Alphabet()
    encode(large, [fresh(f"w{i}") for i in range(20_000)])
    ids = [i % 3001 * 7 for i in range(6000)]
    return large, ids, array.array("i", ids)


class World:
    def __init__(self):
        self.words = [fresh(w) for w in ("alpha", "beta", "gamma", "delta")]
        self.a = Alphabet()
        encode(self.a, self.words[:3])
        self.sub = Sub()
        encode(self.sub, self.words[:3])
        self.stream = self.words * 5
        self.tuple = tuple(self.stream)
        self.ids = [0, 2, 1, 7, -1] * 4
        self.ids_array = array.array("i", self.ids)
        self.ids_wide = array.array("Q", [0, 1, 2**40])
        self.big = 10**6 + 7
        self.huge = 2**40
        self.like = IntLike(1)
        self.unhashable = [fresh("unhashable")]
        self.default = fresh("default")
        self.stored = Alphabet()
        encode(self.stored, self.words[:2])
        self.stored.indexes[self.words[0]] = 1.5
        self.stored.indexes[self.words[1]] = fresh("text")
        self.negative = Alphabet()
        encode(self.negative, self.words[:2])
        self.negative.indexes[self.words[0]] = -1.5
        self.bools = memoryview(bytes([0, 2, 1, 9])).cast("?")
        self.own_iter = OwnIter([0, 2, 1, 7])
        self.broken = Alphabet()
        encode(self.broken, self.words[:2])
        self.broken.length = 5
        self.large, self.large_ids, self.large_array = large_world()

    def watched(self):
        return [
            self.a, self.a.indexes, self.a.symbols, *self.words, self.sub,
            self.sub.indexes, self.sub.symbols, self.stream, self.tuple,
            self.ids, self.ids_array, self.ids_wide, self.big, self.huge,
            self.like, self.unhashable, self.default, self.stored,
            self.stored.indexes, self.negative, self.negative.indexes,
            self.bools, self.own_iter, self.broken, self.broken.symbols,
            self.large, self.large.symbols, *self.large.symbols[:3001 * 7:7],
        ]


# (id, the call given the world, the exception it raises or None)
CASES = [
    ("encode list", lambda w: encode(w.a, w.stream), None),
    ("encode tuple", lambda w: encode(w.a, w.tuple), None),
    ("encode iterator", lambda w: encode(w.a, iter(w.stream)), None),
    ("encode generator", lambda w: encode(Alphabet(), (s for s in w.stream)), None),
    ("encode into a new alphabet", lambda w: encode(Alphabet(), w.stream), None),
    ("encode override", lambda w: encode(w.sub, w.stream), None),
    ("encode unhashable", lambda w: encode(w.a, [w.words[0], w.unhashable]), TypeError),
    ("encode stored float", lambda w: encode(w.stored, [w.words[0]]), None),
    ("encode stored str", lambda w: encode(w.stored, [w.words[1]]), TypeError),
    ("lookup list", lambda w: lookup(w.a, w.stream), None),
    ("lookup default", lambda w: lookup(w.a, w.stream, default=w.big), None),
    ("lookup override", lambda w: lookup(w.sub, w.tuple), None),
    ("lookup unhashable", lambda w: lookup(w.a, [w.unhashable]), TypeError),
    ("lookup stored float", lambda w: lookup(w.stored, [w.words[0]]), None),
    ("lookup stored -1.5", lambda w: lookup(w.negative, w.words[:2], w.big), None),
    ("lookup bad default", lambda w: lookup(w.a, w.stream, w.huge), OverflowError),
    ("decode list", lambda w: decode(w.a, w.ids), None),
    ("decode array", lambda w: decode(w.a, w.ids_array, w.default), None),
    ("decode iterator", lambda w: decode(w.a, iter(w.ids), w.default), None),
    # No size known: every item goes past the room made at the start.
    ("decode generator", lambda w: decode(w.a, (i for i in w.ids), w.default), None),
    ("decode generator, then str", lambda w: decode(w.a, (i for i in w.ids + ["x"])), TypeError),
    ("decode bools", lambda w: decode(w.a, w.bools, w.default), None),
    ("decode buffer iterated in Python", lambda w: decode(w.a, w.own_iter, w.default), None),
    ("decode override", lambda w: decode(w.sub, w.ids_array, w.default), None),
    ("decode __int__", lambda w: decode(w.a, [w.like, w.like], w.default), None),
    ("decode huge", lambda w: decode(w.a, [0, w.huge]), OverflowError),
    ("decode wide buffer", lambda w: decode(w.a, w.ids_wide), OverflowError),
    ("decode past the list", lambda w: decode(w.broken, [0, 3]), IndexError),
    ("decode str", lambda w: decode(w.a, [0, w.words[0]]), TypeError),
    ("decode large list", lambda w: decode(w.large, w.large_ids), None),
    ("decode large array", lambda w: decode(w.large, w.large_array), None),
    ("decode large, then str", lambda w: decode(w.large, w.large_ids + ["x"]), TypeError),
    ("not an alphabet", lambda w: decode(w.ids, w.ids), TypeError),
]


@pytest.mark.usefixtures("quick_collections")
@pytest.mark.parametrize("name, operation, raises", CASES, ids=[c[0] for c in CASES])
def test_no_leak(name, operation, raises):
    w = World()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if raises is None:
            operation(w)
        else:
            with pytest.raises(raises):
                operation(w)
        assert_no_leak(operation, w, w.watched(), CALLS // 5, CALLS)


# Each call is repeated with the allocator failing from its i-th allocation
# on, for i = 0, 1, 2, ... until the call gets through; then with only the
# i-th allocation failing, for every i up to that count.  Every attempt must
# end in MemoryError or the call's own exception (or succeed, when the one
# failure was recovered from), never in a crash, a SystemError or an
# exception left pending.  The inputs are made before the allocator is
# broken: the interpreter itself does not survive every failure of its own
# (a generator expression made while allocations fail can corrupt it), and
# only the bulk functions are under test here.
SWEEP = textwrap.dedent(
    """
    import array, sys, _testcapi
    from mirel import decode, encode, lookup
    from mirel.alphabet import Alphabet

    class Sub(Alphabet):
        def add_symbol(self, symbol):
            return super().add_symbol(symbol)

    class IntLike:
        def __int__(self):
            return 1

    def words(n):
        return [f"w{i}" for i in range(n)]

    def base():
        a = Alphabet()
        encode(a, words(3))
        return a

    def stored():
        a = base()
        a.indexes["w0"] = 2.0
        return a

    LARGE = base()
    for w in words(22_000):
        LARGE.add_symbol(w)

    def large():
        return LARGE

    def counting(n):
        return (i % 4 for i in range(n))

    def symbols(n):
        return (w for w in words(n))

    # name: (make the arguments, the exception the call raises or None)
    CASES = {
        "encode": (lambda: (encode, base(), words(40) + ["w1"]), None),
        "encode iterator": (lambda: (encode, base(), iter(words(20))), None),
        "encode generator": (lambda: (encode, base(), symbols(70)), None),
        "encode override": (lambda: (encode, Sub(), words(10)), None),
        "encode unhashable": (lambda: (encode, base(), ["w0", []]), TypeError),
        "lookup": (lambda: (lookup, base(), words(30), -7), None),
        "lookup stored float": (lambda: (lookup, stored(), ["w0", "w1"]), None),
        "lookup large": (lambda: (lookup, large(), words(22_000)[::500]), None),
        "decode list": (lambda: (decode, base(), [0, 1, 2, 9, 1.5, IntLike()] * 5, "?"), None),
        "decode array": (lambda: (decode, base(), array.array("q", [0, 2, 1, -1] * 20)), None),
        "decode bools": (lambda: (decode, base(), memoryview(bytes([0, 2, 1] * 9)).cast("?")), None),
        "decode generator": (lambda: (decode, base(), counting(30)), None),
        "decode huge": (lambda: (decode, base(), [0, 2**40]), OverflowError),
    }

    def attempt(make, start, stop):
        func, *args = make()
        _testcapi.set_nomemory(start, stop)
        try:
            func(*args)
        except MemoryError:
            return MemoryError
        except Exception as exc:
            return exc
        finally:
            _testcapi.remove_mem_hooks()
        return None

    def expected_outcome(outcome, expected):
        return outcome is None if expected is None else type(outcome) is expected

    for name, (make, expected) in CASES.items():
        for count in range(100_000):
            outcome = attempt(make, count, 0)
            if outcome is not MemoryError:
                break
        # The first attempt that gets through ends the sweep.
        if not expected_outcome(outcome, expected):
            print(f"{name}: attempt {count} ended in {outcome!r}")
            sys.exit(1)
        for i in range(count + 1):
            outcome = attempt(make, i, i + 1)
            if outcome is not MemoryError and not expected_outcome(outcome, expected):
                print(f"{name}: single failure {i} ended in {outcome!r}")
                sys.exit(1)
        print(name, count)
    import gc
    gc.collect()  # finds objects freed too early, if any
    print("ok")
    """
)


def test_allocation_failures(run_python):
    pytest.importorskip("_testcapi")
    result = run_python(SWEEP)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.rstrip().endswith("ok"), result.stdout + result.stderr


# With one allocation failing, an encode that stops at item k has applied
# items 0 .. k-1 and not item k, has hashed every symbol before k once and
# none after it, and item k no more often than one add_symbol that fails
# does: the room for an answer is made before the symbol is offered, so a
# failed growth never follows a registration, and nothing is retried.
REFUSALS = textwrap.dedent(
    """
    import collections, sys, _testcapi
    from mirel import encode
    from mirel.alphabet import Alphabet

    hashes = collections.Counter()

    class Counted:
        def __init__(self, i):
            self.i = i
        def __hash__(self):
            hashes[self.i] += 1
            return self.i
        def __eq__(self, other):
            return isinstance(other, Counted) and other.i == self.i

    def method_hashes(i):
        a, x = Alphabet(), Counted(-1)
        hashes.clear()
        _testcapi.set_nomemory(i, i + 1)
        try:
            a.add_symbol(x)
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        return hashes[-1]

    MOST = max(method_hashes(i) for i in range(100))
    N = 200
    ITEMS = [Counted(i) for i in range(N)]
    MAKERS = {"list": list, "generator": lambda s: (x for x in s)}
    refused = 0
    for kind, make in MAKERS.items():
        for i in range(2_000):
            a = Alphabet()
            items = make(ITEMS)
            hashes.clear()
            _testcapi.set_nomemory(i, i + 1)
            try:
                encode(a, items)
            except MemoryError as exc:
                error = exc
            else:
                error = None
            finally:
                _testcapi.remove_mem_hooks()
            if error is None:
                k = N
            elif hasattr(error, "__notes__"):
                refused += 1
                [note] = error.__notes__
                k = int(note.removeprefix("at item "))
            else:
                # Before the first item, or in making the result.
                k = a.length
                assert k in (0, N), (kind, i, k)
            # The method's own failure may keep the key of item k in the
            # dictionary, never in the list.
            assert a.symbols == ITEMS[:k] and a.length == k, (kind, i, k, a.length)
            assert all(hashes[j] == 1 for j in range(k)), (kind, i, k)
            assert hashes[k] <= MOST and sum(hashes.values()) == k + hashes[k], (kind, i, k, hashes)
    assert refused > 0
    print("ok")
    """
)


def test_a_refused_registration_is_not_applied_and_hashes_once(run_python):
    pytest.importorskip("_testcapi")
    result = run_python(REFUSALS)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok", result.stdout + result.stderr
