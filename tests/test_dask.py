"""mirel.dask on a local cluster of two worker processes: the vocabulary and
the ids equal the sequential build, for Bags of documents and for columns,
text is split by bytes at line ends, bad input is refused by name and
offset, lost workers are survived or reported, and the ids go out through
Dask's writers."""

import math
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
from array import array
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest

# Each module starts worker processes: its cases run in `make test` only.
pytestmark = pytest.mark.cluster

distributed = pytest.importorskip("distributed", reason="the test requirements (make test) install it")

import cloudpickle  # noqa: E402
import dask  # noqa: E402
import dask.bag as db  # noqa: E402

import mirel  # noqa: E402
import mirel.dask  # noqa: E402
from distributed.diagnostics.plugin import SchedulerPlugin  # noqa: E402
from mirel.alphabet import Alphabet  # noqa: E402

# Workers started outside this test run cannot import this module: its
# functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    with mirel.dask.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2, timeout=60)
        yield client


def sequential(docs):
    """The reference: the documents encoded in order into one alphabet, and
    each one's ids."""
    alphabet = Alphabet()
    return alphabet, [mirel.encode(alphabet, doc) for doc in docs]


def fetch(ids):
    """The ids of each partition: a list of one array a document."""
    parts = [list(part) for part in dask.compute(*ids.to_delayed())]
    for part in parts:
        assert all(isinstance(doc, array) and doc.typecode == "i" for doc in part)
    return parts


def stream(ids):
    """The ids of all documents, one after the other."""
    return array("i", [i for part in fetch(ids) for doc in part for i in doc])


def partitioned(bag, per_document):
    """`per_document` (one entry a document of `bag`) cut as `bag`'s
    partitions are."""
    sizes = [len(part) for part in dask.compute(*bag.to_delayed(), scheduler="sync")]
    out, start = [], 0
    for size in sizes:
        out.append(per_document[start : start + size])
        start += size
    assert start == len(per_document)
    return out


def words(text):
    return text.split()


class Word(str):
    """A str of another type, equal to the plain str of its value."""


@dataclass(frozen=True)
class Point:
    """A symbol of a type of its own, whose hash Python salts in each
    process (it hashes its str field)."""

    x: int
    name: str


CORPORA = {
    # The same few symbols over and over: later partitions add nothing.
    "repeated": [["a", "b", "a"], ["b", "c"], ["c", "a", "b"]] * 7,
    # Every document brings new symbols, some met before as well.
    "growing": [[f"w{i}", f"w{i // 2}", f"w{i + 1}", "x"] for i in range(40)],
    # Empty documents, whole partitions of nothing, symbols of other types.
    "empty": [[], ["x", 1, ("t", 2)], [], [], [], [1.0, "x", None], [], []],
    # Equal symbols of different types, met in different partitions (so in
    # different worker processes): each must land in one bucket.
    "kinds": [
        ["a", 1, ("t", "u"), frozenset({"f", "g"}), Point(1, "p"), b"a"],
        [Word("a"), 1.0, True, ("t", "u"), Point(1, "p"), "\ud800"],
        # Plain str only, one with the NUL that joins a share's symbols.
        ["c", "a\0b", "", "\0"],
        [Decimal(1), Fraction(2, 2), "b", frozenset({"g", "f"}), Point(2, "p"), b"a", "\ud800"],
        [complex(1, 0), Word("b"), ("t", Word("u")), None, None, Point(1, "p")],
    ]
    * 2,
}


@pytest.mark.parametrize("npartitions", [1, 2, 3, 8, 20])
@pytest.mark.parametrize("name", CORPORA)
def test_same_as_sequential(client, name, npartitions):
    docs = CORPORA[name]
    bag = db.from_sequence(docs, npartitions=npartitions)
    alphabet, ids = mirel.dask.encode(bag, buckets=3)
    reference, reference_ids = sequential(docs)
    assert alphabet == reference
    # One array a document, in the input's partitions.
    assert ids.npartitions == bag.npartitions
    assert fetch(ids) == partitioned(bag, reference_ids)


@pytest.mark.parametrize("buckets", [None, 1, 2, 5, 13, 40])
def test_the_number_of_buckets_changes_nothing(client, buckets):
    # 13 partitions: one bucket for all, buckets of several partitions'
    # symbols, one a partition, and more buckets than partitions (some
    # empty).
    docs = CORPORA["growing"]
    bag = db.from_sequence(docs, npartitions=13)
    alphabet, ids = mirel.dask.encode(bag, buckets=buckets)
    reference, reference_ids = sequential(docs)
    assert alphabet == reference and fetch(ids) == partitioned(bag, reference_ids)


