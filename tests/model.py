"""A pure-Python model of ``mirel.alphabet.Alphabet``.

It states the observable behaviour of the extension type as plain Python:
the three fields, the conversions and type tests of the attribute setters,
registration and lookup, the text form, equality and the state tuple.  The
state-machine test runs every operation on this model and on the extension
side by side and demands the same results, the same exceptions with the same
messages, and the same fields afterwards.  The fuzzing harness
(fuzz/fuzz_alphabet.py) checks its well-behaved operations against this
model too, so a change of behaviour is stated here once for both.  The
model imports nothing but the standard library, so that the harness can load
it without the test suite's dependencies.

Argument binding (counts, keywords and their messages) is stated apart, by
``bind``: it decides whether a call shape is accepted and raises what the
extension raises for one that is not.  The model's methods themselves take
their one parameter the ordinary Python way, under the same name, so valid
calls by position and by keyword work alike on both.
"""

import warnings

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

FULL_MESSAGE = "Alphabet is full: it holds at most 2147483647 symbols"
TEMPLATE = "{{length: {}, indexes: {}, symbols: {}}}"

# The parameter name of each one-parameter method, as keywords bind to it.
PARAMS = {
    "get_symbol": "index",
    "get_index": "symbol",
    "add_symbol": "symbol",
    "__setstate__": "state",
    "__is_equal__": "other",
}
METHODS = (*PARAMS, "__getstate__")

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


def bind(method, nargs, kwnames):
    """Accept the shape of a call to ``method``, or raise its TypeError.

    ``nargs`` counts the positional arguments, ``kwnames`` are the keyword
    names in call order (``str`` or subclasses of it, compared by value).
    The first refusal found in this order is the one raised.
    """
    if method == "__getstate__":
        if nargs:
            raise TypeError(
                f"__getstate__() takes exactly 0 positional arguments ({nargs} given)"
            )
        if kwnames:
            raise TypeError(
                f"__getstate__() got an unexpected keyword argument '{kwnames[0]}'"
            )
        return
    param = PARAMS[method]
    count = f"{method}() takes exactly 1 positional argument ({nargs} given)"
    if nargs > 1 or (nargs == 0 and not kwnames):
        raise TypeError(count)
    for name in kwnames:
        if not name == param:
            raise TypeError(f"{method}() got an unexpected keyword argument '{name}'")
        if nargs == 1:
            raise TypeError(f"{method}() got multiple values for keyword argument '{name}'")


def consistent(alphabet):
    """Whether ``alphabet`` holds what registration alone keeps true.

    From a new alphabet on, ``add_symbol`` keeps ``length`` equal to the size
    of both containers and ``indexes[symbols[i]]`` an exact ``int`` equal to
    ``i``.  Works on the model and on the extension alike.
    """
    length, indexes, symbols = alphabet.length, alphabet.indexes, alphabet.symbols
    if indexes is None or symbols is None:
        return False
    if not length == len(indexes) == len(symbols):
        return False
    for i, symbol in enumerate(symbols):
        index = indexes.get(symbol)
        if type(index) is not int or index != i:
            return False
    return True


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
        if self._symbols is None or self._length == INT32_MAX:
            # A registration that cannot succeed looks first and inserts
            # nothing; when the look's hash made room, it goes on below.
            length, symbols = self._length, self._symbols
            stored = indexes.get(symbol, _MISSING)
            if stored is not _MISSING:
                return self._register_known(symbol, stored)
            unchanged = (self._length, self._symbols, self._indexes) == (length, symbols, indexes)
            if unchanged or self._symbols is None or self._length == INT32_MAX:
                raise _no_attribute("append") if self._symbols is None else OverflowError(FULL_MESSAGE)
        length = self._length
        size = len(indexes)
        stored = indexes.setdefault(symbol, length)
        if len(indexes) == size:
            return self._register_known(symbol, stored)
        try:
            # Symbols registered while the hash ran took the candidate: the
            # new one goes to the length of then.
            index = length
            while self._length != index and self._indexes is indexes:
                index = self._length
                indexes[symbol] = index
            if index == self._length:
                self._append(symbol)
        except BaseException:
            # Reached only when the hash changed the alphabet meanwhile.
            indexes.pop(symbol, None)
            raise
        return index

    def _register_known(self, symbol, stored):
        # The registration is decided by comparing the stored index with the
        # length, not by whether the key was new.
        index = to_int32(stored)
        if index == self._length:
            self._append(symbol)
        return index

    def _append(self, symbol):
        if self._symbols is None:
            raise _no_attribute("append")
        if self._length == INT32_MAX:
            raise OverflowError(FULL_MESSAGE)
        self._symbols.append(symbol)
        self._length += 1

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
