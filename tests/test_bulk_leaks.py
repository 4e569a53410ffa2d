"""Reference and memory leaks of the bulk functions, and their behaviour when
memory runs out at each allocation in turn.

The leak cases follow test_leaks.py: a warm-up, then rounds of calls after
which the reference counts of every object involved and the number of
allocated memory blocks must be back where they were.
"""

import os
import textwrap
import warnings

import pytest

from probes import BULK_CASES as CASES, BulkWorld as World, assert_no_leak

CALLS = 2_000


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
    sys.path.insert(0, TESTS)
    from mirel import decode, encode, lookup
    from mirel.alphabet import Alphabet
    from probes import IntLike, OverridingSub as Sub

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
        "decode list": (lambda: (decode, base(), [0, 1, 2, 9, 1.5, IntLike(1)] * 5, "?"), None),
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
).replace("TESTS", repr(os.path.dirname(os.path.abspath(__file__))))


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