@pytest.mark.parametrize(
    "symbols",
    [["", "a", "abcdefg", "abcdefgh", "abcdefghi", "x" * 23, "y" * 24, "z" * 25, "é", "日本語のテキスト", "\ud800", "a\ud800" * 9],
     [f"w{i}" * (i % 11) for i in range(1, 500)]],
    ids=["lengths and kinds", "many"],
)
def test_a_str_goes_to_one_bucket_alone_or_among_other_kinds(symbols):
    # A partition of exact str is cut into buckets over the bytes of all
    # its symbols at once, one with symbols of other kinds symbol by
    # symbol: each str must land in the same bucket either way.
    alone, parts = mirel.dask._buckets(symbols, 7)
    mixed, _ = mirel.dask._buckets([*symbols, 1, None], 7)
    assert [list(index) for index in alone] == [[i for i in index if i < len(symbols)] for index in mixed]
    assert [mirel.dask._unpacked(part) for part in parts] == [[symbols[i] for i in index] for index in alone]


def test_a_chain_step_made_again_after_the_next_one_gives_the_same():
    # A bucket's steps take over the alphabet and the table of final ids
    # of the step before; a lost step is made again from that step's
    # result, which the next step may have grown in place since (on the
    # worker that held both, or in a copy sent on after).
    box = mirel.dask._Box
    first = mirel.dask._firsts(None, box(["a", "b"]))
    second = mirel.dask._firsts(first, box(["b", "c"]), box(["d", "a"]))
    assert [list(x) for x in second[2]] == [[1], [0]]
    again = mirel.dask._firsts(first, box(["b", "c"]), box(["d", "a"]))
    assert again[0].value.symbols == ["a", "b", "c", "d"] and [list(x) for x in again[2]] == [[1], [0]]
    maps = mirel.dask._maps(None, [array("i", [0, 1])], [0, 2], array("i", [0, 1]))
    grown = mirel.dask._maps(maps, [array("i", [2])], [2, 3], array("i", [0]))
    assert list(grown[0].value) == [0, 1, 2]
    again = mirel.dask._maps(maps, [array("i", [2])], [2, 3], array("i", [0]))
    assert list(again[0].value) == [0, 1, 2] and list(again[1][0]) == [2]


@pytest.mark.parametrize("buckets", [0, -1, True, 2.0, "8"])
def test_buckets_must_be_one_or_more(buckets):
    with pytest.raises(ValueError, match="buckets must be"):
        mirel.dask.encode(db.from_sequence([["a"]]), buckets=buckets)


@pytest.mark.parametrize("collection", [[["a"]], db.from_sequence([["a"]]).to_delayed()[0]], ids=["list", "Delayed"])
def test_takes_a_bag_or_a_series_only(collection):
    with pytest.raises(TypeError, match="Dask Bag of token sequences or a Dask Series"):
        mirel.dask.encode(collection)


@pytest.mark.parametrize("numpy", [True, False], ids=["numpy", "without numpy"])
def test_local_scheduler_gives_the_same(client, monkeypatch, numpy):
    if not numpy:
        # None in sys.modules makes the import fail: the remap falls back to
        # decode, in this process under the synchronous scheduler.
        monkeypatch.setitem(sys.modules, "numpy", None)
    docs = CORPORA["growing"] + CORPORA["empty"]
    bag = db.from_sequence(docs, npartitions=5 if numpy else 6)
    with dask.config.set(scheduler="sync"):
        alphabet, ids = mirel.dask.encode(bag, buckets=2)
        assert fetch(ids) == partitioned(bag, sequential(docs)[1])
    assert alphabet == sequential(docs)[0]


def test_empty_bag(client):
    alphabet, ids = mirel.dask.encode(db.from_sequence([], npartitions=1))
    assert alphabet == Alphabet() and fetch(ids) == [[]]


@pytest.mark.parametrize(
    "make", [lambda: db.from_delayed([]), lambda: mirel.dask.read_text([])], ids=["no partitions", "no files"]
)
def test_a_corpus_of_nothing(client, make):
    bag = make()
    alphabet, ids = mirel.dask.encode(bag)
    assert alphabet == Alphabet()
    assert ids.npartitions == bag.npartitions and ids.compute() == []


@pytest.mark.parametrize("worker_timeout", [0, -1.0, math.nan])
def test_worker_timeout_must_be_positive(worker_timeout):
    with pytest.raises(ValueError, match="worker_timeout must be"):
        mirel.dask.encode(db.from_sequence([["a"]]), worker_timeout=worker_timeout)


# Dask's own default for a Bag, the process pool, when nothing else is
# configured: the build runs in a fresh interpreter, where no client exists.
NO_CLIENT = """
import dask, dask.bag as db, mirel, mirel.dask
from mirel.alphabet import Alphabet
docs = [["a", "b"], [], ["b", "c", "a"], ["d"]]
assert dask.config.get("scheduler", None) is None
alphabet, ids = mirel.dask.encode(db.from_sequence(docs, npartitions=3))
reference = Alphabet()
assert ids.compute() == [mirel.encode(reference, doc) for doc in docs]
print(alphabet.symbols, alphabet == reference)
"""


