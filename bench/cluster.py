"""Figures of ``mirel.dask.encode`` on a local cluster: `make bench-cluster`.

    python bench/cluster.py [--copies 7] [--small-copies 3] [--workers 1,2,4,6]
                            [--partitions 48] [--out bench/cluster.md]

The corpus is the standard library's ``.py`` files that read as UTF-8,
copied ``--copies`` times into a temporary folder (about 37 MB a copy): many
tokens over a fixed vocabulary.  Measured, in one run:

- the sequential build (read, tokenize and encode file by file in one
  process) against ``mirel.dask.encode`` on local clusters of 1, 2, 4 and 6
  worker processes, best of ``--repeat`` runs each;
- the peak RSS of a driver process of its own (connected to the cluster's
  scheduler) at two corpus sizes, and the bytes it received from the
  cluster, per token;
- the merge of the partition vocabularies as a tree (fan-in 8) and in one
  task, with maps composed down the tree and with the final alphabet's
  lookup, at 8, 48 and 200 partitions.

Run it under ``taskset`` to fix the cores (the Makefile target pins 7: the
driver with the scheduler, and up to 6 workers).
"""

from __future__ import annotations

import argparse
import os
import pickle
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import weakref
from array import array
from pathlib import Path

import dask
import distributed
from distributed import Client, futures_of, wait

import mirel
import mirel.dask
from mirel.alphabet import Alphabet

TOKEN = re.compile(r"\w+|[^\w\s]")


def tokens(text: str) -> list[str]:
    return TOKEN.findall(text)


def make_corpus(folder: Path, copies: int) -> list[list[str]]:
    """The files of each copy, in order."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    sources = []
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or not path.is_file():
            continue
        data = path.read_bytes()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        if b"\0" not in data:
            sources.append((path.relative_to(stdlib), data))
    files: list[list[str]] = []
    for copy in range(copies):
        files.append([])
        for rel, data in sources:
            target = folder / f"copy{copy}" / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
            files[-1].append(str(target))
    return files


def sequential(paths: list[str]) -> tuple[Alphabet, array[int]]:
    alphabet = Alphabet()
    ids: array[int] = array("i")
    for path in paths:
        ids.extend(mirel.encode(alphabet, tokens(Path(path).read_bytes().decode("utf-8"))))
    return alphabet, ids


def cluster_build(paths: list[str], partitions: int) -> tuple[Alphabet, dask.bag.Bag]:
    bag = mirel.dask.read_text(paths, npartitions=partitions).map(tokens)
    return mirel.dask.encode(bag)


# The driver of the RSS figures, in a process of its own: it counts every
# byte that its connections to the cluster deliver.
DRIVER = r"""
import json, re, sys
import distributed.comm.tcp as tcp
import mirel.dask
from distributed import Client

received = [0]
original = tcp.from_frames
async def counting(frames, *args, **kwargs):
    received[0] += sum(memoryview(f).nbytes for f in frames)
    return await original(frames, *args, **kwargs)
tcp.from_frames = counting

TOKEN = re.compile(r"\w+|[^\w\s]")
def tokens(text):
    return TOKEN.findall(text)

address, listing, partitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
paths = open(listing).read().split("\n")
with Client(address) as client:
    before = received[0]
    bag = mirel.dask.read_text(paths, npartitions=partitions).map(tokens)
    alphabet, ids = mirel.dask.encode(bag)
    during = received[0] - before
    count = sum(client.compute(ids.map_partitions(lambda docs: [sum(map(len, docs))])).result())
    del ids
# The peak of this process's own memory map: getrusage's maxrss would also
# count the bench process whose image this one replaced at exec.
hwm = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({"rss": int(hwm.split()[1]) * 1024,
                  "received": during, "tokens": count, "symbols": alphabet.length}))
