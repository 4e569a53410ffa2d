"""One vocabulary over a corpus of any size, built on a Dask cluster."""

import os
from collections.abc import Iterable
from typing import Any, overload

import dask.bag

from mirel.alphabet import Alphabet

__all__ = ["ClusterError", "InputError", "encode", "local_cluster", "read_text", "to_array"]

class InputError(ValueError):
    """A file that cannot be read as text: not UTF-8, binary, or missing."""

    path: str
    offset: int | None
    reason: str
    def __init__(self, path: str, offset: int | None, reason: str) -> None: ...

class ClusterError(RuntimeError):
    """The cluster cannot run the build: no workers, or all of them lost."""

def read_text(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    *,
    blocksize: int | None = None,
    npartitions: int | None = None,
    errors: str = "strict",
) -> dask.bag.Bag:
    """A Bag of the text of ``paths``, in their order, split by bytes at line ends."""

@overload
def encode(
    collection: dask.bag.Bag,
    *,
    buckets: int | None = None,
    worker_timeout: float = 60.0,
) -> tuple[Alphabet, dask.bag.Bag]:
    """The vocabulary of a Bag of token sequences in corpus order and its
    ids, which stay in the cluster as a Bag that mirrors it: one
    ``array('i')`` a document."""

@overload
def encode(
    collection: Any,
    *,
    buckets: int | None = None,
    worker_timeout: float = 60.0,
) -> tuple[Alphabet, Any]:
    """The vocabulary of a Dask Series of tokens and its ids, which stay in
    the cluster as a Dask Array of int32, one chunk a partition."""

def to_array(ids: dask.bag.Bag) -> Any:
    """The ids of a Bag that ``encode`` gave, all documents one after the
    other, as a 1-D Dask Array of int32, one chunk a partition."""

def local_cluster(
    n_workers: int = 2, *, host: str = "127.0.0.1", dashboard_address: str | None = None, **kwargs: Any
) -> Any:
    """A ``distributed.LocalCluster`` of worker processes with everything it
    listens on bound to ``host`` (loopback unless given)."""