def test_without_a_client_dask_local_schedulers_build(run_python):
    result = run_python(NO_CLIENT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['a', 'b', 'c', 'd'] True"


# ---------------------------------------------------------------------------
# Columns


@pytest.fixture(scope="module")
def dd():
    return pytest.importorskip("dask.dataframe", reason="the test requirements (make test) install pandas")


TOKENS = [f"t{(i * 7) % 23}" if i % 5 else f"new{i}" for i in range(200)]


@pytest.mark.parametrize("dtype", ["str", "object", "string[pyarrow]"])
@pytest.mark.parametrize("npartitions", [1, 3, 7])
def test_a_column_of_tokens(client, dd, dtype, npartitions):
    import pandas as pd

    column = dd.from_pandas(pd.Series(TOKENS, dtype=dtype, name="token"), npartitions=npartitions)
    alphabet, ids = mirel.dask.encode(column)
    reference, reference_ids = sequential([TOKENS])
    assert alphabet == reference
    # One chunk a partition of the column, of known size.
    assert ids.dtype == "int32" and ids.numblocks == (column.npartitions,)
    assert ids.chunks == (tuple(len(part) for part in dask.compute(*column.to_delayed())),)
    assert ids.compute().tolist() == reference_ids[0].tolist()


def test_a_column_from_parquet(client, dd, tmp_path):
    import pandas as pd

    pd.DataFrame({"token": TOKENS, "n": range(len(TOKENS))}).to_parquet(tmp_path / "t.parquet", row_group_size=50)
    column = dd.read_parquet(tmp_path / "t.parquet", split_row_groups=True)["token"]
    alphabet, ids = mirel.dask.encode(column)
    assert ids.compute().tolist() == sequential([TOKENS])[1][0].tolist()
    assert alphabet == sequential([TOKENS])[0]


def test_a_column_with_missing_values_is_refused(client, dd):
    import pandas as pd

    column = dd.from_pandas(pd.Series(["a", None, "b"], dtype="str"), npartitions=2)
    with pytest.raises(ValueError, match="without missing values"):
        mirel.dask.encode(column)


@pytest.mark.parametrize("reads_arrow", [True, False], ids=["encode reads Arrow", "encode iterates"])
def test_a_column_goes_to_encode_as_arrow_data_when_encode_reads_it(dd, monkeypatch, reads_arrow):
    import pandas as pd

    taken = []
    plain = mirel.encode

    def encode(alphabet, items):
        taken.append(items)
        return plain(alphabet, items)

    monkeypatch.setattr(mirel.dask, "_encode_reads_arrow", lambda: reads_arrow)
    monkeypatch.setattr(mirel, "encode", encode)
    column = dd.from_pandas(pd.Series(TOKENS, dtype="string[pyarrow]"), npartitions=2)
    with dask.config.set(scheduler="sync"):
        alphabet, ids = mirel.dask.encode(column)
    given = [items for items in taken if not isinstance(items, list) or len(items) == 100]
    assert len(given) == 2
    if reads_arrow:
        assert all(hasattr(items, "__arrow_c_stream__") or hasattr(items, "__arrow_c_array__") for items in given)
    else:
        assert all(type(items) is list for items in given)
    assert ids.compute().tolist() == sequential([TOKENS])[1][0].tolist()


def reads_arrow(alphabet, items):
    items.__arrow_c_stream__()


def iterates(alphabet, items):
    return [alphabet.add_symbol(item) for item in items]


@pytest.mark.parametrize("encode, expected", [(reads_arrow, True), (iterates, False)])
def test_the_probe_tells_an_encode_that_reads_arrow(monkeypatch, encode, expected):
    monkeypatch.setattr(mirel, "encode", encode)
    mirel.dask._encode_reads_arrow.cache_clear()
    try:
        assert mirel.dask._encode_reads_arrow() is expected
    finally:
        mirel.dask._encode_reads_arrow.cache_clear()


# ---------------------------------------------------------------------------
# The ids out through Dask's writers


@pytest.fixture
def built(client, big_file):
    bag = mirel.dask.read_text([big_file], npartitions=5).map(words)
    alphabet, ids = mirel.dask.encode(bag)
    return ids, sequential(bag.compute())[1]


def test_ids_to_an_array_of_known_chunks(built):
    ids, per_document = built
    array_ = mirel.dask.to_array(ids)
    assert array_.dtype == "int32" and array_.numblocks == (ids.npartitions,)
    assert array_.compute().tolist() == [i for doc in per_document for i in doc]


def test_ids_to_npy_stack(built, tmp_path):
    import dask.array as da

    ids, per_document = built
    da.to_npy_stack(tmp_path / "ids", mirel.dask.to_array(ids))
    assert da.from_npy_stack(tmp_path / "ids").compute().tolist() == [i for doc in per_document for i in doc]


def test_ids_to_zarr(built, tmp_path):
    pytest.importorskip("zarr")
    import dask.array as da

    ids, per_document = built
    mirel.dask.to_array(ids).to_zarr(str(tmp_path / "ids.zarr"))
    assert da.from_zarr(str(tmp_path / "ids.zarr")).compute().tolist() == [i for doc in per_document for i in doc]


def test_ids_to_parquet(built, dd, tmp_path):
    import pandas as pd

    ids, per_document = built
    dd.from_dask_array(mirel.dask.to_array(ids), columns=["id"]).to_parquet(tmp_path / "ids")
    assert pd.read_parquet(tmp_path / "ids")["id"].tolist() == [i for doc in per_document for i in doc]


def test_ids_to_text(built, tmp_path):
    ids, per_document = built
    ids.map(lambda doc: " ".join(map(str, doc))).to_textfiles(str(tmp_path / "ids-*.txt"))
    lines = [line for i in range(ids.npartitions) for line in (tmp_path / f"ids-{i}.txt").read_text().splitlines()]
    assert lines == [" ".join(map(str, doc)) for doc in per_document]


# ---------------------------------------------------------------------------
# read_text


@pytest.fixture
def big_file(tmp_path):
    """One file of lines of varied length (one empty, one without a final
    line end), with new words all along."""
    lines = [" ".join(f"t{(i * 7 + j) % (i + 3)}" for j in range(i % 11)) for i in range(150)]
    path = tmp_path / "big.txt"
    path.write_text("\n".join(lines))
    return path


@pytest.mark.parametrize("blocksize", [1, 7, 64, 1000, 10**6])
def test_pieces_cover_every_line_once(big_file, blocksize):
    bag = mirel.dask.read_text([big_file], blocksize=blocksize)
    pieces = bag.compute(scheduler="sync")
    assert "".join(pieces) == big_file.read_text()
    # Whole lines only: a piece within one line is empty.
    filled = [p for p in pieces if p]
    assert all(p.endswith("\n") for p in filled[:-1])
    assert bag.npartitions == max(1, -(-big_file.stat().st_size // blocksize))


def test_pieces_across_files_in_order(tmp_path):
    texts = ["one\ntwo\n", "", "three", "four\nfive\nsix\n"]
    paths = []
    for i, text in enumerate(texts):
        paths.append(tmp_path / f"f{i}.txt")
        paths[-1].write_text(text)
    for npartitions in (1, 2, 3, 5, 30):
        bag = mirel.dask.read_text(paths, npartitions=npartitions)
        assert "".join(bag.compute(scheduler="sync")) == "".join(texts)


@pytest.mark.parametrize("texts", [[], [""], ["", ""]], ids=["no files", "an empty file", "two empty files"])
def test_no_text_is_one_empty_partition(tmp_path, texts):
    # One partition, not none: Dask's writers then write one empty file.
    paths = []
    for i, text in enumerate(texts):
        paths.append(tmp_path / f"f{i}.txt")
        paths[-1].write_text(text)
    bag = mirel.dask.read_text(paths)
    assert bag.npartitions == 1 and bag.compute(scheduler="sync") == []


@pytest.mark.parametrize("size, npartitions", [(100, 1), (3 << 20, 3), (20 << 20, 8), (1 << 30, 16)])
def test_partitions_sized_for_the_cluster(client, tmp_path, size, npartitions):
    # Two worker threads: four partitions each, none under 1 MiB, none
    # over 64 MiB.  A sparse file: its size is all that planning reads.
    path = tmp_path / "a.txt"
    with open(path, "wb") as file:
        file.truncate(size)
    assert mirel.dask.read_text(path).npartitions == npartitions
    assert mirel.dask.read_text(path, blocksize=size).npartitions == 1


def test_one_large_file_on_many_partitions(client, big_file):
    bag = mirel.dask.read_text([big_file], npartitions=9).map(words)
    alphabet, ids = mirel.dask.encode(bag)
    reference, reference_ids = sequential([big_file.read_text().split()])
    assert ids.npartitions == 9
    assert alphabet == reference and stream(ids) == reference_ids[0]


@pytest.mark.parametrize("as_path", [str, Path], ids=["str", "Path"])
def test_one_path_alone(tmp_path, as_path):
    # Dask's own read_text takes one str as one path, never as its letters.
    (tmp_path / "a.txt").write_text("x y\n")
    bag = mirel.dask.read_text(as_path(tmp_path / "a.txt"))
    assert bag.compute(scheduler="sync") == ["x y\n"]


def test_a_file_replaced_by_a_fifo_after_planning(tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("x y\n")
    bag = mirel.dask.read_text([path])
    path.unlink()
    os.mkfifo(path)

    # A writer that comes once a reader has opened the FIFO, so that a
    # reader that blocks in its open is released, writes a line and leaves.
    def write():
        fd = os.open(path, os.O_WRONLY)
        try:
            os.write(fd, b"x y\n")
        except BrokenPipeError:
            # The read refused the FIFO and closed it before our own reader
            # below opened it: the open above was all that mattered.
            pass
        finally:
            os.close(fd)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        with pytest.raises(mirel.dask.InputError, match="not a regular file"):
            bag.compute(scheduler="sync")
    finally:
        # A reader of our own, held while the writer finishes: its open
        # returns whether or not the read above ever opened the FIFO.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer.join()
        os.close(fd)


@pytest.mark.parametrize("replacement, reason", [("folder", "not a regular file"), (None, "no such file")])
def test_a_file_gone_after_planning(tmp_path, replacement, reason):
    path = tmp_path / "a.txt"
    path.write_text("x y\n")
    bag = mirel.dask.read_text([path])
    path.unlink()
    if replacement == "folder":
        path.mkdir()
    with pytest.raises(mirel.dask.InputError, match=reason) as info:
        bag.compute(scheduler="sync")
    assert info.value.path == str(path)


def test_relative_paths_are_made_absolute(tmp_path, monkeypatch):
    (tmp_path / "a.txt").write_text("x y\n")
    monkeypatch.chdir(tmp_path)
    bag = mirel.dask.read_text(["a.txt"])
    monkeypatch.chdir("/")
    assert bag.compute(scheduler="sync") == ["x y\n"]


# name -> (bytes of the file, the offset the error names, what it says)
BAD_INPUT = {
    "latin-1": (b"fine line\nsecond line\ncaf\xe9\n", 25, "not UTF-8 (invalid continuation byte)"),
    "truncated": (b"ok\n" * 50 + b"\xe2\x82", 150, "not UTF-8 (unexpected end of data)"),
    "binary": (b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 8, "looks binary"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_names_file_and_offset(client, tmp_path, case):
    data, offset, reason = BAD_INPUT[case]
    good = tmp_path / "good.txt"
    good.write_text("a b c\n" * 20)
    bad = tmp_path / f"{case}.txt"
    bad.write_bytes(data)
    # Small blocks: the bad byte lies in a later piece of the bad file.
    bag = mirel.dask.read_text([good, bad], blocksize=16).map(words)
    with pytest.raises(mirel.dask.InputError) as info:
        mirel.dask.encode(bag)
    assert info.value.path == str(bad)
    assert info.value.offset == offset
    assert str(info.value).startswith(f"{bad}: {reason}")
    assert str(info.value).endswith(f"at byte {offset}")


def test_replacement_when_asked(client, tmp_path):
    path = tmp_path / "latin.txt"
    path.write_bytes(b"caf\xe9 au lait\n")
    bag = mirel.dask.read_text([path], errors="replace").map(words)
    alphabet, _ = mirel.dask.encode(bag)
    assert alphabet.symbols == ["caf\ufffd", "au", "lait"]


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_what_is_not_a_file_fails_at_once(tmp_path, kind):
    path = tmp_path / "x"
    if kind == "folder":
        path.mkdir()
    with pytest.raises(mirel.dask.InputError, match="no such file" if kind == "missing" else "not a regular"):
        mirel.dask.read_text([path])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"blocksize": 0}, ValueError),
        ({"npartitions": 0}, ValueError),
        ({"blocksize": 8, "npartitions": 2}, TypeError),
        ({"errors": "no-such-handler"}, LookupError),
    ],
)
def test_read_text_arguments(tmp_path, kwargs, error):
    (tmp_path / "a.txt").write_text("a\n")
    with pytest.raises(error):
        mirel.dask.read_text([tmp_path / "a.txt"], **kwargs)


# ---------------------------------------------------------------------------
# Faults


def kill_worker_once(marker):
    """A tokenizer that kills the worker process running it, the first time
    any worker gets there."""

    def tokenize(text):
        if "KILL" in text:
            try:
                fd = os.open(marker, os.O_CREAT | os.O_EXCL)
            except FileExistsError:
                pass
            else:
                os.close(fd)
                os.kill(os.getpid(), signal.SIGKILL)
        return text.split()

    return tokenize


def test_a_killed_worker_changes_nothing(client, tmp_path):
    lines = [f"w{i} w{i % 13} shared" for i in range(3000)]
    lines[2000] += " KILL"
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(lines) + "\n")
    marker = tmp_path / "killed"
    bag = mirel.dask.read_text([path], npartitions=12).map(kill_worker_once(str(marker)))
    alphabet, ids = mirel.dask.encode(bag)
    assert marker.exists()  # a worker did die mid-run
    reference, reference_ids = sequential([path.read_text().split()])
    assert alphabet == reference and stream(ids) == reference_ids[0]
    client.wait_for_workers(2, timeout=60)  # its nanny brings it back


class KillAt(SchedulerPlugin):
    """Kills one worker process, once: the one that runs ("processing") or
    holds ("memory") the first task whose key starts with `prefix` when it
    reaches `state`.  The scheduler of a local cluster runs in this process,
    which started the workers, so it can kill them."""

    name = "mirel-test-kill"

    def __init__(self, prefix, state):
        self.prefix, self.state = prefix, state
        self.killed = None

    async def start(self, scheduler):
        self.scheduler = scheduler

    def transition(self, key, start, finish, *args, **kwargs):
        name = key[0] if isinstance(key, tuple) else key
        if self.killed is not None or finish != self.state or not str(name).startswith(self.prefix):
            return
        task = self.scheduler.tasks[key]
        worker = task.processing_on if finish == "processing" else next(iter(task.who_has))
        self.killed = key
        os.kill(worker.pid, signal.SIGKILL)


@pytest.fixture
def kill_at(client):
    """Installs a KillAt on the cluster's scheduler; yields a function of
    (prefix, state) that installs it and one that tells what it killed."""
    client.wait_for_workers(2, timeout=60)
    yield lambda prefix, state: client.register_plugin(KillAt(prefix, state))
    client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.plugins.pop(KillAt.name, None) and None)
    client.wait_for_workers(2, timeout=60)  # the nanny brings it back


