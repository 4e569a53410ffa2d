"""One vocabulary over a corpus of any size, built on a Dask cluster.

``alphabet, ids = mirel.dask.encode(bag)`` takes a Dask Bag of token
sequences, one sequence per document, in corpus order.  It gives the
``Alphabet`` of all their tokens in order of first appearance and the tokens'
ids in it, both identical to encoding the documents one after the other into
one alphabet in one process.  The alphabet comes back to the caller; the ids
stay in the cluster as a Bag that mirrors the input, one ``array('i')`` a
document.

A Dask DataFrame Series of tokens (one a row, as a Parquet column of tokens
reads) is taken too; its ids come back as a Dask Array, one chunk a
partition.

How: a symbol's id is the number of distinct symbols first seen before it,
a prefix computation, done as Dask tasks of which none handles more than
its share of the vocabulary.  Each partition encodes its documents into an
alphabet of its own and spreads its symbols over buckets by a hash that
every process computes alike; each bucket finds, for each partition, which
of its symbols no partition before has; each partition ranks its new
symbols and counts them; the prefix sums of the counts (one number a
partition) place each partition's new symbols in the final alphabet; each
bucket then sends each partition the final ids of its symbols, and the
partition rewrites its ids on the worker that holds them.  The caller
receives each partition's new symbols once, in order, and registers them
while the cluster goes on: that is the final alphabet, and nothing that
grows with the number of tokens comes to it.  On a cluster of one worker
thread the build is one pass over the partitions in order instead.

``read_text`` turns text files into such a corpus, split by bytes at line
ends, so one large file is many tasks and partitions are of even size.

Without a distributed client the build runs on Dask's local schedulers.
This module needs Dask (the extra ``mirel[dask]``); ``import mirel`` never
imports it.
"""

from __future__ import annotations

import codecs
import functools
import hashlib
import itertools
import math
import numbers
import operator
import os
import stat
import sys
import time
import zlib
from array import array
from concurrent.futures import CancelledError
from collections.abc import Hashable, Iterable, Sequence
from typing import Any, Literal

try:
    import dask
    import dask.bag
    import dask.base
    import dask.sizeof
    from dask.highlevelgraph import HighLevelGraph, MaterializedLayer
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        f"mirel.dask needs Dask, which is not installed ({exc}): pip install 'mirel[dask]'",
        name=exc.name,
    ) from exc

import mirel
from mirel.alphabet import Alphabet

__all__ = ["ClusterError", "InputError", "encode", "local_cluster", "read_text", "to_array"]

# A file with a NUL byte (in its first 8 KiB, or in the piece being read) is
# taken for binary: text has none, and tokenizing an image or an archive
# gives a vocabulary of noise.
_NUL = b"\0"
_HEAD = 8192


class InputError(ValueError):
    """A file that cannot be read as text: not UTF-8, binary, or missing.

    ``path`` is the file, ``offset`` the byte at which reading failed (or
    None), ``reason`` what was found there.
    """

    def __init__(self, path: str, offset: int | None, reason: str) -> None:
        # The three arguments are the exception's args, so that it pickles
        # and comes back from a worker as it was raised.
        super().__init__(path, offset, reason)
        self.path = path
        self.offset = offset
        self.reason = reason

    def __str__(self) -> str:
        where = "" if self.offset is None else f" at byte {self.offset:,}"
        return f"{self.path}: {self.reason}{where}"


class ClusterError(RuntimeError):
    """The cluster cannot run the build: no workers, or all of them lost."""


class _Box:
    """One value handed between tasks as one pickle.

    Dask's transfer serializes a bare list (or a tuple) item by item when it
    suspects special items in it, which costs more per symbol than all the
    rest of the build; a box of its own is pickled whole.
    """

    __slots__ = ("value", "__weakref__")

    def __init__(self, value: Any) -> None:
        self.value = value

    def __reduce__(self) -> tuple[Any, ...]:
        return _Box, (self.value,)


@dask.sizeof.sizeof.register(_Box)
def _sizeof_box(box: _Box) -> int:
    # What the scheduler weighs when it places a task near its inputs: a
    # box of a partition's ids must count as the ids, not as one object.
    return 48 + int(dask.sizeof.sizeof(box.value))


# ---------------------------------------------------------------------------
# Text files to a Bag, split by bytes


def _plan(files: Sequence[tuple[str, int]], blocksize: int) -> list[list[tuple[str, int, int]]]:
    """The files (path, size), read as one stream of bytes in their order,
    cut into runs of about `blocksize` bytes: each run a list of
    (path, start, end) pieces.

    A cut inside a file is moved to the next line end when the piece is
    read, so a line belongs to the piece in which it starts.
    """
    parts: list[list[tuple[str, int, int]]] = []
    current: list[tuple[str, int, int]] = []
    room = blocksize
    for path, size in files:
        start = 0
        while start < size:
            end = min(size, start + room)
            current.append((path, start, end))
            room -= end - start
            start = end
            if room == 0:
                parts.append(current)
                current, room = [], blocksize
    if current or not parts:
        parts.append(current)
    return parts


