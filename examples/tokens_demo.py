"""Encode real Python source with an Alphabet and check that nothing is lost.

The demo tokenizes ``.py`` files with the standard ``tokenize`` module and
treats every token string as a symbol.  It then

1. encodes the token stream to dense indexes with ``Alphabet.add_symbol``,
2. decodes the indexes back with ``Alphabet.get_symbol`` and checks that the
   result is the very same stream,
3. checks the alphabet against a plain-Python model of first-seen order,
4. pickles and unpickles the alphabet and checks that the copy is equal,

and prints the figures and the time each phase took.

By default it reads the top-level modules of the running interpreter's
standard library (about 150 files); ``--all`` walks the whole standard library
tree, and a path on the command line reads that folder (recursively) or file
instead.  Progress of long phases goes to stderr, the report to stdout.

Exit status: 0 when every check passes, 1 when one fails, 2 for a usage error
(no such path, no ``.py`` file found, module not installed).
"""

from __future__ import annotations

import argparse
import io
import pickle
import platform
import sys
import sysconfig
import time
import tokenize
from array import array
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

try:
    from mirel.alphabet import Alphabet
except ImportError as exc:  # pragma: no cover - depends on the installation
    print(f"error: cannot import mirel.alphabet ({exc}); run 'make install' first", file=sys.stderr)
    raise SystemExit(2) from None

# Encoding and decoding run in slices of this many tokens, so that progress can
# be shown without asking the clock once per token.
CHUNK = 1 << 16

# How many skipped files the report names one by one.
SKIPPED_SHOWN = 5


class Progress:
    """Shows how far a long phase has got, on a stream that a person watches.

    On a terminal it keeps one line up to date and wipes it when the phase
    ends; elsewhere (a log file, a pipe) it writes a line every few seconds.
    Phases shorter than the first interval print nothing at all.
    """

    def __init__(
        self, phase: str, total: int, unit: str, stream: TextIO | None, *, tty: bool
    ) -> None:
        self.phase = phase
        self.total = total
        self.unit = unit
        self.stream = stream
        self.tty = tty
        self.interval = 0.1 if tty else 3.0
        self.due = time.perf_counter() + self.interval
        self.shown = False

    def update(self, done: int, extra: str = "") -> None:
        if self.stream is None:
            return
        now = time.perf_counter()
        if now < self.due:
            return
        self.due = now + self.interval
        share = 100.0 * done / self.total if self.total else 100.0
        line = f"{self.phase}: {done:,}/{self.total:,} {self.unit} ({share:3.0f}%){extra}"
        if self.tty:
            self.stream.write("\r" + line + "\x1b[K")
        else:
            self.stream.write(line + "\n")
        self.stream.flush()
        self.shown = True

    def finish(self) -> None:
        if self.stream is not None and self.tty and self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


ProgressFactory = Callable[[str, int, str], Progress]


@dataclass
class Corpus:
    """The token stream of all files that tokenized, and the files that did not."""

    files: int = 0
    tokens: list[str] = field(default_factory=list)
    skipped: list[tuple[Path, str]] = field(default_factory=list)


def find_sources(path: Path | None, everything: bool) -> tuple[Path, list[Path]]:
    """Return the root that the report names and the sorted source files under it."""
    if path is not None:
        if path.is_file():
            return path, [path]
        return path, sorted(p for p in path.rglob("*.py") if p.is_file())
    root = Path(sysconfig.get_paths()["stdlib"])
    if not everything:
        return root, sorted(p for p in root.glob("*.py") if p.is_file())
    # Third-party packages installed into the interpreter are not part of its
    # standard library; leaving them out keeps the figures comparable between
    # machines.
    site = root / "site-packages"
    return root, sorted(p for p in root.rglob("*.py") if p.is_file() and not p.is_relative_to(site))


def token_strings(source: bytes) -> list[str]:
    """Tokenize one file's bytes; the ENCODING token is metadata, not text."""
    readline = io.BytesIO(source).readline
    return [tok.string for tok in tokenize.tokenize(readline) if tok.type != tokenize.ENCODING]