def killed(client):
    return client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.plugins[KillAt.name].killed)


@pytest.fixture(scope="module")
def lines_file(tmp_path_factory):
    lines = [f"w{i} w{i % 13} shared {'x' * (i % 5)}" for i in range(3000)]
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_text("\n".join(lines) + "\n")
    return path


# Each phase of the build by the key prefix of its tasks, and the state at
# which the worker that has its first task is killed.
PHASES = {
    "reading": ("mirel-read-text", "processing"),
    "encoding": ("_encode_partition", "memory"),
    "first appearances": ("mirel-firsts", "memory"),
    "ranks": ("mirel-ranks", "memory"),
    "maps": ("mirel-maps", "memory"),
    "ids": ("mirel-ids", "memory"),
}


@pytest.mark.parametrize("phase", PHASES)
def test_a_worker_lost_at_any_phase_changes_nothing(client, kill_at, lines_file, phase):
    kill_at(*PHASES[phase])
    bag = mirel.dask.read_text([lines_file], npartitions=8).map(words)
    alphabet, ids = mirel.dask.encode(bag, buckets=3)
    assert killed(client) is not None  # a worker did die at that phase
    reference, reference_ids = sequential([lines_file.read_text().split()])
    assert alphabet == reference and stream(ids) == reference_ids[0]


