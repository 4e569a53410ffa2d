"""Arrow columns in: ``mirel.encode`` and ``lookup`` on a column that an Arrow
library holds, against that library's own calls on the same column.

One workload's stream becomes, once, a pyarrow ``string`` array, the same
values as ``string_view``, a polars Series, a pandas Series of the ``str``
dtype (stored in Arrow) and a dictionary-encoded pyarrow array; every
candidate takes one of these, built before any timing, so that no side pays
for making its input.  A peer's row is paired with mirel's on the same column:
``dictionary_encode`` and ``index_in`` with the pyarrow ``string`` array,
the categorical cast with the polars Series, ``pd.factorize`` with the pandas
Series.  The candidates, their statements and the timing template are those
of ``bench/bulk.py``.
"""

from __future__ import annotations

from bulk import Candidate as C

OPS = ("arrow_encode", "arrow_lookup")
OP_LABEL = {"arrow_encode": "encode", "arrow_lookup": "lookup"}

# The columns, as the report names them; every candidate takes one.
COLUMNS = {
    "string": "pyarrow `string`",
    "view": "pyarrow `string_view`",
    "polars": "polars Series",
    "pandas": "pandas Series (`str`, in Arrow)",
    "dict": "pyarrow `dictionary<int32, string>`",
}
# The item-by-item loop over a pandas Series is seconds per million items:
# it runs on the shorter streams only.
PER_ITEM_MOST = 10 ** 6

NEW = "a = Alphabet()"
CODES = "(list(out), a.symbols)"


def mirel(name, label, stmt, result, column, setup="pass", most=None):
    return C(name, label, stmt, result, setup, "bulk", column=column, most=most)


def peer(name, label, stmt, result, column, setup="pass"):
    return C(name, label, stmt, result, setup, LIBRARY[column], column=column)


# The library that holds each column.
LIBRARY = {"string": "pyarrow", "view": "pyarrow", "dict": "pyarrow", "polars": "polars",
           "pandas": "pandas"}