def _open_regular(path: str) -> Any:
    """`path` opened for reading in binary, if it is still a regular file.

    The check at planning time does not hold here: the path may have been
    replaced since.  The open itself must not block, as it would for ever
    on a FIFO that no one writes, so it is made without blocking, and what
    was opened is checked before anything is read.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise InputError(path, None, "no such file") from None
    except OSError as exc:
        raise InputError(path, None, (exc.strerror or str(exc)).lower()) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise InputError(path, None, "not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _read_piece(path: str, start: int, end: int, errors: str) -> str:
    """The lines of `path` that start in bytes start .. end - 1, decoded."""
    with _open_regular(path) as file:
        # Every piece of a file checks its head, so that a binary file is
        # refused as such whichever piece a worker reads first.
        nul = file.read(_HEAD).find(_NUL)
        if nul >= 0:
            raise InputError(path, nul, "looks binary (a NUL byte)")
        file.seek(start)
        if start:
            # The line in progress at `start` belongs to the piece before;
            # reading from the byte before it also keeps a line that starts
            # exactly at `start`.
            file.seek(start - 1)
            file.readline()
        begin = file.tell()
        data = file.read(end - begin) if begin < end else b""
        if data and not data.endswith(b"\n"):
            data += file.readline()
    nul = data.find(_NUL)
    if nul >= 0:
        raise InputError(path, begin + nul, "looks binary (a NUL byte)")
    try:
        # A cut at a line end never splits a UTF-8 sequence, so each piece
        # decodes on its own exactly as the whole file would.
        return data.decode("utf-8", errors)
    except UnicodeDecodeError as exc:
        raise InputError(path, begin + exc.start, f"not UTF-8 ({exc.reason})") from None


def _read_part(pieces: Sequence[tuple[str, int, int]], errors: str) -> list[str]:
    return [_read_piece(path, start, end, errors) for path, start, end in pieces]


def read_text(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    *,
    blocksize: int | None = None,
    npartitions: int | None = None,
    errors: str = "strict",
) -> dask.bag.Bag:
    """A Bag of the text of `paths` (one path, or several in their order),
    split by bytes.

    The files are taken as one stream and cut into partitions of about
    `blocksize` bytes, or into `npartitions` of equal size.  Unless one is
    given, the size is chosen for the cluster that Dask would compute on
    here (its worker threads when this is called, or this machine's cores
    under Dask's local schedulers): four partitions a thread (sixteen on
    one thread), none under 1 MiB nor over 64 MiB.  A cut falls at a line
    end, so each element of the Bag is a str of whole lines of one file.  Paths are made absolute
    here, since the workers that read them may run in another working
    directory.

    Reading fails with `InputError`, naming the file and the byte, on bytes
    that are not UTF-8 (unless `errors` is "replace" or another handler of
    ``bytes.decode``) and on a file that looks binary (holds a NUL byte).
    A path that is missing or not a regular file fails here, at once.
    """
    # One stat a file: on a corpus of many small files the stats are most
    # of the time spent here, before any worker starts.
    if isinstance(paths, (str, os.PathLike)):
        # One path, not the characters of one.
        paths = [paths]
    files: list[tuple[str, int]] = []
    identity = hashlib.sha1()
    for p in paths:
        path = os.path.abspath(os.fspath(p))
        try:
            info = os.stat(path)
        except FileNotFoundError:
            raise InputError(path, None, "no such file") from None
        except OSError as exc:
            raise InputError(path, None, (exc.strerror or str(exc)).lower()) from None
        if not stat.S_ISREG(info.st_mode):
            raise InputError(path, None, "not a regular file")
        files.append((path, info.st_size))
        identity.update(f"{path}\0{info.st_size}\0{info.st_mtime_ns}\0".encode("utf-8", "surrogatepass"))
    total = sum(size for _, size in files)
    if blocksize is not None and npartitions is not None:
        raise TypeError("read_text() takes blocksize or npartitions, not both")
    if npartitions is not None:
        if npartitions < 1:
            raise ValueError("npartitions must be at least 1")
        blocksize = max(1, -(-total // npartitions))
    elif blocksize is None:
        blocksize = _blocksize_for_the_cluster(total)
    elif blocksize < 1:
        raise ValueError("blocksize must be at least 1")
    codecs.lookup_error(errors)  # an unknown handler fails here, not on a worker
    plan = _plan(files, blocksize)
    # The Bag's graph is written here rather than by from_sequence, which
    # would tokenize the whole plan (a tuple per file) to name it; the name
    # comes from the files, their sizes and times, and the cuts instead.
    # Each partition's plan travels in a box, so that the graph holds one
    # object a partition, not a task argument per file for Dask to scan.
    identity.update(f"{blocksize}\0{errors}".encode())
    name = f"mirel-read-text-{identity.hexdigest()}"
    graph = {(name, i): (_read_parts, _Box(pieces), errors) for i, pieces in enumerate(plan)}
    return dask.bag.Bag(HighLevelGraph.from_collections(name, graph), name, len(plan))


# Without a size asked, the text is cut for the workers that will read it:
# several partitions a worker thread, so that a slow or late partition
# holds up no worker for long and the tasks even out, but none under 1 MiB,
# whose tasks would cost more to schedule and merge than they save, and
# none over 64 MiB, which a worker must hold whole with its ids.
#
# On one thread the build is one pass, and the caller registers the last
# partition's new symbols after the pass: partitions of a sixteenth of the
# text keep that wait short at no cost to the pass.
_PARTS_PER_THREAD = 4
_PARTS_ON_ONE_THREAD = 16
_MIN_BLOCK = 1 << 20
_MAX_BLOCK = 64 << 20


def _blocksize_for_the_cluster(total: int) -> int:
    client = _client()
    threads = (os.cpu_count() or 1) if client is None else sum(client.nthreads().values())
    parts = _PARTS_ON_ONE_THREAD if threads <= 1 else threads * _PARTS_PER_THREAD
    return min(_MAX_BLOCK, max(_MIN_BLOCK, -(-total // parts)))


def _read_parts(pieces: _Box, errors: str) -> list[str]:
    return _read_part(pieces.value, errors)


# ---------------------------------------------------------------------------
# The build: first appearances found by buckets
#
# A symbol's id is the number of distinct symbols first seen before it: a
# prefix computation, done here without any step that handles the whole
# vocabulary in one place.  Each partition encodes its documents into an
# alphabet of its own and cuts its symbols into buckets by a hash that
# every process computes alike.  Each bucket registers the symbols that
# every partition sends it, partition by partition (a chain of tasks that
# runs ahead of the encodings still to come), and so tells each partition
# which of its symbols no partition before it has: its new ones.
# Each partition ranks its new symbols in its own order and counts them;
# the prefix sums of the counts (one number a partition) give each
# partition's first new id.  Each bucket then knows the final id of each of
# its symbols and sends each partition the ids of its symbols; the
# partition rewrites its ids through them on the worker that holds them.
# The caller receives each partition's new symbols once, in order, as soon
# as they are known: the final vocabulary.


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        return None
    return numpy


# The hash of a str's UTF-8 bytes that picks its bucket: its length and
# three 8-byte words of it (its head, its middle and its tail, each masked
# to the bytes of the str), multiplied, added up and mixed, modulo 2**64.
# It reads every byte of a str of up to 24 bytes and costs the same for a
# longer one; written once over single bytes objects and once over NumPy
# arrays of many, which must agree.
_MASK = (1 << 64) - 1
_K = (0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0xD6E8FEB86659FD93, 0xFF51AFD7ED558CCD)


def _bytes_spread(data: bytes) -> int:
    n = len(data)
    m = min(n, 8)
    head = int.from_bytes(data[:m], "little")
    mid = int.from_bytes(data[max(0, (n - 8) // 2) :][:m], "little")
    tail = int.from_bytes(data[max(0, n - 8) :][:m], "little")
    h = (n * _K[0] & _MASK) ^ (head * _K[1] & _MASK) ^ (mid * _K[2] & _MASK) ^ (tail * _K[3] & _MASK)
    h ^= h >> 29
    h = h * _K[4] & _MASK
    return h ^ (h >> 32)


def _spreads_of_joined(numpy: Any, joined: bytes) -> tuple[Any, Any, Any]:
    """The bucket hashes of the str whose UTF-8 bytes, joined by NUL, are
    `joined` (none holding a NUL), as `_bytes_spread` gives them; and where
    each starts, and its length in bytes."""
    u8, u64 = numpy.uint8, numpy.uint64
    padded = numpy.frombuffer(joined + bytes(8), u8)
    seps = numpy.flatnonzero(padded[: len(joined)] == 0)
    starts = numpy.concatenate(([0], seps + 1)).astype(numpy.int64)
    lengths = numpy.concatenate((seps, [len(joined)])).astype(numpy.int64) - starts
    # words[i]: the little-endian 8-byte word at byte i (the padding keeps
    # the last ones in the buffer).
    words = numpy.ndarray((len(joined) + 1,), dtype="<u8", buffer=padded, strides=(1,))
    m = numpy.minimum(lengths, 8).astype(u64)
    mask = numpy.where(m == 8, u64(_MASK), (u64(1) << (m * u64(8))) - u64(1))
    head = words[starts] & mask
    mid = words[starts + numpy.maximum(0, (lengths - 8) // 2)] & mask
    tail = words[starts + numpy.maximum(0, lengths - 8)] & mask
    k = [u64(x) for x in _K]
    h = (lengths.astype(u64) * k[0]) ^ (head * k[1]) ^ (mid * k[2]) ^ (tail * k[3])
    h ^= h >> u64(29)
    h *= k[4]
    h ^= h >> u64(32)
    return h, starts, lengths


def _spread(symbol: Hashable) -> int:
    """A hash of `symbol` that every process computes alike and that equal
    symbols share: it picks the symbol's bucket.

    Python salts the hash of str and bytes in each process, a hash of their
    bytes is the same everywhere; numbers of the built-in types hash alike
    in every process, and equal numbers (1, 1.0, True) alike.  A symbol of
    any other type goes to bucket 0: equal symbols still meet there, only
    the buckets are less even.
    """
    if isinstance(symbol, str):
        return _bytes_spread(str.encode(symbol, "utf-8", "surrogatepass"))
    if isinstance(symbol, bytes):
        return zlib.crc32(symbol)
    if isinstance(symbol, numbers.Number):
        return hash(symbol)
    if symbol is None:
        return 1
    if isinstance(symbol, tuple):
        spread = 0x345678
        for item in symbol:
            spread = ((spread * 1000003) ^ _spread(item)) & 0xFFFFFFFFFFFF
        return spread
    if isinstance(symbol, frozenset):
        return sum(map(_spread, symbol)) & 0xFFFFFFFFFFFF
    return 0


def _split_by(numpy: Any, which: Any, nbuckets: int) -> tuple[Any, list[Any]]:
    """The local indexes in bucket order, and those of each bucket, each
    in ascending order, of symbols in buckets `which`."""
    order = numpy.argsort(which, kind="stable").astype(numpy.intc)
    ends = numpy.cumsum(numpy.bincount(which, minlength=nbuckets))
    return order, numpy.split(order, ends[:-1])


def _buckets(symbols: list[Hashable], nbuckets: int) -> tuple[list[array[int]], list[Any]]:
    """The local indexes of `symbols` in each of `nbuckets` buckets, each
    in ascending order, and each bucket's part: its symbols in that order,
    packed as a share is when they all are exact str without a NUL."""
    if nbuckets == 1:
        return [array("i", range(len(symbols)))], [_packed(symbols)]
    numpy = _numpy()
    joined = _joined(symbols)
    if numpy is not None and joined is not None:
        # Every symbol an exact str: the common case, hashed and cut into
        # the buckets' parts over the bytes of all of them at once.
        spreads, starts, lengths = _spreads_of_joined(numpy, joined)
        order, pieces = _split_by(numpy, (spreads % numpy.uint64(nbuckets)).astype(numpy.int64), nbuckets)
        data = numpy.frombuffer(joined + b"\0", numpy.uint8)
        parts: list[Any] = []
        for piece in pieces:
            if not len(piece):
                parts.append([])
                continue
            # Each symbol's bytes with the NUL after it, one after the other.
            spans = lengths[piece] + 1
            shift = numpy.repeat(starts[piece] - (numpy.cumsum(spans) - spans), spans)
            parts.append(data[numpy.arange(len(shift)) + shift][:-1].tobytes())
        return [array("i", piece.tobytes()) for piece in pieces], parts
    spread_of = [_spread(s) for s in symbols]
    if numpy is None:
        buckets: list[array[int]] = [array("i") for _ in range(nbuckets)]
        for i, spread in enumerate(spread_of):
            buckets[spread % nbuckets].append(i)
    else:
        which = numpy.array([spread % nbuckets for spread in spread_of], dtype=numpy.int64)
        buckets = [array("i", piece.tobytes()) for piece in _split_by(numpy, which, nbuckets)[1]]
    return buckets, [_packed(_pick(symbols, index)) for index in buckets]


def _pick(items: Sequence[Any], index: array[int]) -> list[Any]:
    return list(map(items.__getitem__, index))


def _encoded(alphabet: Alphabet, ids: array[int], ends: array[int], nbuckets: int) -> list[_Box]:
    """A partition's encoding: its own vocabulary's symbols, the ids of all
    its tokens in it (one array), where in that array each document's ids
    end, and the local indexes of its symbols in each bucket; then, per
    bucket, those symbols (packed)."""
    symbols = alphabet.symbols
    assert symbols is not None
    buckets, parts = _buckets(symbols, nbuckets)
    return [_Box((symbols, ids, ends, buckets)), *map(_Box, parts)]


def _encode_partition(docs: Iterable[Iterable[Hashable]], nbuckets: int) -> list[_Box]:
    """The encoding of a Bag partition of documents."""
    alphabet = Alphabet()
    ids: array[int] = array("i")
    ends: array[int] = array("q")
    for doc in docs:
        ids.extend(mirel.encode(alphabet, doc))
        ends.append(len(ids))
    return _encoded(alphabet, ids, ends, nbuckets)


class _Taken(Exception):
    pass


class _ArrowProbe:
    """An input that exports the Arrow protocols and iterates as one str:
    ``mirel.encode`` raises _Taken on it if it reads Arrow data."""

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        raise _Taken

    def __arrow_c_array__(self, requested_schema: Any = None) -> Any:
        raise _Taken

    def __len__(self) -> int:
        return 1

    def __iter__(self) -> Any:
        return iter(["x"])


@functools.cache
def _encode_reads_arrow() -> bool:
    """Whether ``mirel.encode`` reads an Arrow array itself, in C, rather
    than iterating it item by item."""
    try:
        mirel.encode(Alphabet(), _ArrowProbe())
    except _Taken:
        return True
    except Exception:
        return False
    return False


def _column_values(column: Any) -> Any:
    """What ``mirel.encode`` takes of a pandas Series of tokens: its array,
    or else the Series itself, when that exports Arrow data and encode
    reads Arrow data itself; else its values as a list (far faster than
    iterating an Arrow-backed array, which makes a Python object a value
    on the way)."""
    for values in (column.array, column):
        if hasattr(values, "__arrow_c_array__") or hasattr(values, "__arrow_c_stream__"):
            if _encode_reads_arrow():
                return values
            break
    return column.tolist()


def _encode_column(column: Any, nbuckets: int) -> list[_Box]:
    """The encoding of a partition of a Dask Series of tokens: one document."""
    if column.hasnans:
        # A missing value has no symbol: NaN equals nothing, not even the
        # NaN of another partition.
        raise ValueError("encode() takes a column of tokens without missing values")
    alphabet = Alphabet()
    ids = mirel.encode(alphabet, _column_values(column))
    return _encoded(alphabet, ids, array("q", [len(ids)]), nbuckets)


def _new_positions(indexes: array[int], before: int) -> array[int]:
    """The positions of the indexes that are `before` or more."""
    numpy = _numpy()
    if numpy is None:
        return array("i", [k for k, i in enumerate(indexes) if i >= before])
    found = numpy.flatnonzero(numpy.frombuffer(indexes, numpy.intc) >= before).astype(numpy.intc)
    return array("i", found.tobytes())


def _firsts(previous: list[Any] | None, *parts: _Box) -> list[Any]:
    """Runs on a worker, for one bucket and one group of consecutive
    partitions, on the bucket's step for the group before (None for the
    first): the bucket's alphabet with the parts' symbols added, then for
    each part the bucket's index of each of its symbols (for the maps) and
    the positions in it of the symbols that no partition before it has.

    Each bucket is a chain of these tasks in corpus order, so a group's new
    symbols are known as soon as it and the partitions before it are
    encoded, while the rest are still being encoded.  A step takes a group
    rather than one partition: while the cluster encodes, a step waits for
    its worker to finish an encoding, so a chain of one step a partition
    falls behind the encodings, one of one step a round of encodings keeps
    up.  A task takes over the alphabet of the one before it rather than
    copy it, which would cost the bucket's whole vocabulary a step: that
    alphabet has no other use, and a worker that holds it changed holds the
    task's result too (if that worker is lost, the chain is made again from
    its start).

    A part holds each of its symbols once, so the symbols that it brings
    are the ones that the bucket's alphabet registers anew, in order.
    """
    alphabet = Alphabet() if previous is None else _as_left(previous[0].value, previous[3])
    kept, new = [], []
    for part in parts:
        before = alphabet.length
        indexes = mirel.encode(alphabet, _unpacked(part.value))
        kept.append(indexes)
        new.append(_new_positions(indexes, before))
    return [_Box(alphabet), kept, new, alphabet.length]


def _as_left(alphabet: Alphabet, length: int) -> Alphabet:
    """A chain's alphabet as the step before left it, `length` symbols.

    A copy made of the step's result after the next step had changed it
    (a copy for another worker, from which a lost step is made again)
    holds more: its first symbols are those, in order.
    """
    if alphabet.length == length:
        return alphabet
    symbols = alphabet.symbols
    assert symbols is not None
    again = Alphabet()
    mirel.encode(again, symbols[:length])
    return again


def _item(result: Sequence[Any], which: int, i: int) -> Any:
    return result[which][i]


@dask.sizeof.sizeof.register(Alphabet)
def _sizeof_alphabet(alphabet: Alphabet) -> int:
    # About what its symbols, their dictionary and its list take: enough for
    # the scheduler to run the next task of a chain where the alphabet is
    # rather than move it.
    return 64 + 100 * max(0, alphabet.length)


def _ranks(local: Sequence[_Box], *news: array[int]) -> list[Any]:
    """Runs on a worker, for one partition, on the positions of its new
    symbols in each bucket's part: how many new symbols it has, those
    symbols in its own order with its number of tokens (its share of the
    final vocabulary), and per bucket the rank of each of them among the
    partition's new symbols."""
    symbols, ids, _, buckets = local[0].value
    firsts = [_take(index, positions) for index, positions in zip(buckets, news)]
    numpy = _numpy()
    if numpy is None:
        ordered = sorted(i for first in firsts for i in first)  # type: ignore[union-attr]
        rank = dict(zip(ordered, range(len(ordered))))
        ranks = [array("i", [rank[i] for i in first]) for first in firsts]  # type: ignore[union-attr]
    else:
        views = [numpy.frombuffer(first, numpy.intc) for first in firsts]  # type: ignore[arg-type]
        ordered = numpy.sort(numpy.concatenate(views)) if views else numpy.zeros(0, numpy.intc)
        table = numpy.zeros(len(symbols), numpy.intc)
        table[ordered] = numpy.arange(len(ordered), dtype=numpy.intc)
        ranks = [array("i", table[view].tobytes()) for view in views]
    share = _pick(symbols, ordered if numpy is None else ordered.tolist())
    return [len(ordered), _Box((_packed(share), len(ids))), *ranks]