def test_a_worker_lost_after_the_build_changes_nothing(client, kill_at, lines_file):
    bag = mirel.dask.read_text([lines_file], npartitions=8).map(words)
    alphabet, ids = mirel.dask.encode(bag)
    # The worker that holds the first partition's ids: Dask recomputes them
    # from the graph that the persisted Bag keeps.
    first = distributed.futures_of(ids)[0]
    (holder,) = client.who_has(first)[first.key]
    os.kill(client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.workers[holder].pid), signal.SIGKILL)
    reference, reference_ids = sequential([lines_file.read_text().split()])
    assert alphabet == reference and stream(ids) == reference_ids[0]


# ---------------------------------------------------------------------------
# One worker thread: the build is one pass over the partitions in order,
# each task taking over the alphabet that the one before it left


@pytest.fixture(scope="module")
def one_thread():
    """A client of a cluster of one worker thread, current only where a case
    makes it so: the module's other cases keep their two workers."""
    with (
        mirel.dask.local_cluster(1) as cluster,
        distributed.Client(cluster, set_as_default=False) as other,
    ):
        other.wait_for_workers(1, timeout=60)
        with other.as_current():
            yield other


@pytest.mark.parametrize("npartitions", [2, 5])
@pytest.mark.parametrize("name", CORPORA)
def test_one_thread_same_as_sequential(one_thread, name, npartitions):
    docs = CORPORA[name]
    bag = db.from_sequence(docs, npartitions=npartitions)
    alphabet, ids = mirel.dask.encode(bag)
    reference, reference_ids = sequential(docs)
    assert alphabet == reference
    assert fetch(ids) == partitioned(bag, reference_ids)