def tokenize_files(files: Sequence[Path], progress: ProgressFactory) -> Corpus:
    corpus = Corpus()
    shown = progress("tokenize", len(files), "files")
    for done, path in enumerate(files, 1):
        try:
            strings = token_strings(path.read_bytes())
        except (OSError, SyntaxError, tokenize.TokenError, ValueError) as exc:
            # SyntaxError covers bad encoding declarations and inconsistent
            # indentation, ValueError undecodable bytes; a file that fails
            # part-way contributes none of its tokens.
            corpus.skipped.append((path, f"{type(exc).__name__}: {exc}"))
        else:
            corpus.files += 1
            corpus.tokens.extend(strings)
        shown.update(done, f", {len(corpus.tokens):,} tokens")
    shown.finish()
    return corpus


def stdlib_tokens() -> list[str]:
    """The token stream the demo reads by default, the top-level modules of
    the standard library, read without progress.  The benchmarks read their
    ``tokens`` workload through this function, so both count the same."""
    _, files = find_sources(None, False)
    quiet: ProgressFactory = lambda phase, total, unit: Progress(phase, total, unit, None, tty=False)
    return tokenize_files(files, quiet).tokens


def encode(alphabet: Alphabet, tokens: list[str], progress: ProgressFactory) -> array[int]:
    add = alphabet.add_symbol
    codes: array[int] = array("i")
    shown = progress("encode", len(tokens), "tokens")
    for start in range(0, len(tokens), CHUNK):
        codes.extend(map(add, tokens[start : start + CHUNK]))
        shown.update(len(codes))
    shown.finish()
    return codes


def decode(alphabet: Alphabet, codes: array[int], progress: ProgressFactory) -> list[object | None]:
    get = alphabet.get_symbol
    decoded: list[object | None] = []
    shown = progress("decode", len(codes), "tokens")
    for start in range(0, len(codes), CHUNK):
        decoded.extend(map(get, codes[start : start + CHUNK]))
        shown.update(len(decoded))
    shown.finish()
    return decoded


def first_difference(expected: Sequence[object], got: Sequence[object]) -> str:
    """Describe where two sequences first part, for a failed check."""
    for position, (want, have) in enumerate(zip(expected, got)):
        if want != have:
            return f"at {position:,}: expected {shorten(want)}, got {shorten(have)}"
    return f"lengths differ: expected {len(expected):,}, got {len(got):,}"


def shorten(value: object, width: int = 32) -> str:
    text = repr(value)
    return text if len(text) <= width else text[: width - 3] + "..."


def rate(count: int, seconds: float) -> str:
    return f"{count / seconds:,.0f}" if seconds > 0 else "-"


def size_text(size: int) -> str:
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} B"


def table(rows: Iterable[Sequence[str]], align: str, indent: str = "  ") -> list[str]:
    """Lay rows out in columns; ``align`` holds '<' or '>' for each column."""
    rows = [list(row) for row in rows]
    widths = [max(len(row[col]) for row in rows) for col in range(len(align))]
    lines = []
    for row in rows:
        cells = [f"{cell:{how}{width}}" for cell, how, width in zip(row, align, widths)]
        lines.append((indent + "  ".join(cells)).rstrip())
    return lines


@dataclass
class Check:
    name: str
    failure: str | None  # None when the check passed

    @property
    def passed(self) -> bool:
        return self.failure is None


def run_checks(
    alphabet: Alphabet, tokens: list[str], decoded: list[object | None], clone: object
) -> list[Check]:
    checks = []
    failure: str | None

    failure = None if decoded == tokens else first_difference(tokens, decoded)
    checks.append(Check("decoded stream equals token stream", failure))

    # A dict keeps its keys in insertion order, which makes it an independent
    # model of "indexes in order of first registration".
    model = list(dict.fromkeys(tokens))
    symbols = alphabet.symbols
    if symbols != model:
        failure = first_difference(model, symbols if symbols is not None else [])
    elif alphabet.length != len(model) or len(alphabet.indexes or ()) != len(model):
        failure = f"length {alphabet.length:,}, {len(model):,} distinct tokens"
    else:
        failure = None
    checks.append(Check("symbols in first-seen order, one per distinct token", failure))

    if type(clone) is not Alphabet:
        failure = f"loaded a {type(clone).__name__}"
    elif (clone == alphabet) is not True:
        failure = "loaded alphabet differs from the original"
    elif clone.indexes is alphabet.indexes or clone.symbols is alphabet.symbols:
        failure = "loaded alphabet shares containers with the original"
    else:
        failure = None
    checks.append(Check("unpickled alphabet equals the original", failure))
    return checks


