"""Figures of ``mirel.dask.encode`` on a local cluster: `make bench-cluster`.

    python bench/cluster.py [--copies 7] [--unique 0,40,8] [--workers 1,2,4,6]
                            [--repeat 1] [--out bench/cluster.md]

Each corpus is the standard library's ``.py`` files that read as UTF-8,
copied ``--copies`` times into a temporary folder (about 37 MB a copy), with
every n-th word made unique for each n of ``--unique`` (0: none): the same
text and number of tokens, about 10^5, 10^6 and 3x10^6 symbols at 7 copies.
Measured, in one run, for each corpus:

- the sequential build (read, tokenize and encode file by file in one
  process) against ``mirel.dask.encode`` on local clusters of 1, 2, 4 and 6
  worker processes (the scheduler and the workers' nannies in a process of
  their own, as a cluster's are), each cluster build paired with a sequential build run
  just before it on the same cores, with the partitions that ``read_text``
  picks for the cluster;
- from Dask's task stream of each cluster build, the time after the last
  encoding task ends, as a share of the build;
- with the most workers, the ids fetched and compared with the sequential
  build's, and a driver in a process of its own: its peak RSS over its RSS
  before the build, the bytes it received from the cluster, and the time it
  spent registering the vocabulary, each per symbol.

Run it under ``taskset`` to fix the cores (the Makefile target pins 7: the
driver with the scheduler, and up to 6 workers).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from array import array
from collections.abc import Iterator
from pathlib import Path

import dask
import distributed
from distributed import Client, get_task_stream

import mirel
import mirel.dask
from mirel.alphabet import Alphabet

TOKEN = re.compile(r"\w+|[^\w\s]")
WORD = re.compile(r"\w+")


def tokens(text: str) -> list[str]:
    return TOKEN.findall(text)


def stdlib_sources() -> list[tuple[Path, str]]:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    sources = []
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or not path.is_file():
            continue
        try:
            text = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue
        if "\0" not in text:
            sources.append((path.relative_to(stdlib), text))
    return sources


def make_corpus(folder: Path, sources: list[tuple[Path, str]], copies: int, unique: int) -> list[str]:
    """The files of `copies` copies of `sources`, every `unique`-th word of
    the whole corpus made a word of its own (none for 0), in order."""
    seen = 0

    def rename(match: re.Match[str]) -> str:
        nonlocal seen
        seen += 1
        return f"{match.group(0)}_{seen}" if seen % unique == 0 else match.group(0)

    files = []
    for copy in range(copies):
        for rel, text in sources:
            target = folder / f"copy{copy}" / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(WORD.sub(rename, text) if unique else text, encoding="utf-8")
            files.append(str(target))
    return files


def sequential(paths: list[str]) -> tuple[Alphabet, array[int]]:
    alphabet = Alphabet()
    ids: array[int] = array("i")
    for path in paths:
        ids.extend(mirel.encode(alphabet, tokens(Path(path).read_bytes().decode("utf-8"))))
    return alphabet, ids


def cluster_build(client: Client, paths: list[str]) -> tuple[Alphabet, dask.bag.Bag, float, float, int]:
    """The build with the partitions that read_text picks: the alphabet,
    the ids, the wall time, the time after the last encoding task ended,
    and the number of partitions."""
    with get_task_stream(client) as stream:
        start = time.time()
        bag = mirel.dask.read_text(paths).map(tokens)
        alphabet, ids = mirel.dask.encode(bag)
        end = time.time()
    # The encoding tasks: the partitions' own (the buckets' way) or the
    # chain's (the one pass of a single worker thread).
    encoded = max(
        part["stop"]
        for task in stream.data
        if "_encode_partition" in str(task["key"]) or "mirel-chain" in str(task["key"])
        for part in task["startstops"]
    )
    return alphabet, ids, end - start, end - encoded, bag.npartitions


def settle(client: Client) -> None:
    """Waits until the scheduler has forgotten every task, so that the next
    build computes everything again instead of finding it in memory."""
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) > 0:
        time.sleep(0.05)


# The driver of the memory figures, in a process of its own: it counts every
# byte that its connections to the cluster deliver, and the time that
# registering the vocabulary takes in it (the only mirel.encode calls made
# in this process).
DRIVER = r"""
import json, re, sys, time
import distributed.comm.tcp as tcp
import mirel, mirel.dask
from distributed import Client

