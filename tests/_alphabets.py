"""Small builders of alphabets shared by the test modules."""

from mirel.alphabet import Alphabet


def registered(*symbols, cls=Alphabet):
    """An alphabet of `cls` with `symbols` registered in order."""
    a = cls()
    for s in symbols:
        a.add_symbol(s)
    return a


def with_fields(*symbols, **fields):
    """`registered(*symbols)` with some fields then set directly."""
    a = registered(*symbols)
    for name, value in fields.items():
        setattr(a, name, value)
    return a
