"""The data the benchmarks run on.

Two kinds of workload:

* ``tokens``: the token strings of the standard library's top-level modules,
  as the demo reads them (``tokenize`` over the ``.py`` files directly in
  ``sysconfig.get_paths()["stdlib"]``).  Every token is a string object of
  its own, as text read from files gives, so lookups compare contents and not
  just identities.
* ``zipf-N``: N distinct synthetic strings and a stream drawn from them with
  a Zipf law (exponent 1.1), the usual shape of word frequencies.

Each workload is made once per machine and kept as a pickle under
``bench/.build/cache`` so that the many pyperf worker processes only load it.
"""

from __future__ import annotations

import itertools
import json
import os
import pickle
import random
import sysconfig
import tokenize
from dataclasses import dataclass
from pathlib import Path

CACHE_DIR = Path(__file__).resolve().parent / ".build" / "cache"

# Keys per pass of the per-call loops: long enough that the loop's fixed costs
# vanish, short enough that every variant gets several pyperf values.
PROBE_COUNT = 100_000
# Length of the synthetic stream that encode and decode run over.
ZIPF_STREAM_LENGTH = 200_000
ZIPF_EXPONENT = 1.1
SEED = 20240613
# Bumped whenever the way a workload is made changes, so old caches are not
# mistaken for new ones.
FORMAT = 2


@dataclass
class Workload:
    name: str
    vocab: list        # distinct symbols, in the order of first appearance
    stream: list       # the symbols as met: what encode runs over
    probes: list       # PROBE_COUNT symbols from the stream, all registered
    strangers: list    # PROBE_COUNT symbols that are never registered
    in_range: list     # the indexes of ``probes``: every one is registered
    out_of_range: list # PROBE_COUNT indexes below 0 or at/above len(vocab)

    @property
    def size(self) -> int:
        return len(self.vocab)


def stdlib_tokens() -> list[str]:
    """The token strings of the top-level ``.py`` files of the stdlib."""
    root = sysconfig.get_paths()["stdlib"]
    tokens: list[str] = []
    for name in sorted(os.listdir(root)):
        if not name.endswith(".py"):
            continue
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            try:
                tokens.extend(tok.string for tok in tokenize.tokenize(f.readline))
            except (tokenize.TokenError, SyntaxError):
                # A file the tokenizer rejects contributes what it gave.
                continue
    return tokens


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


def _finish(name: str, vocab: list, stream: list, rng: random.Random,
            probe_count: int = PROBE_COUNT) -> Workload:
    index = {s: i for i, s in enumerate(vocab)}
    probes = rng.choices(stream, k=probe_count)
    strangers = [f"~{s}~" for s in rng.choices(vocab, k=probe_count)]
    in_range = [index[s] for s in probes]
    n = len(vocab)
    # Half below 0, half at or above the size: both refusals are exercised.
    out_of_range = [(-1 - rng.randrange(n)) if k % 2 else (n + rng.randrange(n))
                    for k in range(probe_count)]
    return Workload(name, vocab, stream, probes, strangers, in_range, out_of_range)


def make_tokens() -> Workload:
    stream = stdlib_tokens()
    vocab = list(dict.fromkeys(stream))
    return _finish("tokens", vocab, stream, random.Random(SEED))


def make_zipf(n: int, stream_length: int = ZIPF_STREAM_LENGTH,
              probe_count: int = PROBE_COUNT) -> Workload:
    rng = random.Random(SEED + n)
    vocab = [_word(i) for i in range(n)]
    rng.shuffle(vocab)
    weights = itertools.accumulate(1.0 / (r ** ZIPF_EXPONENT) for r in range(1, n + 1))
    drawn = rng.choices(vocab, cum_weights=list(weights), k=stream_length)
    # The vocabulary in order of first appearance in the stream, the ones
    # never drawn after them, so that encoding the stream and registering
    # the vocabulary agree on the first indexes.
    first = dict.fromkeys(drawn)
    vocab = list(first) + [s for s in vocab if s not in first]
    return _finish(f"zipf-{n}", vocab, drawn, rng, probe_count)


def load(name: str) -> Workload:
    """The workload ``tokens`` or ``zipf-N``, from the cache when it is there."""
    path = CACHE_DIR / f"{name}.v{FORMAT}.pickle"
    try:
        with open(path, "rb") as f:
            return pickle.load(f)
    except FileNotFoundError:
        pass
    if name == "tokens":
        work = make_tokens()
    elif name.startswith("zipf-"):
        work = make_zipf(int(name[5:]))
    else:
        raise ValueError(f"unknown workload {name!r}")
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(f".tmp{os.getpid()}")
    with open(tmp, "wb") as f:
        pickle.dump(work, f, protocol=pickle.HIGHEST_PROTOCOL)
    os.replace(tmp, path)
    sizes = {"vocab": len(work.vocab), "stream": len(work.stream),
             "probes": len(work.probes)}
    _sizes_path(name).write_text(json.dumps(sizes))
    return work


def _sizes_path(name: str) -> Path:
    return CACHE_DIR / f"{name}.v{FORMAT}.sizes.json"


def sizes(name: str) -> dict:
    """The lengths of a workload's lists, without loading the workload."""
    try:
        return json.loads(_sizes_path(name).read_text())
    except FileNotFoundError:
        load(name)
        return json.loads(_sizes_path(name).read_text())