received = [0]
original = tcp.from_frames
async def counting(frames, *args, **kwargs):
    received[0] += sum(memoryview(f).nbytes for f in frames)
    return await original(frames, *args, **kwargs)
tcp.from_frames = counting

registering = [0.0]
plain = mirel.encode
def timed(alphabet, items):
    start = time.perf_counter()
    try:
        return plain(alphabet, items)
    finally:
        registering[0] += time.perf_counter() - start
mirel.encode = timed

TOKEN = re.compile(r"\w+|[^\w\s]")
def tokens(text):
    return TOKEN.findall(text)

def rss(field):
    line = next(line for line in open("/proc/self/status") if line.startswith(field))
    return int(line.split()[1]) * 1024

address, listing = sys.argv[1], sys.argv[2]
paths = open(listing).read().split("\n")
with Client(address) as client:
    before, base = received[0], rss("VmRSS:")
    start = time.perf_counter()
    bag = mirel.dask.read_text(paths).map(tokens)
    alphabet, ids = mirel.dask.encode(bag)
    elapsed = time.perf_counter() - start
    during = received[0] - before
    del ids
# The peak of this process's own memory map: getrusage's maxrss would also
# count the bench process whose image this one replaced at exec.
print(json.dumps({"peak": rss("VmHWM:"), "base": base, "received": during, "symbols": alphabet.length,
                  "registering": registering[0], "elapsed": elapsed}))
"""


def driver_run(address: str, paths: list[str], tmp: Path) -> dict[str, float]:
    listing = tmp / "listing.txt"
    listing.write_text("\n".join(paths))
    out = subprocess.run(
        [sys.executable, "-c", DRIVER, address, str(listing)], capture_output=True, text=True, check=True
    )
    result: dict[str, float] = json.loads(out.stdout.strip().splitlines()[-1])
    return result


# The cluster of each size runs in a process of its own, as a cluster's
# scheduler does: in the driver's process (LocalCluster's default), the
# scheduler shares the interpreter lock with the driver, whose registering
# of the vocabulary then holds up the scheduling of the cluster's last
# steps (a build of 3.2 M symbols took 6.1 s there against 4.8 s here).
SERVE = """
import sys
import mirel.dask

with mirel.dask.local_cluster(int(sys.argv[1])) as cluster:
    print(cluster.scheduler_address, flush=True)
    sys.stdin.read()
