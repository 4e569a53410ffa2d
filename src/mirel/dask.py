"""One vocabulary over a corpus of any size, built on a Dask cluster.

``alphabet, ids = mirel.dask.encode(bag)`` takes a Dask Bag of token
sequences, one sequence per document, in corpus order.  It gives the
``Alphabet`` of all their tokens in order of first appearance and the tokens'
ids in it, both identical to encoding the documents one after the other into
one alphabet in one process.  The alphabet comes back to the caller; the ids
stay in the cluster as a Bag that mirrors the input, one ``array('i')`` a
document.

How: each partition encodes its documents into an alphabet of its own.  The
partition vocabularies are merged as a tree of Dask tasks by the ordered
union "A, then the symbols of B not in A".  That union is associative, so
any grouping of consecutive partitions gives the vocabulary of the whole
corpus in first-appearance order, and no node handles more than
``split_every`` vocabularies.  Registering each child's symbols in a union
gives the child's map into it for free; down the tree each node's map into
the final alphabet is its parent's map taken at its own, so a partition's
final map is the composition of the maps along its path, and the partition's
ids are rewritten through it on the worker that holds them.  No worker needs
the final alphabet, and the caller's process receives it and nothing that
grows with the number of tokens.

``read_text`` turns text files into such a corpus, split by bytes at line
ends, so one large file is many tasks and partitions are of even size.

Without a distributed client the build runs on Dask's local schedulers.
This module needs Dask (the extra ``mirel[dask]``); ``import mirel`` never
imports it.
"""

from __future__ import annotations

import codecs
import hashlib
import operator
import os
import stat
import time
from array import array
from concurrent.futures import CancelledError
from collections.abc import Hashable, Iterable, Sequence
from typing import Any, Literal

try:
    import dask
    import dask.bag
    import dask.base
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        f"mirel.dask needs Dask, which is not installed ({exc}): pip install 'mirel[dask]'",
        name=exc.name,
    ) from exc

import mirel
from mirel.alphabet import Alphabet

__all__ = ["ClusterError", "InputError", "encode", "local_cluster", "read_text"]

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
    `blocksize` bytes (64 MiB unless given), or into `npartitions` of equal
    size; a cut falls at a line end, so each element of the Bag is a str of
    whole lines of one file.  Paths are made absolute here, since the
    workers that read them may run in another working directory.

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
        blocksize = 64 << 20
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


def _read_parts(pieces: _Box, errors: str) -> list[str]:
    return _read_part(pieces.value, errors)


# ---------------------------------------------------------------------------
# The build


def _encode_partition(docs: Iterable[Iterable[Hashable]]) -> list[_Box]:
    """A partition's own vocabulary, the ids of all its tokens in it (one
    array), and where in that array each document's ids end."""
    alphabet = Alphabet()
    ids: array[int] = array("i")
    ends: array[int] = array("q")
    for doc in docs:
        ids.extend(mirel.encode(alphabet, doc))
        ends.append(len(ids))
    return [_Box((alphabet, ids, ends))]


class _Vocabulary(_Box):
    """A vocabulary in the merge tree: the `Alphabet` of a partition or of a
    union, or the list of its symbols.

    On the wire it is the list of symbols, which is all the next union
    reads; in the worker that made it, the next union copies the alphabet
    instead of registering its symbols one by one.
    """

    __slots__ = ()

    def symbols(self) -> list[Hashable]:
        value = self.value
        return value.symbols if isinstance(value, Alphabet) else value

    def alphabet(self) -> Alphabet:
        value = self.value
        if isinstance(value, Alphabet):
            return value
        # A single partition: no union ran.
        alphabet = Alphabet()
        mirel.encode(alphabet, value)
        return alphabet

    def __reduce__(self) -> tuple[Any, ...]:
        return _Vocabulary, (self.symbols(),)


def _vocabulary(part: Sequence[_Box]) -> _Vocabulary:
    return _Vocabulary(part[0].value[0])


def _copy(alphabet: Alphabet) -> Alphabet:
    """A copy of `alphabet`: its dictionary copied whole, a fraction of the
    cost of registering its symbols again."""
    length, indexes, symbols = alphabet.__getstate__()
    copy = Alphabet()
    # A partition's or a union's alphabet always holds its two containers.
    assert indexes is not None and symbols is not None
    copy.__setstate__((length, indexes.copy(), list(symbols)))
    return copy


