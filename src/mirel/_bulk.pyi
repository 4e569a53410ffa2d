"""Bulk encode, lookup and decode for :class:`mirel.alphabet.Alphabet`."""

from array import array
from collections.abc import Buffer, Hashable, Iterable
from typing import Any, SupportsInt, TypeVar, overload

from mirel.alphabet import Alphabet

_T = TypeVar("_T")

def encode(alphabet: Alphabet, symbols: Iterable[Hashable], /) -> array[int]:
    """Registers each symbol in order, as ``alphabet.add_symbol`` does, and
    returns their indexes.  A ``str`` is refused with ``TypeError``: pass
    its tokens.

    An error at item k propagates after items 0 .. k-1 were registered,
    with the note ``at item k``.
    """

def lookup(
    alphabet: Alphabet, symbols: Iterable[Hashable], /, default: SupportsInt = -1
) -> array[int]:
    """The index of each symbol, as ``alphabet.get_index`` gives it, with
    ``default`` in place of -1; registers nothing.  A ``str`` is refused
    with ``TypeError``."""

@overload
def decode(
    alphabet: Alphabet, indexes: Iterable[SupportsInt] | Buffer, /
) -> list[Any | None]:
    """The symbol at each index, as ``alphabet.get_symbol`` gives it, with
    ``default`` in place of None for an index out of range."""

@overload
def decode(
    alphabet: Alphabet, indexes: Iterable[SupportsInt] | Buffer, /, default: _T
) -> list[Any | _T]: ...