"""


@contextlib.contextmanager
def cluster_process(workers: int) -> Iterator[str]:
    """The address of a local cluster of `workers` worker processes, run by
    a process of its own until the block ends."""
    server = subprocess.Popen(
        [sys.executable, "-c", SERVE, str(workers)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert server.stdout is not None
        yield server.stdout.readline().strip()
    finally:
        assert server.stdin is not None
        server.stdin.close()
        server.wait(timeout=120)


def measure(paths: list[str], counts: list[int], repeat: int, tmp: Path) -> dict[str, object]:
    start = time.perf_counter()
    reference, reference_ids = sequential(paths)
    first = time.perf_counter() - start
    ntokens = len(reference_ids)
    del reference_ids
    print(f"  sequential: {first:.2f} s, {ntokens:,} tokens, {reference.length:,} symbols", flush=True)
    rows = []
    driver: dict[str, float] = {}
    same_ids = False
    for n in counts:
        with cluster_process(n) as address, Client(address) as client:
            client.wait_for_workers(n)
            client.run(lambda: __import__("mirel.dask"))
            runs = []
            for _ in range(repeat):
                start = time.perf_counter()
                sequential(paths)
                seq = time.perf_counter() - start
                alphabet, ids, took, tail, parts = cluster_build(client, paths)
                runs.append((seq, took, tail, parts, alphabet == reference))
                del ids
                settle(client)
            seq, took, tail, parts, same = min(runs, key=lambda run: run[1] / run[0])
            rows.append((n, seq, took, seq / took, tail / took, parts, same))
            print(f"  {n} workers: {took:.2f} s against {seq:.2f} s, {seq / took:.2f}x, tail {tail:.2f} s, "
                  f"{parts} partitions, identical: {same}", flush=True)
            if n == max(counts):
                alphabet, ids, _, _, _ = cluster_build(client, paths)
                stream: array[int] = array("i")
                for part in client.gather(client.compute(ids.to_delayed())):
                    for doc in part:
                        stream.extend(doc)
                del ids
                same_ids = stream == sequential(paths)[1] and alphabet == reference
                del stream
                settle(client)
                print(f"  ids identical: {same_ids}", flush=True)
                driver = driver_run(address, paths, tmp)
                settle(client)
                print(f"  driver: {driver}", flush=True)
    return {"tokens": ntokens, "symbols": reference.length, "first": first, "rows": rows,
            "same_ids": same_ids, "driver": driver}


def paper(results: list[tuple[str, int, dict]], counts: list[int]) -> list[str]:  # type: ignore[type-arg]
    """100 GB of text with 10^8 symbols on 100 machines, from the figures of
    the largest vocabulary."""
    label, size, largest = results[-1]
    workers = max(counts)
    n, seq, took, _, tail_share, parts, _ = largest["rows"][-1]
    tokens_per_byte = largest["tokens"] / size
    encode_rate = size / (took * (1 - tail_share))  # bytes a second of `workers` workers
    symbols = largest["symbols"]
    tail = took * tail_share
    driver = largest["driver"]
    per_symbol_bytes = driver["received"] / symbols
    per_symbol_rss = (driver["peak"] - driver["base"]) / symbols
    per_symbol_time = driver["registering"] / symbols
    text, machines, target = 100e9, 100, 1e8
    threads = machines * workers
    partitions = max(int(text // (64 << 20)) + 1, 4 * threads)
    tasks = 4 * partitions * threads
    return [
        "",
        "## On paper: 100 GB of text with 10^8 symbols on 100 machines",
        "",
        f"From the {label} corpus ({symbols:,} symbols), with 100 machines like this one ({workers} worker "
        "processes each):",
        "",
        f"- Encoding: {text / machines / 1e9:.0f} GB of text a machine at {encode_rate / 1e6:.0f} MB/s "
        f"(this run's {workers}-worker encoding phase): {text / machines / encode_rate:.0f} s.",
        f"- Ids: {text * tokens_per_byte / 1e9:.0f} G tokens, 4 bytes each: "
        f"{4 * text * tokens_per_byte / machines / 1e9:.1f} GB a machine, kept there; none goes to the driver.",
        f"- After the encoding: {tail:.2f} s here for {symbols:,} symbols on {workers} workers: the buckets' "
        "steps for the last rounds of partitions, their ranks, maps and ids, spread over the buckets and the "
        "partitions, "
        f"beside the driver's registering of the shares not yet registered (it registered {driver['registering']:.2f} s "
        "in all, most of it while the cluster was still encoding). The cluster's part scales with the workers: "
        f"at 10^8 symbols on {threads} workers each bucket holds about {target / threads / 1e3:.0f} k symbols.",
        f"- Build: the driver registers {per_symbol_time * target:.0f} s of shares, serial, against "
        f"{text / machines / encode_rate:.0f} s of encoding; registering overlaps the encoding, so the build takes "
        f"about {max(per_symbol_time * target, text / machines / encode_rate):.0f} s plus the last steps.",
        f"- Driver: {per_symbol_bytes:.1f} bytes received, {per_symbol_rss:.0f} bytes of peak memory and "
        f"{per_symbol_time * 1e9:.0f} ns of registering a symbol here: at 10^8 symbols "
        f"{per_symbol_bytes * target / 1e9:.1f} GB received, {per_symbol_rss * target / 1e9:.0f} GB of memory "
        f"and {per_symbol_time * target:.0f} s of registering, serial.",
        "",
        f"What stops scaling first: the driver, which must hold the whole alphabet "
        f"({per_symbol_rss * target / 1e9:.0f} GB at 10^8 symbols) and registers it alone "
        f"({per_symbol_time * target:.0f} s), overlapped with the encoding (a share is registered once its "
        "partition and the partitions before it have passed their buckets) but longer than the encoding itself "
        "at that size; memory a worker: its partitions' text, tokens and ids (the ids "
        f"{4 * text * tokens_per_byte / threads / 1e6:.0f} MB a worker in all) and one bucket's alphabet; and the "
        "task graph: with a bucket a worker thread and four partitions a thread, the "
        f"build has about 4 x partitions x buckets small tasks (picking each bucket's piece of a partition's "
        "results, and the pieces back; the buckets' own steps are one a round of partitions), "
        f"{tasks / 1e6:.1f} M for {partitions:,} partitions on {threads} threads, beyond what one scheduler "
        "handles in minutes (a few hundred microseconds a task). At that size the buckets must be fewer than "
        "the threads (a few hundred), or the exchange of pieces done by Dask's peer-to-peer shuffle.",
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=7)
    parser.add_argument("--unique", default="0,40,8", help="every n-th word made unique, for each corpus")
    parser.add_argument("--workers", default="1,2,4,6")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--out", default=str(Path(__file__).with_name("cluster.md")))
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    cores = sorted(os.sched_getaffinity(0))
    load_before = os.getloadavg()[0]
    sources = stdlib_sources()

    results = []
    tmp = Path(tempfile.mkdtemp(prefix="mirel-bench-cluster-"))
    try:
        for every in (int(n) for n in args.unique.split(",")):
            label = "the standard library" if not every else f"every {every}th word unique"
            paths = make_corpus(tmp / f"corpus{every}", sources, args.copies, every)
            size = sum(os.stat(p).st_size for p in paths)
            print(f"{label}: {len(paths):,} files, {size / 1e6:.0f} MB; cores {cores}", flush=True)
            results.append((label, size, measure(paths, counts, args.repeat, tmp)))
            shutil.rmtree(tmp / f"corpus{every}")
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
        f"Corpora: the standard library's UTF-8 `.py` files copied {args.copies} times, with every n-th word "
        "made a word of its own for the larger vocabularies; the partitions are those that `read_text` picks "
        "for the cluster (four a worker thread, 1-64 MiB each).",
        "",
        "Sequential build: read, tokenize and encode file by file in one process (the driver's). "
        f"The machine is shared, so each cluster build is paired with a sequential build run just before it "
        f"on the same cores ({args.repeat} pair(s) per cluster size; the pair of the best ratio is shown). "
        "Tail: the time from the end of the last encoding task to the end of the build, as a share of the build.",
        "",
        "| corpus | MB | tokens | symbols | workers | partitions | sequential | cluster | speed-up | tail | identical |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for label, size, r in results:
        for n, seq, took, speed, tail, parts, same in r["rows"]:
            lines.append(
                f"| {label} | {size / 1e6:.0f} | {r['tokens']:,} | {r['symbols']:,} | {n} | {parts} | {seq:.2f} s | "
                f"{took:.2f} s | {speed:.2f}x | {tail:.0%} | {same} |"
            )
    lines += [
        "",
        f"Ids of the {max(counts)}-worker builds fetched and compared with the sequential builds': "
        + ", ".join(f"{label}: {'identical' if r['same_ids'] else 'DIFFERENT'}" for label, _, r in results)
        + ".",
        "",
        f"Driver process (connected to the {max(counts)}-worker cluster): peak RSS over its RSS just before "
        "the build, the bytes that its connections to the cluster delivered, and the time it spent "
        "registering the vocabulary (the only `mirel.encode` calls in it):",
        "",
        "| corpus | symbols | build | peak RSS | over the base | per symbol | received | per symbol | "
        "registering | per symbol |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for label, _, r in results:
        d = r["driver"]
        over = d["peak"] - d["base"]
        lines.append(
            f"| {label} | {d['symbols']:,} | {d['elapsed']:.2f} s | {d['peak'] / 2**20:.0f} MiB | "
            f"{over / 2**20:.0f} MiB | {over / d['symbols']:.0f} B | {d['received'] / 1e6:.1f} MB | "
            f"{d['received'] / d['symbols']:.1f} B | {d['registering']:.2f} s | "
            f"{d['registering'] / d['symbols'] * 1e9:.0f} ns |"
        )
    lines += paper(results, counts)
    Path(args.out).write_text("\n".join(lines) + "\n")
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
