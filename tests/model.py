"""A pure-Python model of ``mirel.alphabet.Alphabet``.

It states the observable behaviour of the extension type as plain Python:
the three fields, the conversions and type tests of the attribute setters,
registration and lookup, the text form, equality and the state tuple.  The
state-machine test runs every operation on this model and on the extension
side by side and demands the same results, the same exceptions with the same
messages, and the same fields afterwards.

Argument binding (counts, keywords and their messages) is not modelled: the
model's methods take their one parameter the ordinary Python way, under the
same name, so calls by position and by keyword work alike on both.
"""

import warnings

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

FULL_MESSAGE = "Alphabet is full: it holds at most 2147483647 symbols"
TEMPLATE = "{{length: {}, indexes: {}, symbols: {}}}"

_HEAPTYPE = 1 << 9
_MISSING = object()


class LooseOverflowError(OverflowError):
    """An OverflowError whose text is the runtime's and not fixed here.

    The comparison of model and extension checks only the type of such an
    error (an ``int`` outside the 32-bit range), not its message.
    """


def type_name(tp):
    """The C-level name of a type, as the runtime's messages print it.

    Classes defined in Python carry their bare name; built-in types outside
    ``builtins`` carry their dotted name.
    """
    if tp.__flags__ & _HEAPTYPE or tp.__module__ == "builtins":
        return tp.__name__
    return f"{tp.__module__}.{tp.__qualname__}"


def to_int32(value):
    """Convert ``value`` to a 32-bit signed integer, or raise.

    ``int`` and its subclasses give their stored value without any call.
    Anything else goes through its type's ``__int__``; ``__index__`` is never
    asked.
    """
    if isinstance(value, int):
        number = int.__int__(value)  # the stored value, whatever __int__ says
    else:
        convert = getattr(type(value), "__int__", None)
        if convert is None:
            raise TypeError("an integer is required")
        result = convert(value)
        if type(result) is not int:
            name = type_name(type(result))[:200]
            if not isinstance(result, int):
                raise TypeError(f"__int__ returned non-int (type {name})")
            warnings.warn(
                f"__int__ returned non-int (type {name}).  The ability to return"
                " an instance of a strict subclass of int is deprecated, and may"
                " be removed in a future version of Python.",
                DeprecationWarning,
                stacklevel=1,
            )
        number = int.__int__(result)
    if not INT32_MIN <= number <= INT32_MAX:
        raise LooseOverflowError("int out of the 32-bit range")
    return number


def check_exact(value, tp):
    """Accept exactly ``tp`` (``dict`` or ``list``) or None; refuse subclasses."""
    if value is not None and type(value) is not tp:
        raise TypeError(
            f"Expected {tp.__name__}, got {type_name(type(value))[:200]}"
        )


def truth(value):
    return bool(value)


def unpack(state, count):
    """Take exactly ``count`` items from ``state``.

    An exact tuple or list is read by position; anything else is iterated and
    asked for at most ``count + 1`` items.
    """

    def too_few(got):
        return ValueError(
            f"need more than {got} value{'' if got == 1 else 's'} to unpack"
        )

    too_many = ValueError(f"too many values to unpack (expected {count})")
    if type(state) is tuple or type(state) is list:
        if len(state) > count:
            raise too_many
        if len(state) < count:
            raise too_few(len(state))
        return tuple(state)
    iterator = iter(state)
    items = []
    for _ in range(count):
        try:
            items.append(next(iterator))
        except StopIteration:
            raise too_few(len(items)) from None
    try:
        next(iterator)
    except StopIteration:
        return tuple(items)
    raise too_many


def _no_attribute(name):
    return AttributeError(f"'NoneType' object has no attribute '{name}'")


class Alphabet:
    """Symbols to dense indexes 0, 1, 2, ... in order of registration."""

    __slots__ = ("_length", "_indexes", "_symbols")
    __hash__ = None

    def __new__(cls, *args, **kwargs):
        # The fields are made here, not in __init__, because copying and
        # unpickling make the instance without running __init__.
        self = super().__new__(cls)
        self._length = 0
        self._indexes = {}
        self._symbols = []
        return self

    def __init__(self, *args, **kwargs):
        pass

    # -- attributes ---------------------------------------------------------

    @property
    def length(self):
        return self._length

    @length.setter
    def length(self, value):
        self._length = to_int32(value)

    @length.deleter
    def length(self):
        raise NotImplementedError("__del__")

    @property
    def indexes(self):
        return self._indexes

    @indexes.setter
    def indexes(self, value):
        check_exact(value, dict)
        self._indexes = value

    @indexes.deleter
    def indexes(self):
        self._indexes = None

    @property
    def symbols(self):
        return self._symbols

    @symbols.setter
    def symbols(self, value):
        check_exact(value, list)
        self._symbols = value

    @symbols.deleter
    def symbols(self):
        self._symbols = None

    # -- registration and lookup ------------------------------------------

    def add_symbol(self, symbol):
        indexes = self._indexes
        if indexes is None:
            raise _no_attribute("setdefault")
        size = len(indexes)
        stored = indexes.setdefault(symbol, self._length)
        inserted = len(indexes) != size
        try:
            # The registration is decided by comparing the stored index with
            # the length, not by whether the key was new.
            index = to_int32(stored)
            if index == self._length:
                if self._symbols is None:
                    raise _no_attribute("append")
                if self._length == INT32_MAX:
                    raise OverflowError(FULL_MESSAGE)
                self._symbols.append(symbol)
                self._length += 1
        except BaseException:
            # A failed registration takes back the key it inserted.
            if inserted:
                del indexes[symbol]
            raise
        return index

    def get_index(self, symbol):
        indexes = self._indexes
        if indexes is None:
            raise _no_attribute("get")
        stored = indexes.get(symbol, _MISSING)
        return -1 if stored is _MISSING else stored

    def get_symbol(self, index):
        index = to_int32(index)
        # Negative indexes never count from the end.
        if index < 0 or index >= self._length:
            return None
        if self._symbols is None:
            raise TypeError("'NoneType' object is not subscriptable")
        return self._symbols[index]  # the list may be shorter than length

    # -- text form, equality, state --------------------------------------

    def __repr__(self):
        return TEMPLATE.format(self._length, self._indexes, self._symbols)

    def __getstate__(self):
        return (self._length, self._indexes, self._symbols)

    def __setstate__(self, state):
        length, indexes, symbols = unpack(state, 3)
        # Everything is checked before any field changes, so a refused state
        # leaves the alphabet as it was.
        length = to_int32(length)
        check_exact(indexes, dict)
        check_exact(symbols, list)
        self._length = length
        self._indexes = indexes
        self._symbols = symbols

    def __is_equal__(self, other):
        result = self._length == other.length
        if not truth(result):
            return result
        result = self._indexes == other.indexes
        if not truth(result):
            return result
        return self._symbols == other.symbols

    def __eq__(self, other):
        return self.__is_equal__(other)

    def __ne__(self, other):
        return not truth(self.__is_equal__(other))

    def _ordering(self, other):
        if __debug__:
            raise AssertionError
        return None

    __lt__ = __le__ = __gt__ = __ge__ = _ordering

    def __reduce_ex__(self, protocol):
        # The extension type is a static type, which the default reduction
        # refuses below protocol 2.
        if protocol < 2:
            raise TypeError(f"cannot pickle {type(self).__name__!r} object")
        return object.__reduce_ex__(self, protocol)