def _union(*vocabularies: _Vocabulary) -> tuple[Any, ...]:
    """The ordered union of consecutive vocabularies (each one's symbols
    that none before it has, in its order, after theirs), then the map of
    each vocabulary but the first into it: the union's index of each of its
    symbols.

    The maps come for free: they are what registering each vocabulary in
    the union returns.  The first one's is the identity, left out.
    """
    first, *others = vocabularies
    if isinstance(first.value, Alphabet):
        merged = _copy(first.value)
    else:
        merged = Alphabet()
        mirel.encode(merged, first.value)
    maps = [mirel.encode(merged, vocabulary.symbols()) for vocabulary in others]
    return (_Vocabulary(merged), *maps)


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


def _remap(part: Sequence[_Box], outer: array[int] | None, edge: array[int] | None) -> list[array[int]]:
    """Runs on a worker: the partition's ids in the final alphabet, one
    array a document.

    `edge` maps the partition's vocabulary into its parent's in the merge
    tree, `outer` the parent's into the final alphabet: the partition's own
    map is their composition.
    """
    _, ids, ends = part[0].value
    final = _take(_take(outer, edge), ids)
    assert final is not None
    docs = []
    start = 0
    for end in ends:
        docs.append(final[start:end])
        start = end
    return docs


class _Node:
    """A vocabulary of the merge tree while its graph is written: the key of
    its task, the key of its map into its parent (None for the identity),
    its children, and the key of its map into the final alphabet."""

    __slots__ = ("children", "edge", "final", "key")

    def __init__(self, key: tuple[Any, ...], children: Sequence[_Node] = ()) -> None:
        self.key = key
        self.children = children
        self.edge: tuple[Any, ...] | None = None
        self.final: tuple[Any, ...] | None = None


def _tree(local: dask.bag.Bag, fan_in: int) -> tuple[dask.bag.Bag, Delayed]:
    """The graph of the merge over the persisted partition encodings
    `local`: the Bag of the ids in the final alphabet and the root
    vocabulary.

    Up the tree each union merges at most `fan_in` consecutive vocabularies
    and hands back their maps into it; down the tree each node's map into
    the final alphabet is its parent's taken at its own map into the parent.
    So each task works on at most `fan_in` vocabularies, or on one map, and
    a partition's final map is the composition of the maps along its path.
    """
    token = dask.base.tokenize(local.name, fan_in)
    vocabulary, union, edge, final, out = (
        f"mirel-{stage}-{token}" for stage in ("vocabulary", "union", "map", "final-map", "ids")
    )
    graph: dict[Any, Any] = {}
    leaves = []
    for i in range(local.npartitions):
        leaves.append(_Node((vocabulary, 0, i)))
        graph[leaves[-1].key] = (_vocabulary, (local.name, i))
    nodes = leaves
    level = 0
    while len(nodes) > 1:
        level += 1
        parents = []
        for start in range(0, len(nodes), fan_in):
            group = nodes[start : start + fan_in]
            if len(group) == 1:
                # A last vocabulary alone: it goes up a level as it is.
                parents.append(group[0])
                continue
            j = len(parents)
            parents.append(_Node((vocabulary, level, j), group))
            graph[(union, level, j)] = (_union, *(child.key for child in group))
            graph[parents[-1].key] = (operator.getitem, (union, level, j), 0)
            for position, child in enumerate(group[1:], 1):
                child.edge = (edge, level, j, position)
                graph[child.edge] = (operator.getitem, (union, level, j), position)
        nodes = parents
    # Down the tree; the root's map is the identity.
    pending = [nodes[0]]
    while pending:
        node = pending.pop()
        for child in node.children:
            if child.children:
                if node.final is None or child.edge is None:
                    child.final = child.edge if node.final is None else node.final
                else:
                    child.final = (final, *child.key[1:])
                    graph[child.final] = (_take, node.final, child.edge)
                pending.append(child)
            else:
                # A partition: its remap composes the last two maps itself.
                child.final = node.final
    for i, leaf in enumerate(leaves):
        graph[(out, i)] = (_remap, (local.name, i), leaf.final, leaf.edge)
    layers = HighLevelGraph.from_collections(out, graph, dependencies=[local])
    return dask.bag.Bag(layers, out, local.npartitions), Delayed(nodes[0].key, layers, layer=out)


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


