"""mirel: fast symbol tables for Python.

The extension submodule :mod:`mirel.alphabet` holds the one class,
:class:`~mirel.alphabet.Alphabet`, a dense two-way mapping between hashable
symbols and the indexes 0, 1, 2, ... in order of first registration.
"""
