"""Executable description of what an Alphabet operation must do.

The fuzzer snapshots an alphabet's three fields before each well-behaved
operation, runs the operation here on copies of them, runs it on the real
object, and compares the outcome and the fields afterwards.  Keeping this
model free of any knowledge of the C++ code is the point: it is written from
the documented behaviour only, so both have to agree by construction.

Every function either returns the operation's result (updating the model
`State` in place) or raises `Expected`, which names the exception type the
real operation has to raise and, where the message is fixed, its text.
A failed operation leaves the model state untouched: the alphabet is
documented to change nothing on failure.
"""

from __future__ import annotations

import warnings

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

NONE_ATTR = "'NoneType' object has no attribute '{}'"
FULL = "Alphabet is full: it holds at most 2147483647 symbols"
NO_INT = "an integer is required"

# Parameter name of each one-parameter method, as keyword names are bound.
PARAMS = {
    "get_symbol": "index",
    "get_index": "symbol",
    "add_symbol": "symbol",
    "__setstate__": "state",
    "__is_equal__": "other",
}
METHODS = (*PARAMS, "__getstate__")


class Expected(Exception):
    """The real call must raise `types` (one type or a tuple of them).

    `message` is compared exactly when given; None leaves the wording to the
    runtime (overflow texts, unhashable types and the like).
    """

    def __init__(self, types, message=None):
        super().__init__(types, message)
        self.types = types if isinstance(types, tuple) else (types,)
        self.message = message


class State:
    """The three fields of an alphabet, held as plain Python values."""

    __slots__ = ("length", "indexes", "symbols")

    def __init__(self, length, indexes, symbols):
        self.length = length
        self.indexes = indexes
        self.symbols = symbols

    @classmethod
    def of(cls, alphabet):
        """Snapshot: copies of the containers, the very objects inside."""
        d, s = alphabet.indexes, alphabet.symbols
        return cls(
            alphabet.length,
            None if d is None else dict(d),
            None if s is None else list(s),
        )


def tp_name(t, alphabet_type):
    # Static types report their dotted name, classes defined in Python only
    # their own name; the messages below quote what the runtime stores.
    return "mirel.alphabet.Alphabet" if t is alphabet_type else t.__name__


def to_int32(value, deprecation_is_error):
    """The integer conversion every index, length and stored value goes through."""
    if isinstance(value, int):
        # The stored value counts, whatever __int__ an int subclass defines.
        v = int.__int__(value)
    else:
        slot = getattr(type(value), "__int__", None)
        if slot is None:
            raise Expected(TypeError, NO_INT)
        try:
            result = slot(value)
        except BaseException as e:  # whatever __int__ raises stands
            raise Expected(type(e)) from None
        if type(result) is int:
            v = result
        elif isinstance(result, int):
            if deprecation_is_error:
                raise Expected(DeprecationWarning)
            v = int.__int__(result)
        else:
            raise Expected(
                TypeError, f"__int__ returned non-int (type {type(result).__name__})"
            )
    if not INT32_MIN <= v <= INT32_MAX:
        raise Expected(OverflowError)
    return v


def bind(method, nargs, kwnames):
    """Check a call shape; raise Expected for a refused one.

    `kwnames` are the keyword names in call order (str or str subclasses).
    """
    if method == "__getstate__":
        if nargs:
            raise Expected(
                TypeError,
                f"__getstate__() takes exactly 0 positional arguments ({nargs} given)",
            )
        if kwnames:
            raise Expected(
                TypeError,
                f"__getstate__() got an unexpected keyword argument '{kwnames[0]}'",
            )
        return
    param = PARAMS[method]
    count = TypeError, f"{method}() takes exactly 1 positional argument ({nargs} given)"
    if not kwnames:
        if nargs != 1:
            raise Expected(*count)
        return
    if nargs > 1:
        raise Expected(*count)
    for name in kwnames:
        if name == param:
            if nargs == 1:
                raise Expected(
                    TypeError,
                    f"{method}() got multiple values for keyword argument '{name}'",
                )
            continue
        raise Expected(
            TypeError, f"{method}() got an unexpected keyword argument '{name}'"
        )