# A share of the vocabulary travels to the caller as one UTF-8 string of its
# symbols joined by NUL when they are all exact str without a NUL: a third
# of the cost of pickling and unpickling them one by one, at both ends.
_SEPARATOR = "\0"


def _joined(symbols: list[Hashable]) -> bytes | None:
    """The UTF-8 bytes of `symbols` joined by NUL, if they are all exact str
    without a NUL (None otherwise)."""
    if not symbols or not all(type(s) is str for s in symbols):
        return None
    joined = _SEPARATOR.join(symbols)  # type: ignore[arg-type]
    if joined.count(_SEPARATOR) != len(symbols) - 1:
        return None
    return joined.encode("utf-8", "surrogatepass")


def _packed(symbols: list[Hashable]) -> list[Hashable] | bytes:
    joined = _joined(symbols)
    return symbols if joined is None else joined


def _unpacked(share: list[Hashable] | bytes) -> list[Hashable]:
    if isinstance(share, bytes):
        return share.decode("utf-8", "surrogatepass").split(_SEPARATOR)  # type: ignore[return-value]
    return share


def _share(ranks: Sequence[Any]) -> list[_Box]:
    """A partition's share of the final vocabulary, as a Bag partition."""
    return [ranks[1]]


def _offsets(before: int | list[int], *counts: int) -> list[int]:
    """The first new id of each partition of a group, from the first new id
    after the group before (that list's last item, or 0 for the first
    group) and the group's numbers of new symbols; last, the first new id
    after the group.  One number a partition: the prefix sums of the
    counts, handed from group to group."""
    start = before if isinstance(before, int) else before[-1]
    return list(itertools.accumulate(counts, initial=start))


