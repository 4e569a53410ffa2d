"""mirel: fast symbol tables for Python.

The extension submodule :mod:`mirel.alphabet` holds the one class,
:class:`~mirel.alphabet.Alphabet`, a dense two-way mapping between hashable
symbols and the indexes 0, 1, 2, ... in order of first registration.

Beside it, :func:`encode`, :func:`lookup` and :func:`decode` apply the
class's per-item methods to a whole sequence in one call.
"""

from mirel._bulk import decode, encode, lookup

__all__ = ["decode", "encode", "lookup"]
