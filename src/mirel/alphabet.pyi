"""A dense two-way mapping between hashable symbols and the indexes 0, 1, 2, ...

Symbols are numbered in the order of their first registration; nothing is
ever removed or renumbered.
"""

from collections.abc import Hashable
from typing import Any, ClassVar, Self, SupportsInt

from typing_extensions import disjoint_base

# The instance layout is fixed in C++: a class cannot derive from Alphabet
# and from another such built-in type at once.
@disjoint_base
class Alphabet:
    """Symbol -> index and index -> symbol, both in expected constant time."""

    # Equality is defined and hashing is not: alphabets are unhashable, so an
    # alphabet can be neither a dictionary key nor a symbol of another one.
    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __new__(cls, *args: object, **kwargs: object) -> Self:
        """Makes an empty alphabet; any arguments are accepted and ignored."""

    @property
    def length(self) -> int:
        """The number of registered symbols: the index of the next new one.

        Any value with ``__int__`` that fits in 32 signed bits may be
        assigned; the attribute cannot be deleted.
        """

    @length.setter
    def length(self, value: SupportsInt) -> None: ...

    indexes: dict[Any, int] | None
    """Symbol -> index: the alphabet's own dictionary, not a copy.

    Only an exact ``dict`` (no subclass) or None may be assigned; deleting
    the attribute stores None, and so does the cycle collector when it breaks
    a cycle through the alphabet.
    """

    symbols: list[Any] | None
    """Index -> symbol: the alphabet's own list, not a copy.

    Only an exact ``list`` (no subclass) or None may be assigned; None
    appears in the same cases as for ``indexes``.
    """

    def add_symbol(self, symbol: Hashable) -> int:
        """Registers ``symbol`` if it is new and returns its index.

        Raises OverflowError when the alphabet already holds 2147483647
        symbols and ``symbol`` is new.
        """

    def get_index(self, symbol: Hashable) -> int:
        """Returns the index of ``symbol``, or -1 when it is not registered."""

    def get_symbol(self, index: SupportsInt) -> Any | None:
        """Returns the symbol at ``index``, or None outside 0 .. length - 1.

        A negative index never counts from the end.  An index outside the
        32-bit signed range raises OverflowError.
        """

    def __getstate__(self) -> tuple[int, dict[Any, int] | None, list[Any] | None]:
        """Returns (length, indexes, symbols), sharing the containers."""

    def __setstate__(
        self,
        state: tuple[SupportsInt, dict[Any, int] | None, list[Any] | None]
        | list[Any],
    ) -> None:
        """Replaces all three fields, or none of them when ``state`` is bad."""

    def __is_equal__(self, other: object) -> bool:
        """True when ``length``, ``indexes`` and ``symbols`` are all equal."""

    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __repr__(self) -> str: ...