def test_one_thread_without_dasks_task_classes(one_thread, monkeypatch):
    # The classes that let a chain step make its partition itself are
    # private to Dask: without them each partition is taken by its key.
    monkeypatch.setattr(mirel.dask, "_task_kinds", lambda: ((), ()))
    docs = CORPORA[sorted(CORPORA)[0]]
    bag = db.from_sequence(docs, npartitions=3)
    alphabet, ids = mirel.dask.encode(bag)
    reference, reference_ids = sequential(docs)
    assert alphabet == reference
    assert fetch(ids) == partitioned(bag, reference_ids)


def test_one_thread_a_column_of_tokens(one_thread, dd):
    import pandas as pd

    column = dd.from_pandas(pd.Series(TOKENS, dtype="str"), npartitions=3)
    alphabet, ids = mirel.dask.encode(column)
    reference, reference_ids = sequential([TOKENS])
    assert alphabet == reference
    assert ids.chunks == (tuple(len(part) for part in dask.compute(*column.to_delayed())),)
    assert ids.compute().tolist() == reference_ids[0].tolist()
    missing = dd.from_pandas(pd.Series(["a", "b", None], dtype="str"), npartitions=3)
    with pytest.raises(ValueError, match="without missing values"):
        mirel.dask.encode(missing)


def test_one_thread_cuts_the_text_finer(one_thread, tmp_path):
    # Sixteen partitions on one thread (the caller registers the last one's
    # new symbols after the pass), still none under 1 MiB.
    path = tmp_path / "a.txt"
    with open(path, "wb") as file:
        file.truncate(20 << 20)
    assert mirel.dask.read_text(path).npartitions == 16