def _maps(previous: list[Any] | None, kept: list[array[int]], offsets: list[int], *ranks: array[int]) -> list[Any]:
    """Runs on a worker, for one bucket and one group, on the bucket's step
    for the group before (None for the first): the bucket's table of final
    ids with those of the group's new symbols added (each partition's new
    symbols come in the bucket's order, at the partition's first new id
    plus their rank), then for each part of the group the final id of each
    of its symbols.

    Like the bucket's alphabet, the table is a chain's, taken over from the
    step before rather than copied.
    """
    table: array[int] = array("i") if previous is None else previous[0].value
    if previous is not None and len(table) != previous[2]:
        # A copy made after the next step had grown it (see _as_left).
        table = table[: previous[2]]
    numpy = _numpy()
    for offset, rank in zip(offsets, ranks):
        if numpy is None:
            table.extend(array("i", [offset + r for r in rank]))
        else:
            table.frombytes((numpy.frombuffer(rank, numpy.intc) + offset).astype(numpy.intc).tobytes())
    return [_Box(table), [_take(table, indexes) for indexes in kept], len(table)]


def _take(table: array[int] | None, index: array[int] | None) -> array[int] | None:
    """``table[index]`` of two maps, None standing for the identity.

    An identity map of a vocabulary into its union covers only the first
    indexes of the union, and whatever is indexed by it indexes only those:
    `table` itself serves for ``table[identity]``.
    """
    if table is None:
        return index
    if index is None:
        return table
    # Repeated, not converted from zero bytes: a tenth of the time.
    out: array[int] = array("i", [0]) * len(index)
    try:
        import numpy
    except ImportError:
        # The take in C all the same: decode through a table whose symbols
        # are the values gives them in the order of the indexes (the same
        # few int objects over and over, none made per item).  A map is
        # one to one, so its values can be an alphabet's symbols.
        values = Alphabet()
        values.__setstate__((len(table), None, table.tolist()))
        out = array("i", mirel.decode(values, index))
    else:
        # One pass over two buffers, written straight into the result's.
        # Every index is in range by construction; "clip" spares the copy
        # that the checking mode makes of the result.
        numpy.take(
            numpy.frombuffer(table, numpy.intc),
            numpy.frombuffer(index, numpy.intc),
            out=numpy.frombuffer(out, numpy.intc),
            mode="clip",
        )
    return out