CANDIDATES = {
    # First: the same call on the column's Python values, what every other
    # candidate's result is checked against.
    "arrow_encode": [
        mirel("mirel_pylist", "mirel.encode(a, col.to_pylist())",
              "out = encode(a, col.to_pylist())", CODES, "string", NEW),
        mirel("mirel_string", "mirel.encode(a, col)", "out = encode(a, col)", CODES, "string", NEW),
        mirel("mirel_view", "mirel.encode(a, col)", "out = encode(a, view)", CODES, "view", NEW),
        mirel("mirel_polars", "mirel.encode(a, col)", "out = encode(a, pls)", CODES, "polars",
              NEW),
        mirel("mirel_pandas", "mirel.encode(a, col)", "out = encode(a, pds)", CODES, "pandas",
              NEW),
        mirel("mirel_dict", "mirel.encode(a, col)", "out = encode(a, dcol)", CODES, "dict", NEW),
        # The column's distinct values alone, each new: what making and
        # registering the new symbols costs, per item of the column.  Not
        # compared: its codes are 0, 1, 2, ...
        mirel("mirel_unique", "mirel.encode(a, u), u = col.unique() made before",
              "out = encode(a, uniq)", None, "string", NEW),
        mirel("mirel_items", "mirel.encode(a, iter(col))", "out = encode(a, iter(pds))", CODES,
              "pandas", NEW, PER_ITEM_MOST),
        peer("pyarrow", "col.dictionary_encode()", "out = col.dictionary_encode()",
             "(out.indices.to_pylist(), out.dictionary.to_pylist())", "string"),
        # The vocabulary as Python objects too, as an alphabet holds it.
        peer("pyarrow_pylist", "col.dictionary_encode().dictionary.to_pylist()",
             "out = col.dictionary_encode(); syms = out.dictionary.to_pylist()",
             "(out.indices.to_pylist(), syms)", "string"),
        peer("pyarrow_view", "col.dictionary_encode()", "out = view.dictionary_encode()",
             "(out.indices.to_pylist(), out.dictionary.to_pylist())", "view"),
        # Categories of its own for every call, as in the list table.
        peer("polars", "col.cast(pl.Categorical)", "out = pls.cast(cat)",
             "(out.to_physical().to_list(), cat.categories.to_series().to_list())", "polars",
             "cat = pl.Categorical(pl.Categories.random())"),
        peer("pandas", "pd.factorize(col)", "out = pd.factorize(pds)",
             "(out[0].tolist(), out[1].tolist())", "pandas"),
    ],
    "arrow_lookup": [
        mirel("mirel_pylist", "mirel.lookup(a, col.to_pylist())",
              "out = lookup(full, col.to_pylist())", "list(out)", "string"),
        mirel("mirel_string", "mirel.lookup(a, col)", "out = lookup(full, col)", "list(out)",
              "string"),
        mirel("mirel_view", "mirel.lookup(a, col)", "out = lookup(full, view)", "list(out)",
              "view"),
        mirel("mirel_polars", "mirel.lookup(a, col)", "out = lookup(full, pls)", "list(out)",
              "polars"),
        mirel("mirel_pandas", "mirel.lookup(a, col)", "out = lookup(full, pds)", "list(out)",
              "pandas"),
        mirel("mirel_dict", "mirel.lookup(a, col)", "out = lookup(full, dcol)", "list(out)",
              "dict"),
        mirel("mirel_items", "mirel.lookup(a, iter(col))", "out = lookup(full, iter(pds))",
              "list(out)", "pandas", most=PER_ITEM_MOST),
        peer("pyarrow", "pc.index_in(col, value_set=V).fill_null(-1)",
             "out = pc.index_in(col, value_set=pav).fill_null(-1)", "out.to_pylist()", "string"),
        # index_in has no kernel for string_view: the cast is a pyarrow
        # user's way round it.
        peer("pyarrow_view", "pc.index_in(col.cast(pa.string()), value_set=V).fill_null(-1)",
             "out = pc.index_in(view.cast(pa.string()), value_set=pav).fill_null(-1)",
             "out.to_pylist()", "view"),
        peer("polars", "col.cast(pl.Enum(V), strict=False).to_physical().fill_null(-1)",
             "out = pls.cast(ple, strict=False).to_physical().fill_null(-1)", "out.to_list()",
             "polars"),
        peer("pandas", "pd.Index(V, dtype=col.dtype).get_indexer(col)",
             "out = pdi.get_indexer(pds)", "out.tolist()", "pandas"),
    ],
}
# mirel's candidate on each column, the one its peers are paired with.
MIREL = {column: f"mirel_{column}" for column in COLUMNS}
ORDER = {op: [c.name for c in cs] for op, cs in CANDIDATES.items()}
NAMES = "a, full, col, view, pls, pds, dcol, uniq, pav, ple, pdi"


def available(c: C, ns: dict) -> bool:
    """Its own library and the column's are there."""
    return not any(f"no {what}" in ns for what in (c.needs, LIBRARY[c.column]))


class ArrowFixture:
    """One workload's stream as every column, and the vocabulary ``V`` as
    each library's lookup table, built once.  ``keys`` is the stream, for the
    per-item counts; ``full`` is an alphabet holding V."""

    def __init__(self, work, ns: dict):
        self.keys = work.stream
        self.full = ns["Alphabet"]()
        for s in work.vocab:
            self.full.add_symbol(s)
        self.col = self.view = self.dcol = self.uniq = self.pav = None
        self.pls = self.ple = self.pds = self.pdi = None
        if "pa" in ns:
            pa = ns["pa"]
            self.col = pa.array(work.stream, pa.string())
            self.view = self.col.cast(pa.string_view())
            self.dcol = self.col.dictionary_encode()
            self.uniq = self.dcol.dictionary  # in order of first appearance
            self.pav = pa.array(work.vocab, pa.string())
        if "pl" in ns:
            pl = ns["pl"]
            self.pls = pl.Series(work.stream, dtype=pl.String)
            self.ple = pl.Enum(work.vocab)
        if "pd" in ns and "pa" in ns:
            pd = ns["pd"]
            self.pds = pd.Series(work.stream, dtype="str")
            if not isinstance(self.pds.array, pd.arrays.ArrowStringArray):
                raise RuntimeError(f"pandas stores `str` as {type(self.pds.array).__name__}, "
                                   "not in Arrow")
            self.pdi = pd.Index(work.vocab, dtype=self.pds.dtype)

    def names(self):
        # A new, empty alphabet for the encode statements' setup to replace.
        return (None, self.full, self.col, self.view, self.pls, self.pds, self.dcol, self.uniq,
                self.pav, self.ple, self.pdi)
