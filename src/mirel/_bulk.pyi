"""Bulk encode, lookup and decode for :class:`mirel.alphabet.Alphabet`."""

from array import array
from collections.abc import Buffer, Hashable, Iterable
from typing import Any, Protocol, SupportsInt, TypeVar, overload

from mirel.alphabet import Alphabet

_T = TypeVar("_T")

class _ArrowStream(Protocol):
    """An Arrow producer of a stream (pyarrow, polars, pandas, ...)."""

    def __arrow_c_stream__(self, requested_schema: object = None, /) -> object: ...

class _ArrowArray(Protocol):
    """An Arrow producer of one array."""

    def __arrow_c_array__(self, requested_schema: object = None, /) -> tuple[object, object]: ...

_Column = _ArrowStream | _ArrowArray

def encode(alphabet: Alphabet, symbols: Iterable[Hashable] | _Column, /) -> array[int]:
    """Registers each symbol in order, as ``alphabet.add_symbol`` does, and
    returns their indexes.  A ``str`` is refused with ``TypeError``: pass
    its tokens.

    An Arrow column of text or binary values (or a dictionary of them) is
    read as its Python values: str, bytes, and None for a null.

    An error at item k propagates after items 0 .. k-1 were registered,
    with the note ``at item k``.
    """

def lookup(
    alphabet: Alphabet, symbols: Iterable[Hashable] | _Column, /, default: SupportsInt = -1
) -> array[int]:
    """The index of each symbol, as ``alphabet.get_index`` gives it, with
    ``default`` in place of -1; registers nothing.  A ``str`` is refused
    with ``TypeError``."""

@overload
def decode(
    alphabet: Alphabet, indexes: Iterable[SupportsInt] | Buffer | _Column, /
) -> list[Any | None]:
    """The symbol at each index, as ``alphabet.get_symbol`` gives it, with
    ``default`` in place of None for an index out of range or a null of an
    Arrow column of integers."""

@overload
def decode(
    alphabet: Alphabet, indexes: Iterable[SupportsInt] | Buffer | _Column, /, default: _T
) -> list[Any | _T]: ...