@pytest.mark.parametrize(
    "prefix, state",
    [
        # While a task reads its partition and encodes it into the alphabet
        # that it took over (one task: the reading is its own), and once it
        # has: the chain is made again from its start.
        ("mirel-chain", "processing"),
        ("mirel-chain", "memory"),
        ("mirel-ids", "memory"),
    ],
)
def test_one_thread_a_lost_worker_changes_nothing(one_thread, lines_file, prefix, state):
    one_thread.register_plugin(KillAt(prefix, state))
    try:
        bag = mirel.dask.read_text([lines_file], npartitions=6).map(words)
        alphabet, ids = mirel.dask.encode(bag)
        assert killed(one_thread) is not None
        reference, reference_ids = sequential([lines_file.read_text().split()])
        assert alphabet == reference and stream(ids) == reference_ids[0]
    finally:
        one_thread.run_on_scheduler(lambda dask_scheduler: dask_scheduler.plugins.pop(KillAt.name, None) and None)
        one_thread.wait_for_workers(1, timeout=60)


def test_no_workers_fails_within_the_timeout():
    with mirel.dask.local_cluster(0) as cluster, distributed.Client(cluster):
        with pytest.raises(mirel.dask.ClusterError, match="no workers for 1 s"):
            mirel.dask.encode(db.from_sequence([["a"]]), worker_timeout=1)


# A scheduler in a process of its own, on loopback; it prints its address
# and serves until its standard input closes.
SERVE = """
import sys
from distributed import Scheduler
import asyncio

async def main():
    async with Scheduler(host="127.0.0.1", port=0, dashboard_address="127.0.0.1:0") as s:
        print(s.address, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


@pytest.fixture
def scheduler(serve):
    with serve(SERVE) as address:
        yield address


def test_all_workers_lost(scheduler, tmp_path):
    # One worker without a nanny: once it dies nothing brings it back.
    worker = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", scheduler, "--no-nanny",
         "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        with distributed.Client(scheduler, timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            bag = db.from_sequence(["a b", "c KILL"], npartitions=2).map(kill_worker_once(str(tmp_path / "k")))
            with pytest.raises(mirel.dask.ClusterError, match="no workers for 2 s"):
                mirel.dask.encode(bag, worker_timeout=2)
        assert worker.wait(timeout=60) == -signal.SIGKILL
    finally:
        worker.kill()
        worker.wait()


def test_a_scheduler_that_cannot_load_the_graph_says_why(scheduler, tmp_path, monkeypatch):
    # A tokenizer from a module that only this process can import: the
    # scheduler fails to unpickle the graph, and says so.
    (tmp_path / "mirel_test_private_tokenizer.py").write_text("def tokens(text):\n    return text.split()\n")
    monkeypatch.syspath_prepend(tmp_path)
    monkeypatch.delitem(sys.modules, "mirel_test_private_tokenizer", raising=False)
    import mirel_test_private_tokenizer

    with distributed.Client(scheduler, timeout=60):
        bag = db.from_sequence(["a b", "c"], npartitions=2).map(mirel_test_private_tokenizer.tokens)
        with pytest.raises(Exception, match="deserialization of the task graph") as info:
            mirel.dask.encode(bag)
    assert not isinstance(info.value, mirel.dask.ClusterError)
    monkeypatch.delitem(sys.modules, "mirel_test_private_tokenizer")


class FakeClock:
    """time.monotonic and time.sleep of a clock that moves only by sleeps."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class Pending:
    key, status = "never-done", "pending"

    def done(self):
        return False


class Emptied:
    """A client whose cluster loses its last worker at `lost` seconds."""

    def __init__(self, clock, lost):
        self.clock, self.lost = clock, lost
        self.scheduler = type("Scheduler", (), {"address": "tcp://127.0.0.1:1"})

    def nthreads(self):
        return {"w": 1} if self.clock.now < self.lost else {}

    def cancel(self, futures):
        pass


@pytest.mark.parametrize("worker_timeout, lost", [(60.0, 1.0), (60.0, 0.0), (1.0, 0.3), (0.1, 0.0)])
def test_gives_up_soon_after_the_last_worker_has_been_gone_for_the_timeout(monkeypatch, worker_timeout, lost):
    clock = FakeClock()
    monkeypatch.setattr(mirel.dask.time, "monotonic", clock.monotonic)
    monkeypatch.setattr(mirel.dask.time, "sleep", clock.sleep)
    with pytest.raises(mirel.dask.ClusterError, match="no workers for"):
        mirel.dask._await(Emptied(clock, lost), [Pending()], worker_timeout)
    # Never before the timeout, and late by at most a quarter of it and
    # never by more than half a second.
    late = clock.now - (lost + worker_timeout)
    assert 0 <= late <= min(0.5, worker_timeout / 4) + 0.02


