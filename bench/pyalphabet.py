"""The pure-Python peer: the same symbol table as a ``__slots__`` class.

It gives the same results as ``mirel.alphabet.Alphabet`` on the benchmark
workloads (indexes, -1 for strangers, None out of range, the text form, the
state tuple that pickling carries, equality); it does not copy the module's
behaviour on broken or hostile input.
"""


class Alphabet:
    __slots__ = ("length", "indexes", "symbols")

    def __init__(self):
        self.length = 0
        self.indexes = {}
        self.symbols = []

    def add_symbol(self, symbol):
        length = self.length
        index = self.indexes.setdefault(symbol, length)
        if index == length:
            self.symbols.append(symbol)
            self.length = length + 1
        return index

    def get_index(self, symbol):
        return self.indexes.get(symbol, -1)

    def get_symbol(self, index):
        if 0 <= index < self.length:
            return self.symbols[index]
        return None

    def __getstate__(self):
        return (self.length, self.indexes, self.symbols)

    def __setstate__(self, state):
        self.length, self.indexes, self.symbols = state

    def __eq__(self, other):
        return (self.length == other.length and self.indexes == other.indexes
                and self.symbols == other.symbols)

    __hash__ = None

    def __repr__(self):
        return "{{length: {}, indexes: {}, symbols: {}}}".format(
            self.length, self.indexes, self.symbols)