def _final_table(local: Sequence[_Box], maps: Sequence[array[int]]) -> array[int]:
    """A partition's ids in the final alphabet, from each bucket's final
    ids of the partition's symbols in it."""
    symbols, ids, _, buckets = local[0].value
    numpy = _numpy()
    table: array[int] = array("i", [0]) * len(symbols)
    if numpy is None:
        for index, ids_of in zip(buckets, maps):
            for i, final_id in zip(index, ids_of):
                table[i] = final_id
    else:
        view = numpy.frombuffer(table, numpy.intc)
        for index, ids_of in zip(buckets, maps):
            view[numpy.frombuffer(index, numpy.intc)] = numpy.frombuffer(ids_of, numpy.intc)
    final = _take(table, ids)
    assert final is not None
    return final


def _remap_documents(local: Sequence[_Box], *maps: array[int]) -> list[array[int]]:
    """Runs on a worker: a Bag partition's ids in the final alphabet, one
    array a document."""
    final = _final_table(local, maps)
    docs = []
    start = 0
    for end in local[0].value[2]:
        docs.append(final[start:end])
        start = end
    return docs


def _remap_column(local: Sequence[_Box], *maps: array[int]) -> Any:
    """Runs on a worker: a column partition's ids in the final alphabet, as
    a NumPy array of int32."""
    import numpy

    return numpy.frombuffer(_final_table(local, maps), numpy.intc)


def _by_buckets(
    encoded: dask.bag.Bag, nbuckets: int, remap: Any, workers: Sequence[str] = ()
) -> tuple[HighLevelGraph, str, str]:
    """The graph of the build on the partition encodings `encoded`: the
    graph, the name of the ids (one task a partition, by `remap`) and the
    name of each partition's share of the final vocabulary (its new
    symbols, and how many tokens it has).

    The buckets take the partitions in groups of `nbuckets` consecutive
    ones, about one round of encodings of the cluster.  Each bucket's
    chains start on a worker of `workers` of their own (the cluster's, if
    known), so that the buckets' steps spread over the cluster rather than
    all follow the first partition's worker; the placement is a preference,
    which the scheduler leaves for another worker if that one is lost.
    """
    token = dask.base.tokenize(encoded.name, nbuckets, remap.__name__)
    part, first, kept, new, rank, count, ranked, offsets, maps, mapped, share, out = (
        f"mirel-{stage}-{token}"
        for stage in (
            "part", "firsts", "kept", "new", "ranks", "count", "ranked", "offsets", "maps", "mapped", "new-symbols",
            "ids",
        )
    )
    P, B = encoded.npartitions, nbuckets
    groups = [range(start, min(P, start + B)) for start in range(0, P, B)]
    getitem = operator.getitem
    # Everything but the encodings runs ahead of the encodings still to
    # come, as soon as it can: each partition's share reaches the caller,
    # and its ids are final, while the cluster still encodes the rest, so
    # that what is left once the last partitions are encoded is their own
    # steps.
    early = {"priority": 1}
    layers: dict[str, Any] = {}
    dependencies: dict[str, set[str]] = {}

    def layer(name: str, graph: dict[Any, Any], needs: set[str], annotations: dict[str, Any] = early) -> None:
        layers[name] = MaterializedLayer(graph, annotations=annotations)
        dependencies[name] = needs

    layer(part, {(part, p, b): (getitem, (encoded.name, p), 1 + b) for p in range(P) for b in range(B)}, {encoded.name})
    starts = [f"{first}-{b}-start" for b in range(B)]
    for b in range(B):
        placed = {"workers": [workers[b % len(workers)]], "allow_other_workers": True} if workers else {}
        graph: dict[Any, Any] = {}
        for g, group in enumerate(groups):
            graph[(first, b, g)] = (_firsts, (first, b, g - 1) if g else None, *((part, p, b) for p in group))
            graph[(kept, b, g)] = (getitem, (first, b, g), 1)
            for i, p in enumerate(group):
                graph[(new, b, p)] = (_item, (first, b, g), 2, i)
        start = {(first, b, 0): graph.pop((first, b, 0))}
        layer(starts[b], start, {part}, {**early, **placed})
        layer(f"{first}-{b}", graph, {part, starts[b]})
    buckets = {*starts, *(f"{first}-{b}" for b in range(B))}
    graph = {}
    for p in range(P):
        graph[(rank, p)] = (_ranks, (encoded.name, p), *((new, b, p) for b in range(B)))
        graph[(share, p)] = (_share, (rank, p))
        graph[(count, p)] = (getitem, (rank, p), 0)
        for b in range(B):
            graph[(ranked, p, b)] = (getitem, (rank, p), 2 + b)
    for g, group in enumerate(groups):
        graph[(offsets, g)] = (_offsets, (offsets, g - 1) if g else 0, *((count, p) for p in group))
    layer(share, graph, {encoded.name, *buckets})
    graph = {}
    for b in range(B):
        for g, group in enumerate(groups):
            graph[(maps, b, g)] = (
                _maps, (maps, b, g - 1) if g else None, (kept, b, g), (offsets, g), *((ranked, p, b) for p in group)
            )
            for i, p in enumerate(group):
                graph[(mapped, b, p)] = (_item, (maps, b, g), 1, i)
    for p in range(P):
        graph[(out, p)] = (remap, (encoded.name, p), *((mapped, b, p) for b in range(B)))
    layer(out, graph, {encoded.name, share, *buckets})
    graph_of_encoded = encoded.__dask_graph__()
    for name, dependency in graph_of_encoded.layers.items():
        layers[name] = dependency
        dependencies[name] = set(graph_of_encoded.dependencies.get(name, ()))
    return HighLevelGraph(layers, dependencies), out, share


