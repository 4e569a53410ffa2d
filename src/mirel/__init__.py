"""mirel: fast symbol tables for Python.

The extension submodule :mod:`mirel.alphabet` holds the one class,
:class:`~mirel.alphabet.Alphabet`, a dense two-way mapping between hashable
symbols and the indexes 0, 1, 2, ... in order of first registration.

Beside it, :func:`encode`, :func:`lookup` and :func:`decode` apply the
class's per-item methods to a whole sequence in one call.
"""

# Written by the build from meson.build, the one place the version stands.
from mirel._version import __version__

__all__ = ["decode", "encode", "lookup"]


def __getattr__(name):
    # The bulk functions are loaded on first use, not by `import mirel`:
    # their module imports mirel.alphabet, whose first import in a process
    # is an event of its own (it claims the process for one interpreter),
    # and importing the package should not set it off.
    if name in __all__:
        from mirel import _bulk

        value = getattr(_bulk, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