def _await(client: Any, futures: list[Any], worker_timeout: float, wanted: list[Any] | None = None) -> None:
    """Waits for `wanted` (all of `futures` unless given), raising the first
    error among `futures` in their order, and ClusterError once the cluster
    has had no worker for `worker_timeout` seconds (the scheduler itself
    would wait for one forever)."""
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
        if all(f.done() for f in (futures if wanted is None else wanted)):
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


def encode(
    bag: dask.bag.Bag,
    *,
    split_every: int | Literal[False] | None = None,
    worker_timeout: float = 60.0,
) -> tuple[Alphabet, dask.bag.Bag]:
    """The vocabulary of `bag` (token sequences in corpus order) and its ids.

    Returns ``(alphabet, ids)``: the `Alphabet` of every token in order of
    first appearance, and a Bag that mirrors `bag`, element for element and
    partition for partition: one ``array('i')`` a document, its tokens' ids
    in order (an empty array for an empty document).  Both equal what
    encoding the documents in order into one alphabet gives:
    ``ids.compute()[k] == mirel.encode(alphabet, documents[k])``.
    The ids are persisted where they were computed: in the cluster's memory
    under a distributed client, in this process under Dask's local
    schedulers.

    `split_every` is the fan-in of the merge tree (8 unless given, at least
    2; False merges all partitions in one task).  Under a distributed client
    the call fails with `ClusterError` once the cluster has had no worker
    for `worker_timeout` seconds, at the start or after losing all of them;
    a lost worker is otherwise recovered by Dask, which recomputes what it
    held, and the result stays the same.  Errors of the tasks (say
    `InputError` from `read_text`) propagate as raised.
    """
    if not worker_timeout > 0:  # NaN too: it would never time out
        raise ValueError(f"worker_timeout must be a positive number of seconds, not {worker_timeout!r}")
    if split_every is None:
        fan_in = 8
    elif split_every is False:
        fan_in = max(2, bag.npartitions)
    elif isinstance(split_every, int) and not isinstance(split_every, bool) and split_every >= 2:
        fan_in = split_every
    else:
        raise ValueError(f"split_every must be an int of at least 2, None or False, not {split_every!r}")
    if bag.npartitions == 0:
        name = f"mirel-ids-{dask.base.tokenize(bag.name)}"
        return Alphabet(), dask.bag.Bag(HighLevelGraph.from_collections(name, {}), name, 0)
    client = _client()

    # One graph: the partitions' encodings, optimized alone, then the tree
    # on them, unoptimized.  Optimized with the tree, the Bag optimizer
    # would fuse each partition's reading and encoding into both of its
    # uses (its vocabulary and its remap), so each partition would be read
    # twice; and fused into its consumer, a task that picks one map out of
    # a union's result would bring the whole result to it.  As parts of one
    # graph, the encodings are the scheduler's to release as soon as both
    # their uses are done, and a graph that the scheduler cannot load fails
    # the wanted keys with the scheduler's own error.
    (encoded,) = dask.optimize(bag.map_partitions(_encode_partition))
    ids, root = _tree(encoded, fan_in)
    if client is None:
        # Dask's local scheduler for the Bag (or the one configured), for
        # both collections: their defaults differ.
        scheduler = dask.base.get_scheduler(collections=[bag])
        ids, root = dask.persist(ids, root, optimize_graph=False, scheduler=scheduler)
        return root.compute(scheduler=scheduler).alphabet(), ids
    from distributed import futures_of

    ids, root = client.persist([ids, root], optimize_graph=False)
    # The ids first: an error is reported from the earliest partition that
    # has failed so far.  The final alphabet is fetched as soon as it is
    # made, while the partitions are being remapped.
    watched = futures_of(ids) + futures_of(root)
    _await(client, watched, worker_timeout, wanted=futures_of(root))
    alphabet = root.compute().alphabet()
    _await(client, watched, worker_timeout)
    for future in futures_of(root):
        future.release()
    return alphabet, ids