def add_symbol(st, symbol, deprecation_is_error=False):
    d = st.indexes
    if d is None:
        raise Expected(AttributeError, NONE_ATTR.format("setdefault"))
    try:
        hash(symbol)
    except TypeError:
        raise Expected(TypeError) from None
    inserted = symbol not in d
    stored = d.setdefault(symbol, st.length)
    try:
        index = to_int32(stored, deprecation_is_error)
    except Expected:
        if inserted:  # cannot happen: the candidate always converts
            del d[symbol]
        raise
    if index != st.length:
        return index
    full = st.length == INT32_MAX
    if st.symbols is None or full:
        if inserted:
            del d[symbol]
        if st.symbols is None and full:
            # Both refusals are right here; neither changes anything.
            raise Expected((AttributeError, OverflowError))
        if full:
            raise Expected(OverflowError, FULL)
        raise Expected(AttributeError, NONE_ATTR.format("append"))
    st.symbols.append(symbol)
    st.length += 1
    return index


def get_index(st, symbol):
    d = st.indexes
    if d is None:
        raise Expected(AttributeError, NONE_ATTR.format("get"))
    try:
        hash(symbol)
    except TypeError:
        raise Expected(TypeError) from None
    return d.get(symbol, -1)


def get_symbol(st, index):
    """`index` has already been converted by the binding."""
    if index < 0 or index >= st.length:
        return None
    s = st.symbols
    if s is None:
        raise Expected(TypeError, "'NoneType' object is not subscriptable")
    if index < len(s):
        return s[index]
    raise Expected(IndexError)


def exact(value, t, alphabet_type):
    if value is None or type(value) is t:
        return value
    raise Expected(
        TypeError,
        f"Expected {t.__name__}, got {tp_name(type(value), alphabet_type)}",
    )


def set_length(st, value, deprecation_is_error=False):
    st.length = to_int32(value, deprecation_is_error)


def set_container(st, field, value, alphabet_type):
    setattr(st, field, exact(value, dict if field == "indexes" else list, alphabet_type))


def unpack3(state):
    """Fixed-count unpacking of three items, as __setstate__ does it."""
    if type(state) in (tuple, list):
        n = len(state)
        if n > 3:
            raise Expected(ValueError, "too many values to unpack (expected 3)")
        if n < 3:
            raise Expected(ValueError, _need_more(n))
        return tuple(state)
    try:
        it = iter(state)
    except TypeError:
        raise Expected(TypeError) from None
    items = []
    for k in range(3):
        try:
            items.append(next(it))
        except StopIteration:
            raise Expected(ValueError, _need_more(k)) from None
        except BaseException as e:
            raise Expected(type(e)) from None
    try:
        next(it)
    except StopIteration:
        return tuple(items)
    except BaseException as e:
        raise Expected(type(e)) from None
    raise Expected(ValueError, "too many values to unpack (expected 3)")


def _need_more(k):
    return f"need more than {k} value{'' if k == 1 else 's'} to unpack"


def setstate(st, state, alphabet_type, deprecation_is_error=False):
    # Everything is checked before anything is stored: a refused state
    # leaves the alphabet exactly as it was.
    length, indexes, symbols = unpack3(state)
    length = to_int32(length, deprecation_is_error)
    exact(indexes, dict, alphabet_type)
    exact(symbols, list, alphabet_type)
    st.length, st.indexes, st.symbols = length, indexes, symbols


def is_equal(st, other):
    """Python's `and` over the three comparisons, reading `other` lazily.

    Only for an `other` whose attributes and comparisons run no code that
    changes anything, so that evaluating them here and in the real call
    gives the same objects.
    """
    r = st.length == _attr(other, "length")
    if not r:
        return r
    r = st.indexes == _attr(other, "indexes")
    if not r:
        return r
    return st.symbols == _attr(other, "symbols")


def _attr(obj, name):
    try:
        return getattr(obj, name)
    except AttributeError:
        raise Expected(AttributeError) from None


def text(st):
    return "{{length: {}, indexes: {}, symbols: {}}}".format(
        st.length, st.indexes, st.symbols
    )


def consistent(st):
    """What add_symbol keeps true from a new alphabet on."""
    d, s = st.indexes, st.symbols
    if d is None or s is None or not (st.length == len(d) == len(s)):
        return False
    for i, sym in enumerate(s):
        v = d.get(sym)
        if type(v) is not int or v != i:
            return False
    return True


def silence_int_deprecation(error):
    """Filter for the DeprecationWarning of an __int__ returning an int subclass."""
    warnings.filterwarnings(
        "error" if error else "ignore",
        message=r"__int__ returned non-int",
        category=DeprecationWarning,
    )
