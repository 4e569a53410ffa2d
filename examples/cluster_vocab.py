"""Build one vocabulary of a corpus on a Dask cluster, identical to a build
in one process.

The corpus is a list of text files, split in order into partitions (groups
of consecutive files).  Each partition goes to a worker, which tokenizes its
files and encodes the tokens into an alphabet of its own with
``mirel.encode``: the worker's indexes are dense in its own alphabet and mean
nothing elsewhere.  The driver then merges the partition alphabets in
partition order, again with ``mirel.encode``: encoding partition p's
``symbols`` into the final alphabet registers the symbols it has not seen
yet, in p's order, and returns the map from p's indexes to the final ones,
through which p's token ids are rewritten.  Since a symbol's first occurrence
in the whole corpus lies in the first partition that holds it, and there at
its first occurrence, the final alphabet and the encoded stream are exactly
what one process reading the files in order would build (same ``==``, same
ids).  ``--check`` makes that sequential build as well and compares.

By default the example starts a ``LocalCluster`` of worker processes on the
loopback interface; ``--scheduler ADDRESS`` uses a running cluster instead
(the workers must be able to import ``mirel`` and read the files).  The
corpus is the files named on the command line (folders are walked for
``--glob`` files), or this interpreter's standard library when none is.

Exit status: 0 when the build (and the check, if asked) succeeds, 1 when the
check finds a difference, 2 for a usage error.
"""

from __future__ import annotations

import argparse
import re
import sys
import sysconfig
import time
from array import array
from collections.abc import Iterable, Sequence
from pathlib import Path

import mirel
from mirel.alphabet import Alphabet

# A token is a run of word characters or one other non-blank character.
TOKEN = re.compile(r"\w+|[^\w\s]")


def tokens(path: str) -> list[str]:
    """The tokens of one file, in order."""
    text = Path(path).read_text(encoding="utf-8", errors="replace")
    return TOKEN.findall(text)


def encode_partition(paths: Sequence[str]) -> tuple[Alphabet, array[int]]:
    """Runs on a worker: the partition's own alphabet and its token ids.

    Both travel back to the driver pickled: the alphabet as its state
    (length, dictionary, list), the ids as 4 bytes a token.
    """
    alphabet = Alphabet()
    ids: array[int] = array("i")
    for path in paths:
        ids.extend(mirel.encode(alphabet, tokens(path)))
    return alphabet, ids


def merge(parts: Iterable[tuple[Alphabet, array[int]]]) -> tuple[Alphabet, array[int]]:
    """Merges partition results, given in partition order, into one alphabet
    and one stream of ids in it."""
    final = Alphabet()
    stream: array[int] = array("i")
    for alphabet, ids in parts:
        assert alphabet.symbols is not None
        # Registers the partition's new symbols in its order and maps each of
        # its indexes to the final one.
        remap = mirel.encode(final, alphabet.symbols)
        stream.extend(map(remap.__getitem__, ids))
    return final, stream


def sequential(paths: Sequence[str]) -> tuple[Alphabet, array[int]]:
    """The same build in this process alone: the reference."""
    return encode_partition(paths)


def partitions(paths: Sequence[str], count: int) -> list[list[str]]:
    """`paths` cut into `count` runs of consecutive files (fewer when there
    are fewer files), as even in size as the file count allows."""
    count = max(1, min(count, len(paths)))
    size, extra = divmod(len(paths), count)
    runs, start = [], 0
    for p in range(count):
        end = start + size + (1 if p < extra else 0)
        runs.append(list(paths[start:end]))
        start = end
    return runs


def corpus(names: Sequence[str], pattern: str) -> list[str]:
    """The files named, folders walked for `pattern`, in a fixed order."""
    if not names:
        names = [sysconfig.get_paths()["stdlib"]]
        pattern = "*.py"
    files: list[str] = []
    for name in names:
        path = Path(name)
        if path.is_dir():
            files.extend(str(p) for p in sorted(path.rglob(pattern)) if p.is_file())
        elif path.is_file():
            files.append(str(path))
        else:
            raise FileNotFoundError(name)
    return files


def build_on_cluster(
    paths: Sequence[str], scheduler: str | None, workers: int, count: int
) -> tuple[Alphabet, array[int]]:
    # Imported here: the rest of the module (and its test of the merge) needs
    # no Dask.  Its constructors and close() carry no annotations, hence the
    # ignores below under mypy --strict.
    from distributed import Client, LocalCluster

    cluster = None
    if scheduler is None:
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        )
        client = Client(cluster)  # type: ignore[no-untyped-call]
    else:
        client = Client(scheduler)  # type: ignore[no-untyped-call]
    try:
        futures = client.map(encode_partition, partitions(paths, count), pure=False)
        # Waiting on the futures in partition order merges each as soon as it
        # and every partition before it are done.
        return merge(future.result() for future in futures)
    finally:
        client.close()  # type: ignore[no-untyped-call]
        if cluster is not None:
            cluster.close()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", help="files or folders (default: the standard library)")
    parser.add_argument("--glob", default="*.py", help="files to take from folders (default: *.py)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--partitions", type=int, default=8, help="groups of files (default: 8)")
    parser.add_argument("--check", action="store_true", help="compare with a build in this process")
    args = parser.parse_args(argv)
    try:
        paths = corpus(args.paths, args.glob)
    except FileNotFoundError as exc:
        print(f"error: no such file or folder: {exc}", file=sys.stderr)
        return 2
    if not paths:
        print("error: no files found", file=sys.stderr)
        return 2

    start = time.perf_counter()
    alphabet, stream = build_on_cluster(paths, args.scheduler, args.workers, args.partitions)
    elapsed = time.perf_counter() - start
    print(f"files       {len(paths):,}")
    print(f"partitions  {len(partitions(paths, args.partitions)):,}")
    print(f"tokens      {len(stream):,}")
    print(f"vocabulary  {alphabet.length:,}")
    print(f"cluster     {elapsed:.2f} s")
    if args.check:
        reference, reference_stream = sequential(paths)
        same = alphabet == reference and stream == reference_stream
        print(f"sequential  {'identical' if same else 'DIFFERENT'}")
        if not same:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
