"""The text form of an alphabet."""

import pytest

from mirel.alphabet import Alphabet

from _alphabets import registered, with_fields
from probes import Boom, ReprRaises, Sub

REPR = "mirel.alphabet.Alphabet.__repr__"


@pytest.mark.parametrize(
    "make, text",
    [
        (Alphabet, "{length: 0, indexes: {}, symbols: []}"),
        (lambda: registered("a", "b"), "{length: 2, indexes: {'a': 0, 'b': 1}, symbols: ['a', 'b']}"),
        (
            lambda: registered(1, None, (2, 3)),
            "{length: 3, indexes: {1: 0, None: 1, (2, 3): 2}, symbols: [1, None, (2, 3)]}",
        ),
        # Braces inside a symbol are text, not part of the template.
        (lambda: registered("{}", "{0}"), "{length: 2, indexes: {'{}': 0, '{0}': 1}, symbols: ['{}', '{0}']}"),
        (lambda: registered("x", cls=Sub), "{length: 1, indexes: {'x': 0}, symbols: ['x']}"),
        (lambda: with_fields(indexes=None, symbols=None), "{length: 0, indexes: None, symbols: None}"),
        (lambda: with_fields(length=-7), "{length: -7, indexes: {}, symbols: []}"),
        (lambda: with_fields(length=-(2**31)), "{length: -2147483648, indexes: {}, symbols: []}"),
        (lambda: with_fields(length=2**31 - 1, symbols=None), "{length: 2147483647, indexes: {}, symbols: None}"),
    ],
)
def test_text_form(make, text):
    a = make()
    assert repr(a) == text
    assert str(a) == text
    assert f"{a}" == text


@pytest.mark.parametrize("convert", [repr, str])
def test_symbol_whose_repr_raises(convert, assert_entries):
    a = registered("a", ReprRaises())
    with pytest.raises(Boom, match="^no repr$") as exc:
        convert(a)
    assert_entries(exc.value, REPR, innermost=False)
    assert a.length == 2
