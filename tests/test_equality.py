"""Equality, inequality and the refused orderings of alphabets."""

import operator
import subprocess
import sys
from types import SimpleNamespace

import pytest

from mirel.alphabet import Alphabet

from _alphabets import registered, with_fields
from probes import Boom, BoolRaises, EqGives, EqRaises, Falsy

RICHCMP = "mirel.alphabet.Alphabet.__richcmp__"
IS_EQUAL = "mirel.alphabet.Alphabet.__is_equal__"

ORDERINGS = [operator.lt, operator.le, operator.gt, operator.ge]


class Sure(Alphabet):
    """Equal to the string "same" and to nothing else."""

    def __is_equal__(self, other):
        return type(other) is str and other == "same"


class Undecided(Alphabet):
    def __is_equal__(self, other):
        raise LookupError("undecided")


class Odd(Alphabet):
    def __is_equal__(self, other):
        return BoolRaises()


# --- alphabets and look-alikes ----------------------------------------------------


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (registered(), registered(), True),
        (registered("a", "b"), registered("a", "b"), True),
        (registered("a"), registered(), False),
        (registered("a", "b"), registered("b", "a"), False),
        (registered("a"), with_fields("a", length=5), False),
        (registered("a"), with_fields("a", indexes={"a": 1}), False),
        (registered("a"), with_fields("a", symbols=["b"]), False),
        (with_fields(indexes=None, symbols=None), with_fields(indexes=None, symbols=None), True),
        (registered(), with_fields(indexes=None), False),
        (registered(), with_fields(symbols=None), False),
    ],
)
def test_alphabets(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is (not equal)
    assert left.__is_equal__(right) is equal
    assert left.__is_equal__(other=right) is equal


def test_look_alike_compares_equal(abc):
    twin = SimpleNamespace(length=3, indexes={"a": 0, "b": 1, "c": 2}, symbols=["a", "b", "c"])
    assert (abc == twin) is True
    assert (abc != twin) is False
    twin.symbols = ["a", "b"]
    assert (abc == twin) is False


@pytest.mark.parametrize(
    "other",
    [
        SimpleNamespace(length=4),
        SimpleNamespace(length=3, indexes={}),  # unequal before symbols is read
    ],
)
def test_unequal_look_alike_needs_no_further_attributes(abc, other):
    assert (abc == other) is False
    assert (abc != other) is True


def test_false_object_returned_as_is(abc):
    falsy = Falsy()
    other = SimpleNamespace(length=EqGives(falsy))
    assert (abc == other) is falsy
    assert abc.__is_equal__(other) is falsy
    assert (abc != other) is True


def test_last_result_returned_whatever_its_truth(abc):
    result = object()
    other = SimpleNamespace(length=EqGives("yes"), indexes=EqGives(7), symbols=EqGives(result))
    assert (abc == other) is result
    assert (abc != other) is False


@pytest.mark.parametrize(
    "left, right, error, message",
    [
        (Alphabet(), 5, AttributeError, "'int' object has no attribute 'length'"),
        (Alphabet(), None, AttributeError, "'NoneType' object has no attribute 'length'"),
        (5, Alphabet(), AttributeError, "'int' object has no attribute 'length'"),
        (None, Alphabet(), AttributeError, "'NoneType' object has no attribute 'length'"),
        (
            Alphabet(),
            SimpleNamespace(length=0),
            AttributeError,
            "'types.SimpleNamespace' object has no attribute 'indexes'",
        ),
        (
            Alphabet(),
            SimpleNamespace(length=0, indexes={}),
            AttributeError,
            "'types.SimpleNamespace' object has no attribute 'symbols'",
        ),
        (Alphabet(), SimpleNamespace(length=EqGives(BoolRaises())), Boom, "no truth"),
        (Alphabet(), SimpleNamespace(length=EqRaises()), Boom, "no eq"),
        (Alphabet(), SimpleNamespace(length=0, indexes=EqRaises()), Boom, "no eq"),
    ],
)
@pytest.mark.parametrize("compare", [operator.eq, operator.ne])
def test_comparison_errors(assert_entries, compare, left, right, error, message):
    with pytest.raises(error) as exc:
        compare(left, right)
    assert str(exc.value) == message
    assert_entries(exc.value, RICHCMP, IS_EQUAL, innermost=error is AttributeError)


def test_is_equal_errors(assert_entries):
    # Its argument errors are those of every method (test_binding.py).
    a = Alphabet()
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'length'$") as exc:
        a.__is_equal__(5)
    assert_entries(exc.value, IS_EQUAL)


# --- subclasses that decide equality themselves ---------------------------------


def test_subclass_redefines_equality():
    s = Sure()
    assert (s == "same") is True
    assert (s != "same") is False
    assert (s == Sure()) is False
    assert (s != Sure()) is True
    # The inherited method still compares the three fields.
    assert Alphabet.__is_equal__(s, Sure()) is True


@pytest.mark.parametrize(
    "cls, compare, error, entries",
    [
        (Undecided, operator.eq, LookupError, [RICHCMP]),
        (Undecided, operator.ne, LookupError, [RICHCMP]),
        (Odd, operator.ne, Boom, [RICHCMP]),
    ],
)
def test_subclass_equality_errors(assert_entries, cls, compare, error, entries):
    with pytest.raises(error) as exc:
        compare(cls(), Alphabet())
    assert_entries(exc.value, *entries, innermost=False)


def test_subclass_result_returned_unchanged():
    result = Odd() == Alphabet()
    assert type(result) is BoolRaises


# --- orderings ----------------------------------------------------------------------


@pytest.mark.parametrize("compare", ORDERINGS)
@pytest.mark.parametrize("left, right", [(Alphabet(), Alphabet()), (Alphabet(), 5), (None, Alphabet())])
def test_orderings_refused(assert_entries, compare, left, right):
    with pytest.raises(AssertionError) as exc:
        compare(left, right)
    assert str(exc.value) == ""
    assert exc.value.args == ()
    assert type(exc.value) is AssertionError
    assert_entries(exc.value, RICHCMP)


def test_orderings_give_none_when_optimised():
    code = (
        "from mirel.alphabet import Alphabet\n"
        "a, b = Alphabet(), Alphabet()\n"
        "print([a < b, a <= b, a > b, a >= b, a < 5, 5 < a, None >= a])\n"
        "print(a == b, a != b)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["[None, None, None, None, None, None, None]", "True False"]