# ---------------------------------------------------------------------------
# The build in one pass, for a cluster of one worker thread
#
# With one thread the buckets' phases only add work: each symbol would be
# registered by its partition, by its bucket and by the caller, where one
# process encoding the partitions in order registers it once.  The build is
# then a chain of tasks, one a partition in corpus order, each encoding its
# partition into the alphabet that the task before it left: its ids are
# final as they are made, and its share of the vocabulary is the symbols
# that it added, which the caller registers while the chain goes on.
#
# A task takes over the alphabet of the task before it rather than copy it,
# which would cost the whole vocabulary a partition.  That is sound because
# each alphabet has one use, the next task: an alphabet already changed by
# its next task is never read again, as a worker that holds it holds that
# task's result too, and if that worker is lost, both are made again from
# the start of the chain.  A task run on another worker works on a copy.


def _chain_start(previous: _Box | None) -> tuple[Alphabet, int]:
    alphabet = Alphabet() if previous is None else previous.value
    return alphabet, alphabet.length


def _chain_end(alphabet: Alphabet, before: int, ntokens: int, ids: Any) -> list[Any]:
    symbols = alphabet.symbols
    assert symbols is not None
    return [_Box(alphabet), [_Box((_packed(symbols[before:]), ntokens))], ids]


def _chain_documents(previous: _Box | None, docs: Iterable[Iterable[Hashable]]) -> list[Any]:
    """One Bag partition encoded into the alphabet of the partitions before
    it: that alphabet, the partition's share and its ids, an array a
    document."""
    alphabet, before = _chain_start(previous)
    ids = [mirel.encode(alphabet, doc) for doc in docs]
    return _chain_end(alphabet, before, sum(map(len, ids)), ids)


def _chain_column(previous: _Box | None, column: Any) -> list[Any]:
    """One partition of a Series of tokens encoded into the alphabet of the
    partitions before it: that alphabet, the partition's share and its ids
    as a NumPy array of int32."""
    import numpy

    if column.hasnans:
        raise ValueError("encode() takes a column of tokens without missing values")
    alphabet, before = _chain_start(previous)
    ids = mirel.encode(alphabet, _column_values(column))
    return _chain_end(alphabet, before, len(ids), numpy.frombuffer(ids, numpy.intc))


def _as_is(docs: Any) -> Any:
    return docs


def _task_kinds() -> tuple[Any, Any]:
    """Dask's classes of a task and of an alias in a graph, from a module
    private to Dask; empty where a Dask has no such module, and every
    partition is then taken by its key."""
    try:
        from dask._task_spec import Alias, Task
    except ImportError:
        return (), ()
    return Alias, Task


def _streamed(collection: dask.bag.Bag) -> tuple[list[Any], list[Any], str]:
    """Each partition of `collection` as a task to run inside the chain's
    step, which then takes its documents one at a time as they are made,
    where a task of its own would make them all first, to be held at once
    (a tenth slower, in one process too); and the collections whose keys
    those tasks need.  A partition that is not one task is taken by its key
    instead.  Last, the name of the partitions."""
    Alias, Task = _task_kinds()
    (docs,) = dask.optimize(collection.map_partitions(_as_is))
    graph = dict(docs.__dask_graph__())
    steps: list[Any] = []
    needs: set[Any] = set()
    for i in range(docs.npartitions):
        node = graph[(docs.name, i)]
        while isinstance(node, Alias) and node.target in graph:
            node = graph[node.target]
        if isinstance(node, Task):
            steps.append(Task(None, node.func, *node.args, **node.kwargs))
            needs |= node.dependencies
        else:
            steps.append((docs.name, i))
            needs.add((docs.name, i))
    if not needs:
        return steps, [], docs.name
    culled = docs.__dask_graph__().cull(needs)
    return steps, [dask.bag.Bag(culled, docs.name, docs.npartitions)], docs.name


def _in_one_pass(keys: Sequence[Any], series: bool, inputs: list[Any], name: Any) -> tuple[HighLevelGraph, str, str]:
    """The graph of the build as a chain over the partitions at `keys` (or
    tasks that make them) of the collection called `name`: the graph, the
    name of the ids and the name of the shares."""
    token = dask.base.tokenize(name, series)
    chain, state, share, out = (f"mirel-{stage}-{token}" for stage in ("chain", "state", "new-symbols", "ids"))
    step = _chain_column if series else _chain_documents
    getitem = operator.getitem
    graph: dict[Any, Any] = {}
    for p, key in enumerate(keys):
        graph[(chain, p)] = (step, (state, p - 1) if p else None, key)
        graph[(state, p)] = (getitem, (chain, p), 0)
        graph[(share, p)] = (getitem, (chain, p), 1)
        graph[(out, p)] = (getitem, (chain, p), 2)
    return HighLevelGraph.from_collections(out, graph, dependencies=inputs), out, share