def report(
    root: Path,
    corpus: Corpus,
    alphabet: Alphabet,
    codes: array[int],
    timings: dict[str, float],
    pickled: int,
    checks: list[Check],
) -> list[str]:
    tokens = len(corpus.tokens)
    lines = [""]
    lines += table(
        [
            ("files", f"{corpus.files:,}", ""),
            ("skipped files", f"{len(corpus.skipped):,}", ""),
            ("tokens", f"{tokens:,}", ""),
            ("distinct symbols", f"{alphabet.length:,}", ""),
            ("pickle bytes", f"{pickled:,}", f"({size_text(pickled)}, protocol {pickle.HIGHEST_PROTOCOL})"),
        ],
        "<><",
    )
    for path, reason in corpus.skipped[:SKIPPED_SHOWN]:
        shown = str(path.relative_to(root)) if path != root and path.is_relative_to(root) else str(path)
        lines.append(f"    skipped {shown}: {reason}")
    if len(corpus.skipped) > SKIPPED_SHOWN:
        lines.append(f"    ... and {len(corpus.skipped) - SKIPPED_SHOWN:,} more")

    lines.append("")
    rows: list[tuple[str, ...]] = [("phase", "seconds", "tokens/s")]
    rows += [(phase, f"{seconds:.3f}", rate(tokens, seconds)) for phase, seconds in timings.items()]
    lines += table(rows, "<>>")

    lines.append("")
    rows = [("check", "result")]
    rows += [(check.name, "ok" if check.passed else f"FAILED ({check.failure})") for check in checks]
    lines += table(rows, "<<")

    counts = Counter(codes).most_common(10)
    if counts:
        lines.append("")
        rows = [("rank", "symbol", "count", "share")]
        for rank, (index, count) in enumerate(counts, 1):
            symbol = alphabet.get_symbol(index)
            rows.append((str(rank), shorten(symbol), f"{count:,}", f"{100.0 * count / tokens:.1f}%"))
        lines += table(rows, "><>>")
        if any(alphabet.get_symbol(index) == "" for index, _ in counts):
            lines.append("  ('' is the text of the DEDENT and ENDMARKER tokens)")
    return lines


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Encode the tokens of Python source files with mirel.alphabet.Alphabet "
        "and check the round trip.",
    )
    parser.add_argument(
        "path",
        nargs="?",
        type=Path,
        help="a folder (searched recursively) or a .py file to read instead of the standard library",
    )
    parser.add_argument(
        "--all",
        action="store_true",
        help="read the whole standard library tree, not only its top-level modules",
    )
    parser.add_argument("--no-progress", action="store_true", help="do not show progress on stderr")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    path: Path | None = args.path
    everything: bool = args.all
    if path is not None and not path.exists():
        print(f"error: {path}: no such file or folder", file=sys.stderr)
        return 2

    stream = None if args.no_progress else sys.stderr
    tty = stream is not None and stream.isatty()

    def progress(phase: str, total: int, unit: str) -> Progress:
        return Progress(phase, total, unit, stream, tty=tty)

    root, files = find_sources(path, everything)
    if not files:
        print(f"error: no .py files under {root}", file=sys.stderr)
        return 2
    if path is not None:
        scope = "given path"
    else:
        scope = "whole standard library" if everything else "top-level modules"
    print(f"Tokens of {root} ({scope}), {platform.python_implementation()} {platform.python_version()}")
    sys.stdout.flush()

    timings: dict[str, float] = {}

    started = time.perf_counter()
    corpus = tokenize_files(files, progress)
    timings["tokenize"] = time.perf_counter() - started

    alphabet = Alphabet()
    started = time.perf_counter()
    codes = encode(alphabet, corpus.tokens, progress)
    timings["encode"] = time.perf_counter() - started

    started = time.perf_counter()
    decoded = decode(alphabet, codes, progress)
    timings["decode"] = time.perf_counter() - started

    started = time.perf_counter()
    data = pickle.dumps(alphabet, pickle.HIGHEST_PROTOCOL)
    clone: object = pickle.loads(data)
    timings["pickle"] = time.perf_counter() - started

    checks = run_checks(alphabet, corpus.tokens, decoded, clone)
    for line in report(root, corpus, alphabet, codes, timings, len(data), checks):
        print(line)

    failed = [check for check in checks if not check.passed]
    if failed:
        print(f"\n{len(failed)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