"""


def driver_run(address: str, paths: list[str], partitions: int, tmp: Path) -> dict[str, int]:
    import json

    listing = tmp / "listing.txt"
    listing.write_text("\n".join(paths))
    out = subprocess.run(
        [sys.executable, "-c", DRIVER, address, str(listing), str(partitions)],
        capture_output=True, text=True, check=True,
    )
    result: dict[str, int] = json.loads(out.stdout.strip().splitlines()[-1])
    return result


# The earlier design, kept for the comparison: the partition vocabularies
# merged by a Bag reduction, the final alphabet pickled once and fetched by
# every worker, and each partition's map the final alphabet's lookup of its
# symbols.
def _union_only(vocabularies):
    merged = Alphabet()
    for vocabulary in vocabularies:
        mirel.encode(merged, vocabulary.symbols())
    return mirel.dask._Vocabulary(merged)


def _final_pickle(vocabulary):
    return mirel.dask._Box(pickle.dumps(vocabulary.alphabet(), protocol=pickle.HIGHEST_PROTOCOL))


def _remap_by_lookup(part, final):
    alphabet, ids, ends = part[0].value
    # The final alphabet unpickled once a worker: this function travels by
    # value with each task, so its cache lives in a module of the worker.
    cache = vars(mirel.dask).setdefault("_bench_alphabets", weakref.WeakKeyDictionary())
    if final not in cache:
        cache[final] = pickle.loads(final.value)
    out = mirel.dask._take(mirel.lookup(cache[final], alphabet.symbols), ids)
    docs, start = [], 0
    for end in ends:
        docs.append(out[start:end])
        start = end
    return docs


def by_lookup(client, local, split_every):
    vocabulary = local.reduction(mirel.dask._vocabulary, _union_only, split_every=split_every)
    (final,) = client.persist([vocabulary.apply(_final_pickle)])
    (ids,) = client.persist([local.map_partitions(_remap_by_lookup, final.to_delayed(optimize_graph=False))])
    wait(futures_of(ids))
    return ids


def composed(client, local, split_every):
    fan_in = 8 if split_every else max(2, local.npartitions)
    ids, root = mirel.dask._tree(local, fan_in)
    ids, root = client.persist([ids, root], optimize_graph=False)
    wait(futures_of(ids) + futures_of(root))
    return ids


def merge_times(client: Client, paths: list[str], partitions: int, repeat: int) -> dict[str, float]:
    """From the same persisted partition encodings to the ids of every
    partition in the final alphabet, persisted in the cluster: the merge
    tree of fan-in 8 or one union of all partitions, each with maps
    composed down the tree or with the final alphabet's lookup; the best of
    `repeat` runs."""
    bag = mirel.dask.read_text(paths, npartitions=partitions).map(tokens)
    (local,) = client.persist([bag.map_partitions(mirel.dask._encode_partition)])
    wait(futures_of(local))
    keep = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
    times: dict[str, float] = {}
    for _ in range(repeat):
        for label, build, split_every in (
            ("composed tree", composed, 8),
            ("composed flat", composed, False),
            ("lookup tree", by_lookup, 8),
            ("lookup flat", by_lookup, False),
        ):
            start = time.perf_counter()
            ids = build(client, local, split_every)
            elapsed = time.perf_counter() - start
            times[label] = min(elapsed, times.get(label, elapsed))
            del ids
            settle(client, keep)
    del local
    settle(client)
    return times


def settle(client: Client, keep: int = 0) -> None:
    """Waits until the scheduler has forgotten every task but `keep`, so
    that the next build computes everything again instead of finding it in
    memory."""
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) > keep:
        time.sleep(0.05)


def paper(
    size: int,
    ntokens: int,
    symbols: int,
    rows: list[tuple[int, float, float, float, bool]],
    rss: dict[str, dict[str, int]],
    merges: dict[int, dict[str, float]],
) -> list[str]:
    """100 GB of text on 100 machines like this one, from the figures above."""
    text, machines = 100e9, 100
    workers, _, best, _, _ = rows[-1]
    rate = size / best  # bytes a second of one machine's `workers` workers
    tokens = ntokens / size * text
    per_machine = text / machines
    ids = 4 * tokens / machines
    partitions = int(text // (64 << 20)) + 1
    levels = 1
    while 8**levels < partitions:
        levels += 1
    driver = rss["full"]["rss"]
    tree200 = merges[200]["composed tree"]
    return [
        "",
        "## On paper: 100 GB of text on 100 machines",
        "",
        f"From the figures above, with {machines} machines like this one ({workers} worker processes each, "
        f"{rate / 1e6:.0f} MB/s of text a machine in the {workers}-worker run) and the default 64 MiB "
        "partitions:",
        "",
        f"- Encoding: {per_machine / 1e9:.0f} GB of text a machine at {rate / 1e6:.0f} MB/s: "
        f"{per_machine / rate:.0f} s, on {partitions:,} partitions ({partitions / machines / workers:.1f} "
        "a worker).",
        f"- Ids: {tokens / 1e9:.1f} G tokens at {ntokens / size:.3f} tokens a byte, 4 bytes each: "
        f"{ids / 1e9:.2f} GB a machine, kept there; a partition's own encoding doubles its share until "
        "its remap is done. None of them goes to the driver.",
        f"- Merge: {levels} levels of fan-in 8 up over {partitions:,} partitions, and as many down; each "
        "union merges at most 8 vocabularies, each composition takes one map at another. With this "
        f"corpus's {symbols:,} symbols the whole merge from encoded partitions to remapped ids took "
        f"{tree200:.2f} s at 200 partitions (3 levels), so a few seconds at {levels} levels: no limit "
        "while the vocabulary is small.",
        f"- Driver: its peak RSS was {rss['small']['rss'] / 2**20:.0f} and {driver / 2**20:.0f} MiB at the "
        "two corpus sizes: the libraries, the alphabet, and the list of files with their read plan, which "
        "grows with the number of files, not with the tokens; "
        "the alphabet grows with the vocabulary alone (about 130 bytes a symbol for short str symbols: "
        "the dictionary and list of the alphabet, 71 bytes, and the str objects).",
        "",
        "Where it stops scaling: the vocabulary, not the text. A union of the top levels holds the union "
        "of its children's vocabularies, the root and the driver the whole final alphabet (about 130 "
        "bytes a symbol: 1.3 GB at 10 M symbols), and the root's union runs alone while every partition "
        "waits for the maps it hands down; its cost grows with the 8 vocabularies under it, not with the "
        "number of partitions. A worker needs no alphabet but its partitions' own: each receives its "
        "partition's map into its parent and its parent's map into the final alphabet, 4 bytes a symbol "
        "of each. Below the root, the scheduler's cost of a few hundred microseconds a task, with about "
        "five tasks a partition, sets a floor of a few thousand partitions a second.",
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=7)
    parser.add_argument("--small-copies", type=int, default=3)
    parser.add_argument("--workers", default="1,2,4,6")
    parser.add_argument("--partitions", type=int, default=48)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--out", default=str(Path(__file__).with_name("cluster.md")))
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    cores = sorted(os.sched_getaffinity(0))
    load_before = os.getloadavg()[0]

    tmp = Path(tempfile.mkdtemp(prefix="mirel-bench-cluster-"))
    try:
        copies = make_corpus(tmp / "corpus", args.copies)
        paths = [p for files in copies for p in files]
        small = [p for files in copies[: args.small_copies] for p in files]
        size = sum(os.stat(p).st_size for p in paths)
        small_size = sum(os.stat(p).st_size for p in small)
        print(f"corpus: {len(paths):,} files, {size / 1e6:.0f} MB; cores {cores}", flush=True)

        # The machine may be shared: each cluster size is timed beside a
        # sequential build of its own, run just before it.
        start = time.perf_counter()
        reference, reference_ids = sequential(paths)
        first = time.perf_counter() - start
        ntokens = len(reference_ids)
        print(f"sequential: {first:.2f} s, {ntokens:,} tokens, {reference.length:,} symbols", flush=True)
        del reference_ids

        rows = []
        rss = {}
        merges = {}
        same_ids = False
        for n in counts:
            with mirel.dask.local_cluster(n) as cluster, Client(cluster) as client:
                client.wait_for_workers(n)
                client.run(lambda: __import__("mirel.dask"))
                # The machine may be shared: each cluster build is paired
                # with a sequential build run just before it, on the same
                # cores, so that a change of load falls on both.
                seqs, times = [], []
                for _ in range(args.repeat):
                    start = time.perf_counter()
                    sequential(paths)
                    seqs.append(time.perf_counter() - start)
                    start = time.perf_counter()
                    alphabet, ids = cluster_build(paths, args.partitions)
                    times.append(time.perf_counter() - start)
                    same = alphabet == reference
                    del ids
                    settle(client)
                seq = min(seqs + [first]) if n == counts[0] else min(seqs)
                best = min(times)
                rows.append((n, seq, best, seq / best, same))
                print(f"{n} workers: {best:.2f} s against {seq:.2f} s, {seq / best:.2f}x, identical: {same}", flush=True)
                if n == max(counts):
                    # The ids too, once: fetched here, one array a piece of a
                    # file, and compared with the sequential build's.
                    alphabet, ids = cluster_build(paths, args.partitions)
                    stream: array[int] = array("i")
                    for part in client.gather(client.compute(ids.to_delayed())):
                        for doc in part:
                            stream.extend(doc)
                    del ids
                    same_ids = stream == sequential(paths)[1] and alphabet == reference
                    del stream
                    settle(client)
                    print(f"ids identical: {same_ids}", flush=True)
                    for label, corpus in (("small", small), ("full", paths)):
                        rss[label] = driver_run(cluster.scheduler_address, corpus, args.partitions, tmp)
                        settle(client)
                        print(label, rss[label], flush=True)
                    for p in (8, 48, 200):
                        merges[p] = merge_times(client, paths, p, args.repeat)
                        print(f"merge at {p}: {merges[p]}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    lines = [
        "# `mirel.dask.encode` on a local cluster",
        "",
        f"`make bench-cluster` of {time.strftime('%Y-%m-%d')}: CPython {platform.python_version()}, "
        f"dask {dask.__version__}, distributed {distributed.__version__}, {platform.processor() or platform.machine()}, "
        f"pinned with taskset to {len(cores)} cores ({cores[0]}-{cores[-1]}) of {os.cpu_count()}; "
        "driver, scheduler and workers share them; one thread per worker process. "
        f"Load average of the whole machine: {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end.",
        "",
        f"Corpus: the standard library's UTF-8 `.py` files copied {args.copies} times: {len(paths):,} files, "
        f"{size / 1e6:.0f} MB, {ntokens:,} tokens, {reference.length:,} symbols; "
        f"{args.partitions} partitions of equal bytes.",
        "",
        "Sequential build: read, tokenize and encode file by file in one process (the driver's). "
        f"The machine is shared, so the runs alternate: {args.repeat} times a sequential build, then a "
        "cluster build, on the same cores; each column is the best of its runs for that cluster size.",
        "",
        "| workers | sequential | cluster | speed-up over sequential | alphabet identical |",
        "|---|---|---|---|---|",
    ]
    lines += [f"| {n} | {q:.2f} s | {t:.2f} s | {s:.2f}x | {same} |" for n, q, t, s, same in rows]
    lines += [
        "",
        f"Ids of the {max(counts)}-worker build fetched and compared with the sequential build's: "
        f"{'identical' if same_ids else 'DIFFERENT'}.",
    ]
    lines += [
        "",
        f"Driver process (connected to the {max(counts)}-worker cluster), same vocabulary:",
        "",
        "| corpus | tokens | driver peak RSS | bytes received by the driver | per token |",
        "|---|---|---|---|---|",
    ]
    for label, bytes_ in (("small", small_size), ("full", size)):
        r = rss[label]
        lines.append(
            f"| {bytes_ / 1e6:.0f} MB | {r['tokens']:,} | {r['rss'] / 2**20:.0f} MiB | "
            f"{r['received'] / 1e6:.1f} MB | {r['received'] / r['tokens']:.3f} B |"
        )
    lines += [
        "",
        f"Merge ({max(counts)} workers): from the same persisted partition encodings to every partition's "
        "ids in the final alphabet, persisted in the cluster; best of "
        f"{args.repeat}. Composed: the maps composed down the tree (what `encode` does). Lookup: the earlier "
        "design, the final alphabet pickled once, fetched by every worker and looked up by each partition's "
        "symbols. Tree: fan-in 8; flat: one union of all partitions.",
        "",
        "| partitions | composed, tree | composed, flat | lookup, tree | lookup, flat |",
        "|---|---|---|---|---|",
    ]
    labels = ("composed tree", "composed flat", "lookup tree", "lookup flat")
    lines += [f"| {p} | " + " | ".join(f"{m[k]:.3f} s" for k in labels) + " |" for p, m in merges.items()]
    lines += paper(size, ntokens, reference.length, rows, rss, merges)
    Path(args.out).write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
