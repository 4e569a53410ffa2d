"""mirel: fast symbol tables for Python."""

from mirel._bulk import decode as decode, encode as encode, lookup as lookup

__version__: str

__all__ = ["decode", "encode", "lookup"]