def test_workers_that_hash_str_differently_agree(scheduler):
    # Workers without a nanny take the hash seed of their environment: here
    # two different ones, so Python's own hash of a str differs between
    # them, and the buckets must not depend on it.
    workers = [
        subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", scheduler, "--no-nanny",
             "--nthreads", "1", "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "PYTHONHASHSEED": seed},
        )
        for seed in ("1", "2")
    ]
    try:
        with distributed.Client(scheduler, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            assert len(set(client.run(lambda: hash("mirel")).values())) == 2
            docs = CORPORA["kinds"] + CORPORA["growing"]
            bag = db.from_sequence(docs, npartitions=12)
            alphabet, ids = mirel.dask.encode(bag, buckets=5)
            reference, reference_ids = sequential(docs)
            assert alphabet == reference and fetch(ids) == partitioned(bag, reference_ids)
    finally:
        for worker in workers:
            worker.terminate()
            worker.wait(timeout=60)


# ---------------------------------------------------------------------------
# The package itself


def test_import_without_dask_says_what_to_install(run_python):
    result = run_python(
        "import sys; sys.modules['dask'] = None\n"
        "try:\n    import mirel.dask\n"
        "except ModuleNotFoundError as exc:\n    print(exc.name); print(exc)\n"
    )
    assert result.returncode == 0, result.stderr
    name, message = result.stdout.splitlines()
    assert name == "dask" and "pip install 'mirel[dask]'" in message


def test_import_mirel_imports_no_dask(run_python):
    result = run_python(
        "import sys, mirel; mirel.encode; mirel.decode; "
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_local_cluster_listens_on_loopback_only(client):
    psutil = pytest.importorskip("psutil")
    me = psutil.Process()
    listening = [
        conn.laddr.ip
        for proc in [me, *me.children(recursive=True)]
        for conn in proc.net_connections(kind="inet")
        if conn.status == psutil.CONN_LISTEN
    ]
    # The scheduler, its dashboard, and each worker and nanny.
    assert len(listening) >= 4
    assert set(listening) == {"127.0.0.1"}


ROOT = Path(__file__).resolve().parents[1]


def documented_commands():
    """Every `dask scheduler` and `dask worker` command that the docs give,
    on a line of a shell block or in a span of inline code."""
    found = set()
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = page.read_text(encoding="utf-8")
        for block in re.findall(r"^```(?:sh|bash|console)\n(.*?)^```", text, re.DOTALL | re.MULTILINE):
            found.update(line.strip() for line in block.splitlines())
        found.update(" ".join(span.split()) for span in re.findall(r"(?<!`)`([^`]+)`(?!`)", text))
    return sorted(c for c in found if c.startswith(("dask scheduler ", "dask worker ")))


def start(command, until):
    """The process of `command` (the `dask` of this environment), once it
    has logged a line with `until`, and that line."""
    args = shlex.split(command)
    process = subprocess.Popen(
        [sys.executable, "-m", "dask", *args[1:]], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True
    )
    for line in process.stderr:
        if until in line:
            return process, line
    process.wait()
    raise AssertionError(f"{command!r} exited with {process.returncode} before logging {until!r}")


def listening(process):
    psutil = pytest.importorskip("psutil")
    me = psutil.Process(process.pid)
    return {
        (conn.laddr.ip, conn.laddr.port)
        for proc in [me, *me.children(recursive=True)]
        for conn in proc.net_connections(kind="inet")
        if conn.status == psutil.CONN_LISTEN
    }


def test_the_documented_cluster_commands_listen_on_loopback_only():
    pytest.importorskip("psutil")
    commands = documented_commands()
    schedulers = [c for c in commands if c.startswith("dask scheduler")]
    workers = [c for c in commands if c.startswith("dask worker")]
    assert schedulers and workers, commands
    # Free ports instead of the documented ones, which others may hold.
    free = lambda command: re.sub(r"(--port |:)\d+\b", r"\g<1>0", command)  # noqa: E731
    for scheduler_command in schedulers:
        started = []
        try:
            scheduler, line = start(free(scheduler_command), "Scheduler at:")
            started.append(scheduler)
            address = line.split()[-1]
            for worker_command in workers:
                command = re.sub(r"tcp://\S+", address, free(worker_command), count=1)
                started.append(start(command, "Registered to")[0])
            for process, command in zip(started, [scheduler_command, *workers]):
                hosts = {host for host, _ in listening(process)}
                assert hosts and hosts <= {"127.0.0.1", "::1"}, (command, hosts)
        finally:
            for process in reversed(started):
                process.terminate()
                process.wait(timeout=60)


def test_local_cluster_workers_keep_the_allocator_adaptive(client):
    # Dask's nanny would start them with MALLOC_TRIM_THRESHOLD_ set, which
    # pins the C library's mapping threshold and makes every large array of
    # ids fault its pages in afresh.
    assert set(client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_")).values()) == {None}


def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "mirel.dask"], cwd=tmp_path,
        capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_dask_is_an_extra_only():
    import importlib.metadata

    requires = importlib.metadata.requires("mirel") or []
    assert requires and all('extra == "dask"' in r for r in requires), requires
