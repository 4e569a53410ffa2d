"""mirel: fast symbol tables for Python.

The extension submodule :mod:`mirel.alphabet` holds the one class,
:class:`~mirel.alphabet.Alphabet`, a dense two-way mapping between hashable
symbols and the indexes 0, 1, 2, ... in order of first registration.
"""

import importlib.metadata

# The installed distribution's own record, which the build took from
# meson.build: one version, written once.
__version__: str = importlib.metadata.version(__name__)
