"""The data the benchmarks run on: one table of every workload, by the part
of the report that runs on it, and one maker per stream shape.

A workload is named ``SHAPE-N`` or ``SHAPE-NxM``: N distinct symbols, a stream
of M items (``ZIPF_STREAM_LENGTH`` when not given).  ``tokens``: the token
strings of the standard library's top-level modules, read by the demo's own
reader (``examples/tokens_demo.py``), each token a string object of its own;
``zipf``: N identifier-like strings drawn with a Zipf law (exponent 1.1), the
usual shape of word frequencies; ``random``: drawn uniformly, no locality;
``files``: the first N distinct tokens and the first M tokens among them, in
file order, the locality of real text.  Each is made once and kept as a
pickle under ``bench/.build/cache`` for the worker processes to load.
"""

from __future__ import annotations

import itertools
import json
import os
import pickle
import random
import sys
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path

HERE = Path(__file__).resolve().parent
CACHE_DIR = HERE / ".build" / "cache"
sys.path.insert(0, str(HERE.parent / "examples"))

# Keys per pass of the per-call loops: long enough that the loop's fixed costs
# vanish, short enough that every variant gets several values.
PROBE_COUNT = 100_000
ZIPF_STREAM_LENGTH = 200_000
ZIPF_EXPONENT = 1.1
SEED = 20240613
# Bumped whenever the way a workload is made changes, so old caches are not
# mistaken for new ones.
FORMAT = 3

# decode's way of taking references must not depend on a stream's size; the
# shapes run at the sizes where fixed thresholds once switched (16,384
# symbols, 4 items a symbol), around them, and well beyond.  The standard library has about
# 41,000 distinct tokens, so `files` stops at 32,000 symbols.
_SHAPE_SIZES = [(n, r * n) for n in (8_000, 16_000, 17_000, 32_000, 100_000) for r in (2, 4, 8)]


def _shape_rows(fast: bool) -> list[str]:
    return [f"{s}-{n}x{m}" for s in ("random", "zipf", "files") for n, m in _SHAPE_SIZES
            if not (s == "files" and n > 32_000) and not (fast and m != 4 * n)]


# The workloads of every part of the report, full run and --fast.
TABLE = {
    "calls": (["tokens", "zipf-1000", "zipf-100000", "zipf-1000000"],
              ["tokens", "zipf-1000", "zipf-100000"]),
    "bulk": (["tokens", "zipf-1000", "zipf-1000000"], ["tokens", "zipf-1000", "zipf-100000"]),
    "whole": (["zipf-1000000"], ["zipf-100000"]),
    "repr": (["zipf-10000"], ["zipf-10000"]),
    "scaling": (["zipf-10000000"], []),
    "peers": ([f"zipf-{n}x{m}" for n in (10**3, 10**6) for m in (10**5, 10**6, 10**7)],
              [f"zipf-{n}x{10**5}" for n in (10**3, 10**6)]),
    "shapes": (_shape_rows(False), _shape_rows(True)),
}
# The Arrow columns run on the same sizes as the peers' lists.
TABLE["arrow"] = TABLE["peers"]


def table(part: str, fast: bool) -> list[str]:
    return TABLE[part][fast]


@dataclass
class Workload:
    name: str
    vocab: list        # distinct symbols, in the order of first appearance
    stream: list       # the symbols as met: what encode runs over
    probes: list       # PROBE_COUNT symbols from the stream, all registered
    strangers: list    # PROBE_COUNT symbols that are never registered
    in_range: list     # the indexes of ``probes``: every one is registered
    out_of_range: list  # PROBE_COUNT indexes below 0 or at/above len(vocab)

    @cached_property
    def ids(self) -> list[int]:
        """The stream's indexes: what decode runs over."""
        index = {s: i for i, s in enumerate(self.vocab)}
        return [index[s] for s in self.stream]