# A worker's event loop shares the GIL with the thread that runs its task,
# and the encoding holds the GIL throughout.  Dask's sampling profiler wakes
# the loop every 10 ms to walk the task's stack, and its tick every 20 ms;
# each wake-up takes the GIL from the task and hands it back, which cost
# the encoding tasks a tenth or more of their time.  The profiler only
# feeds the dashboard's profile page; the tick only times the loop's
# stalls, which a task that holds the GIL for seconds makes anyway.
#
# Dask also starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which
# turns off the C library's adaptive thresholds: every block of 128 KiB or
# more (an array of ids, a file read whole) is then mapped afresh from the
# system and unmapped when freed, and each use of it faults its pages in
# again.  That made a take over a partition's ids five to seven times
# slower in a worker than in a plain process.  Left out, the library keeps
# its own defaults.
_QUIET_WORKERS = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
}


def local_cluster(
    n_workers: int = 2,
    *,
    host: str = "127.0.0.1",
    dashboard_address: str | None = None,
    **kwargs: Any,
) -> Any:
    """A ``distributed.LocalCluster`` of `n_workers` worker processes of one
    thread each, with the scheduler, the workers, their nannies and every
    HTTP server (the dashboard among them, at `dashboard_address`, on a free
    port of `host` unless given) bound to `host`: loopback unless told
    otherwise.  Other keyword arguments go to ``LocalCluster``.
    """
    import logging

    from distributed import LocalCluster

    kwargs.setdefault("threads_per_worker", 1)
    # The scheduler and the workers log nothing short of a crash: an error
    # of a task reaches the caller as its exception, a lost worker as a
    # recomputation or a KilledWorker, and at ERROR the workers' heartbeats
    # to a scheduler already shutting down end a normal run with a traceback.
    kwargs.setdefault("silence_logs", logging.CRITICAL)
    # The worker processes take the configuration current here, through
    # their nannies, also when a nanny restarts a lost one.
    with dask.config.set(_QUIET_WORKERS):
        return LocalCluster(
            n_workers=n_workers,
            processes=True,
            host=host,
            dashboard_address=dashboard_address or f"{host}:0",
            **kwargs,
        )


def _client() -> Any:
    """The distributed client that Dask would compute with here, or None for
    its local schedulers (also when one is chosen while a client exists)."""
    try:
        from distributed import Client
    except ImportError:
        return None
    owner = getattr(dask.base.get_scheduler(), "__self__", None)
    return owner if isinstance(owner, Client) else None


def _await(
    client: Any, futures: list[Any], worker_timeout: float, wanted: list[Any] | None = None, until: Any = None
) -> None:
    """Waits for `wanted` (all of `futures` unless given), or until `until()`
    is true if given, raising the first error among `futures` in their
    order, and ClusterError once the cluster has had no worker for
    `worker_timeout` seconds (the scheduler itself would wait for one
    forever)."""
    # Polled rather than waited on with a timeout: the timeout's exception
    # would keep, through its traceback, a reference to every future until
    # the cycle collector runs, and with them every id on the workers.  The
    # workers are counted at once and then every `check` seconds, so that
    # the call gives up at most that late.
    check = min(0.5, worker_timeout / 4)
    idle_since: float | None = None
    next_check = time.monotonic()
    while True:
        # "lost" is no end: the scheduler sets it while it recomputes what a
        # lost worker held, and the future finishes after all.
        failed = [f for f in futures if f.status in ("error", "cancelled")]
        if failed:
            try:
                failed[0].result()
            except CancelledError as exc:
                raise ClusterError(f"the cluster cancelled the task {failed[0].key!r}: {exc}") from None
            raise ClusterError(f"the cluster lost the task {failed[0].key!r} ({failed[0].status})")
        if until() if until is not None else all(f.done() for f in (futures if wanted is None else wanted)):
            return
        now = time.monotonic()
        if now >= next_check:
            next_check = now + check
            try:
                workers = len(client.nthreads())
            except OSError as exc:
                raise ClusterError(f"lost the scheduler: {exc}") from None
            if workers:
                idle_since = None
            elif idle_since is None:
                idle_since = now
            elif now - idle_since >= worker_timeout:
                client.cancel(futures)
                raise ClusterError(
                    f"the cluster at {client.scheduler.address} has had no workers for "
                    f"{worker_timeout:g} s; gave up"
                )
        time.sleep(0.01)


def _gathered(client: Any, ready: list[Any], futures: list[Any], worker_timeout: float) -> list[Any]:
    """The results of `ready`, futures that have finished, under the watch
    of `_await`: the worker that holds one may be lost before it sends it,
    and the gather would then wait for the cluster to make it again, for
    ever if no worker comes back."""
    from concurrent.futures import ThreadPoolExecutor

    pool = ThreadPoolExecutor(1)
    try:
        job = pool.submit(client.gather, ready)
        _await(client, futures, worker_timeout, until=job.done)
        result: list[Any] = job.result()
        return result
    finally:
        pool.shutdown(wait=False)


def _is_series(collection: Any) -> bool:
    """Whether `collection` is a Dask DataFrame Series (without importing
    Dask DataFrame, which needs pandas, for a Bag)."""
    if "dask.dataframe" not in sys.modules or isinstance(collection, dask.bag.Bag):
        return False
    from dask.dataframe import Series

    return isinstance(collection, Series)


