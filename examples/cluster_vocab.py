"""Build one vocabulary of a corpus on a Dask cluster, identical to a build
in one process.

A thin command line over ``mirel.dask``: the files are read as one stream
cut by bytes at line ends (``mirel.dask.read_text``), tokenized on the
workers, and encoded with ``mirel.dask.encode``, which finds each symbol's
first appearance in parallel and rewrites each partition's ids on the worker
that holds them.  Only the vocabulary comes back here; the ids stay in the
cluster.  ``--check`` makes the build in this process as well and compares
(that alone fetches the ids).

By default the example starts a ``LocalCluster`` of worker processes bound to
127.0.0.1 (scheduler, workers and dashboard); ``--scheduler ADDRESS`` uses a
running cluster instead, whose workers must be able to import ``mirel`` and
read the files at the same absolute paths.  The corpus is the files named on
the command line (folders are walked for ``--glob`` files), or this
interpreter's standard library when none is.

Exit status: 0 when the build (and the check, if asked) succeeds, 1 when the
check finds a difference, 2 for a usage error (a bad option, a missing path,
no files), 3 for an input error (a file not UTF-8, or binary), 4 when the
cluster fails (no workers within --worker-timeout, all of them lost, the
scheduler unreachable).
"""

from __future__ import annotations

import argparse
import re
import sys
import sysconfig
import time
from array import array
from collections.abc import Sequence
from pathlib import Path

import mirel
from mirel.alphabet import Alphabet

# A token is a run of word characters or one other non-blank character.  No
# token spans a line end, so cutting the files at line ends changes nothing.
TOKEN = re.compile(r"\w+|[^\w\s]")

EXIT_DIFFERENT, EXIT_USAGE, EXIT_INPUT, EXIT_CLUSTER = 1, 2, 3, 4


def tokens(text: str) -> list[str]:
    return TOKEN.findall(text)


def sequential(paths: Sequence[str], errors: str = "strict") -> tuple[Alphabet, array[int]]:
    """The same build in this process alone, file by file: the reference."""
    alphabet = Alphabet()
    ids: array[int] = array("i")
    for path in paths:
        text = Path(path).read_bytes().decode("utf-8", errors)
        ids.extend(mirel.encode(alphabet, tokens(text)))
    return alphabet, ids


def corpus(names: Sequence[str], pattern: str) -> list[str]:
    """The files named, folders walked for `pattern`, in a fixed order, as
    absolute paths."""
    if not names:
        names = [sysconfig.get_paths()["stdlib"]]
        pattern = "*.py"
    files: list[str] = []
    for name in names:
        path = Path(name).absolute()
        if path.is_dir():
            files.extend(str(p) for p in sorted(path.rglob(pattern)) if p.is_file())
        elif path.is_file():
            files.append(str(path))
        else:
            raise FileNotFoundError(name)
    return files


def build(args: argparse.Namespace, paths: Sequence[str]) -> tuple[Alphabet, int, array[int] | None]:
    """The vocabulary, the number of partitions and, with --check alone, the
    ids fetched from the cluster."""
    # Imported here: `--help` and the usage errors need no Dask.  Its
    # constructors and close() carry no annotations, hence the ignores
    # under mypy --strict.
    import dask
    from distributed import Client

    import mirel.dask

    # Quiet unless something is wrong: the workers' routine messages about
    # shutting down are not the user's business.
    with dask.config.set({"distributed.admin.log-level": "error"}):
        if args.scheduler is None:
            cluster = mirel.dask.local_cluster(
                args.workers, host=args.host, dashboard_address=args.dashboard
            )
        else:
            cluster = None
        try:
            with Client(  # type: ignore[no-untyped-call]
                cluster if cluster is not None else args.scheduler,
                timeout=args.worker_timeout,
            ) as client:
                # Made once the client is there: without --partitions, the
                # text is cut for its cluster's workers.
                bag = mirel.dask.read_text(
                    paths, npartitions=args.partitions, errors="replace" if args.replace else "strict"
                ).map(tokens)  # type: ignore[no-untyped-call]
                alphabet, ids = mirel.dask.encode(bag, worker_timeout=args.worker_timeout)
                if not args.check:
                    return alphabet, ids.npartitions, None
                # The check alone fetches the ids: one array per document
                # (here a piece of a file), a list of them per partition.
                stream: array[int] = array("i")
                for part in client.gather(client.compute(ids.to_delayed())):
                    for doc in part:
                        stream.extend(doc)
                return alphabet, ids.npartitions, stream
        finally:
            if cluster is not None:
                cluster.close()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", help="files or folders (default: the standard library)")
    parser.add_argument("--glob", default="*.py", help="files to take from folders (default: *.py)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, e.g. tcp://127.0.0.1:8786")
    where.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster (default: 2)")
    parser.add_argument("--host", default="127.0.0.1", help="interface of the local cluster (default: 127.0.0.1)")
    parser.add_argument("--dashboard", metavar="HOST:PORT", help="dashboard address of the local cluster")
    parser.add_argument(
        "--partitions", type=int, help="partitions of equal size in bytes (default: four a worker thread, 1-64 MiB each)"
    )
    parser.add_argument(
        "--worker-timeout", type=float, default=60.0, metavar="SECONDS",
        help="give up when the cluster has no worker for this long (default: 60)",
    )
    parser.add_argument("--replace", action="store_true", help="read bytes that are not UTF-8 as U+FFFD")
    parser.add_argument("--check", action="store_true", help="compare with a build in this process")
    args = parser.parse_args(argv)
    if args.workers < 0 or (args.partitions is not None and args.partitions < 1) or not args.worker_timeout > 0:
        parser.print_usage(sys.stderr)
        print("error: --workers must be >= 0, --partitions >= 1, --worker-timeout > 0", file=sys.stderr)
        return EXIT_USAGE
    try:
        paths = corpus(args.paths, args.glob)
    except FileNotFoundError as exc:
        print(f"error: no such file or folder: {exc}", file=sys.stderr)
        return EXIT_USAGE
    if not paths:
        print("error: no files found", file=sys.stderr)
        return EXIT_USAGE

    from distributed import KilledWorker
    from distributed.client import FutureCancelledError

    import mirel.dask

    start = time.perf_counter()
    try:
        alphabet, npartitions, ids = build(args, paths)
    except mirel.dask.InputError as exc:
        hint = "; --replace reads such bytes as U+FFFD" if exc.reason.startswith("not UTF-8") else ""
        print(f"error: {exc}{hint}", file=sys.stderr)
        return EXIT_INPUT
    except (mirel.dask.ClusterError, KilledWorker, FutureCancelledError, OSError) as exc:
        # OSError: the scheduler cannot be reached (a timeout is one).
        print(f"error: cluster failure: {exc}", file=sys.stderr)
        return EXIT_CLUSTER
    elapsed = time.perf_counter() - start
    print(f"files       {len(paths):,}")
    print(f"partitions  {npartitions:,}")
    print(f"vocabulary  {alphabet.length:,}")
    print(f"cluster     {elapsed:.2f} s")
    if ids is not None:
        reference, reference_ids = sequential(paths, "replace" if args.replace else "strict")
        print(f"tokens      {len(reference_ids):,}")
        same = alphabet == reference and ids == reference_ids
        print(f"sequential  {'identical' if same else 'DIFFERENT'}")
        if not same:
            return EXIT_DIFFERENT
    return 0


if __name__ == "__main__":
    sys.exit(main())