def parse(name: str) -> tuple[str, int | None, int | None]:
    """(shape, symbols, items) of a workload's name."""
    shape, _, size = name.partition("-")
    if shape == "tokens":
        return shape, None, None
    n, _, m = size.partition("x")
    return shape, int(n), int(m) if m else ZIPF_STREAM_LENGTH


def _word(i: int) -> str:
    # Identifier-like strings of 3 to 8 letters, distinct for distinct i,
    # so that hashing and comparing cost what real tokens cost.
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    out = []
    i += 26 * 26  # at least three letters
    while i:
        i, r = divmod(i, 26)
        out.append(letters[r])
    return "".join(out)


def _tokens(n, m, rng):
    from tokens_demo import stdlib_tokens

    stream = stdlib_tokens()
    return list(dict.fromkeys(stream)), stream


def _drawn(n, m, rng, weights=None):
    vocab = [_word(i) for i in range(n)]
    rng.shuffle(vocab)
    cum = list(itertools.accumulate(weights)) if weights else None
    stream = rng.choices(vocab, cum_weights=cum, k=m)
    # The vocabulary in order of first appearance in the stream, the ones
    # never drawn after them, so that encoding the stream and registering
    # the vocabulary agree on the first indexes.
    first = dict.fromkeys(stream)
    return list(first) + [s for s in vocab if s not in first], stream


def _zipf(n, m, rng):
    return _drawn(n, m, rng, (1.0 / r ** ZIPF_EXPONENT for r in range(1, n + 1)))


def _files(n, m, rng):
    vocab, stream = _tokens(None, None, rng)
    kept = set(vocab[:n])
    stream = list(itertools.islice((t for t in stream if t in kept), m))
    if len(stream) < m:
        raise ValueError(f"files-{n}x{m}: the token stream has {len(stream)} such items")
    return list(dict.fromkeys(stream)), stream


SHAPES = {"tokens": _tokens, "zipf": _zipf, "random": _drawn, "files": _files}


def make(name: str, probe_count: int = PROBE_COUNT) -> Workload:
    shape, n, m = parse(name)
    rng = random.Random(SEED + (n or 0))
    vocab, stream = SHAPES[shape](n, m, rng)
    index = {s: i for i, s in enumerate(vocab)}
    probes = rng.choices(stream, k=probe_count)
    strangers = [f"~{s}~" for s in rng.choices(vocab, k=probe_count)]
    size = len(vocab)
    # Half below 0, half at or above the size: both refusals are exercised.
    out_of_range = [(-1 - rng.randrange(size)) if k % 2 else (size + rng.randrange(size))
                    for k in range(probe_count)]
    return Workload(name, vocab, stream, probes, strangers, [index[s] for s in probes],
                    out_of_range)


def _path(name: str, what: str) -> Path:
    return CACHE_DIR / f"{name}.v{FORMAT}.{what}"


def load(name: str) -> Workload:
    """The workload, from the cache when it is there."""
    try:
        with open(_path(name, "pickle"), "rb") as f:
            return pickle.load(f)
    except FileNotFoundError:
        pass
    work = make(name)
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    tmp = _path(name, f"tmp{os.getpid()}")
    with open(tmp, "wb") as f:
        pickle.dump(work, f, protocol=pickle.HIGHEST_PROTOCOL)
    os.replace(tmp, _path(name, "pickle"))
    _write_sizes(work)
    return work


def _write_sizes(work: Workload) -> dict:
    out = {"vocab": len(work.vocab), "stream": len(work.stream),
           "distinct": len(set(work.stream))}
    _path(work.name, "sizes.json").write_text(json.dumps(out))
    return out


def sizes(name: str) -> dict:
    """The lengths of a workload's vocabulary and stream and how many
    distinct symbols the stream holds, without loading it."""
    try:
        out = json.loads(_path(name, "sizes.json").read_text())
    except FileNotFoundError:
        out = {}
    # A cache made before the distinct count was kept has none.
    return out if "distinct" in out else _write_sizes(load(name))