def encode(
    collection: Any,
    *,
    buckets: int | None = None,
    worker_timeout: float = 60.0,
) -> tuple[Alphabet, Any]:
    """The vocabulary of `collection` and its ids.

    `collection` is a Dask Bag of token sequences in corpus order, one a
    document, or a Dask DataFrame Series of tokens, one a row, in order
    (a column of tokens, as ``dask.dataframe.read_parquet(...)["token"]``
    gives).

    Returns ``(alphabet, ids)``: the `Alphabet` of every token in order of
    first appearance, and the ids.  For a Bag, a Bag that mirrors it,
    element for element and partition for partition: one ``array('i')`` a
    document, its tokens' ids in order (an empty array for an empty
    document).  Both equal what encoding the documents in order into one
    alphabet gives: ``ids.compute()[k] == mirel.encode(alphabet,
    documents[k])``.  For a Series, a 1-D Dask Array of int32, one chunk a
    partition of the Series, of known sizes.  The ids are persisted where
    they were computed: in the cluster's memory under a distributed client,
    in this process under Dask's local schedulers.

    `buckets` is how many tasks find the first appearances, each for the
    symbols of one bucket of the hash (the cluster's worker threads unless
    given, at most one a partition).  Under a distributed client the call
    fails with `ClusterError` once the cluster has had no worker for
    `worker_timeout` seconds, at the start or after losing all of them; a
    lost worker is otherwise recovered by Dask, which recomputes what it
    held, and the result stays the same.  Errors of the tasks (say
    `InputError` from `read_text`) propagate as raised.
    """
    if not worker_timeout > 0:  # NaN too: it would never time out
        raise ValueError(f"worker_timeout must be a positive number of seconds, not {worker_timeout!r}")
    if buckets is not None and (not isinstance(buckets, int) or isinstance(buckets, bool) or buckets < 1):
        raise ValueError(f"buckets must be an int of at least 1 or None, not {buckets!r}")
    series = _is_series(collection)
    if not series and not isinstance(collection, dask.bag.Bag):
        raise TypeError(
            f"encode() takes a Dask Bag of token sequences or a Dask Series of tokens, not {type(collection).__name__}"
        )
    client = _client()
    if series:
        parts = collection.to_delayed()
        npartitions = len(parts)
    else:
        npartitions = collection.npartitions
    if npartitions == 0:
        return Alphabet(), _empty(series, collection)
    threads = (os.cpu_count() if client is None else sum(client.nthreads().values())) or 1
    one_pass = buckets is None and threads == 1 and npartitions > 1
    if buckets is None:
        buckets = max(1, min(npartitions, threads))
    nbuckets = buckets

    # The partitions' encodings, optimized alone, then the rest of the build
    # on them, unoptimized, in one graph.  Optimized together, the Bag
    # optimizer would fuse each partition's reading and encoding into each
    # of its uses, so each partition would be read more than once; and
    # fused into its consumer, a task that picks one item out of a task's
    # result would bring the whole result to it.  As parts of one graph,
    # the encodings are the scheduler's to release as soon as their uses
    # are done, and a graph that the scheduler cannot load fails the wanted
    # keys with the scheduler's own error.
    if one_pass:
        inputs: list[Any]
        if series:
            inputs = parts
            keys = [part.key for part in parts]
            name: Any = keys
        else:
            keys, inputs, name = _streamed(collection)
        layers, out, share = _in_one_pass(keys, series, inputs, name)
    else:
        if series:
            name = f"mirel-column-{dask.base.tokenize([part.key for part in parts], nbuckets)}"
            layer = {(name, i): (_encode_column, part.key, nbuckets) for i, part in enumerate(parts)}
            encoded = dask.bag.Bag(HighLevelGraph.from_collections(name, layer, dependencies=parts), name, npartitions)
        else:
            (encoded,) = dask.optimize(collection.map_partitions(_encode_partition, nbuckets))
        workers = sorted(client.nthreads()) if client is not None else []
        layers, out, share = _by_buckets(encoded, nbuckets, _remap_column if series else _remap_documents, workers)
    if series:
        from dask.array import Array

        ids: Any = Array(layers, out, chunks=((math.nan,) * npartitions,), dtype="i4")
    else:
        ids = dask.bag.Bag(layers, out, npartitions)
    shares = dask.bag.Bag(layers, share, npartitions)
    alphabet = Alphabet()
    lengths = []
    if client is None:
        # Dask's local scheduler for the Bag (or the one configured), for
        # both collections: the defaults of an Array and a Bag differ.
        scheduler = dask.base.get_scheduler(collections=[shares])
        ids, shares = dask.persist(ids, shares, optimize_graph=False, scheduler=scheduler)
        for symbols, length in (box.value for box in shares.compute(scheduler=scheduler)):
            mirel.encode(alphabet, _unpacked(symbols))
            lengths.append(length)
    else:
        from distributed import futures_of

        ids, shares = client.persist([ids, shares], optimize_graph=False)
        # The ids first: an error is reported from the earliest partition
        # that has failed so far.  Each partition's share of the vocabulary
        # is registered here as soon as it and every share before it have
        # come, while the cluster goes on with the rest: the shares that
        # are ready, in order, are fetched in one gather (one share a
        # gather would cost a round trip each), and a share made out of
        # order waits for its turn.
        watched = futures_of(ids)
        pending = futures_of(shares)
        while pending:
            _await(client, [*watched, *pending], worker_timeout, wanted=pending[:1])
            ready = list(itertools.takewhile(operator.methodcaller("done"), pending))
            for part in _gathered(client, ready, [*watched, *pending], worker_timeout):
                ((symbols, length),) = (box.value for box in part)
                mirel.encode(alphabet, _unpacked(symbols))
                lengths.append(length)
            # Released as soon as registered: a released future counts as
            # cancelled to _await, and the shares are no use to the cluster.
            for future in ready:
                future.release()
            del pending[: len(ready)]
            del ready, part, symbols
        _await(client, watched, worker_timeout)
    if series:
        # The chunks' sizes are the partitions' token counts, now known.
        ids = Array(ids.dask, ids.name, chunks=(tuple(lengths),), dtype=ids.dtype)
    return alphabet, ids


def _token_count(docs: Sequence[array[int]]) -> list[int]:
    return [sum(map(len, docs))]


def _concatenated(docs: Sequence[array[int]]) -> Any:
    import numpy

    return numpy.concatenate([numpy.zeros(0, numpy.intc), *(numpy.frombuffer(doc, numpy.intc) for doc in docs)])


def to_array(ids: dask.bag.Bag) -> Any:
    """The ids of a Bag that `encode` gave, all documents one after the
    other, as a 1-D Dask Array of int32 with one chunk a partition, for
    Dask's writers (``dask.array.to_npy_stack``, ``to_zarr``, a Dask
    DataFrame's ``to_parquet``).  Counting each partition's tokens for the
    chunk sizes is a small computation of its own, one number a partition.
    """
    from dask.array import Array

    counts = ids.map_partitions(_token_count)
    client = _client()
    sizes = counts.compute(scheduler="sync") if client is None else client.compute(counts).result()
    name = f"mirel-array-{dask.base.tokenize(ids.name)}"
    graph = {(name, i): (_concatenated, (ids.name, i)) for i in range(ids.npartitions)}
    layers = HighLevelGraph.from_collections(name, graph, dependencies=[ids])
    return Array(layers, name, chunks=(tuple(sizes),), dtype="i4")


def _empty(series: bool, collection: Any) -> Any:
    """The ids of a collection of no partitions."""
    name = f"mirel-ids-{dask.base.tokenize(collection)}"
    if series:
        from dask.array import Array

        return Array(HighLevelGraph.from_collections(name, {}), name, chunks=((),), dtype="i4")
    return dask.bag.Bag(HighLevelGraph.from_collections(name, {}), name, 0)
