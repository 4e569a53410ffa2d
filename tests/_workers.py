"""Work done in child processes by the state-transfer tests.

Spawned workers find these functions by module name, so they live in a
module of their own that the children import; the tests directory is on the
parent's sys.path, which the children inherit.
"""

from mirel.alphabet import Alphabet


class Tagged(Alphabet):
    """A subclass that workers can rebuild by its qualified name."""


def echo(alphabet):
    return alphabet


def received(alphabet):
    """What arrived, in plain objects that do not depend on unpickling an alphabet."""
    return type(alphabet).__qualname__, alphabet.__getstate__()


def extend(alphabet, symbols):
    indexes = [alphabet.add_symbol(s) for s in symbols]
    return alphabet, indexes


def build(symbols, cls=Alphabet):
    alphabet = cls()
    for s in symbols:
        alphabet.add_symbol(s)
    return alphabet
