"""Bulk calls in threads against a thread that changes everything they read.

Worker threads run encode, lookup and decode over lists, arrays and
iterators that they share, while another thread replaces the alphabet's
`indexes`, `symbols` and `length`, empties its dictionary, and grows and
cuts the inputs; thread switches come as often as the runtime allows, and
the bulk calls let other threads run at their check points.  However the
threads interleave, nothing may crash and every answer must be one that the
per-item method could have given at some moment:

- lookup gives the default for a symbol that no one ever registers, and
  for any other symbol the default or an index some table could hold;
- encode gives an index some table could hold;
- decode gives the default for a negative index and for one beyond every
  list, and the default or one of the symbols for any other;
- a call that fails raises what the methods raise, noted "at item k".

An index some table could hold lies between the least length ever set and
the greatest one (or the largest index the replaced tables hold) plus the
number of symbols encode was ever given, since only encode registers.

Every input is periodic: item j of each is its pattern's item j % period,
however the inputs have been grown and cut, so that each answer can be set
against its item.  MIREL_STRESS_STEPS sets the size of the run, in changes
the mutating thread makes (the sanitizer run sets a larger one).
"""

import array
import os
import random
import re
import threading

import pytest

from mirel import decode, encode, lookup
from mirel.alphabet import Alphabet

STEPS = int(os.environ.get("MIREL_STRESS_STEPS", "1000"))  # of the mutating thread
WORKERS = 3
INT32_MAX = 2**31 - 1
DEFAULT = -99
DECODED_DEFAULT = "<default>"

# Symbols that encode registers, and strangers that only lookup asks for.
KNOWN = [f"u{i}" for i in range(400)] + [chr(c) for c in range(0x61, 0x7B)] + [10**6, (1, 2)]
STRANGERS = [f"x{i}" for i in range(60)] + [chr(c) for c in range(0x41, 0x5B)]
STRANGER_SET = set(STRANGERS)
KNOWN_SET = set(KNOWN)

PERIOD = 997
LENGTH = 6000  # past the first check point of a call


def pattern(kind):
    """Item j of every input of `kind` is pattern(kind)[j % PERIOD]."""
    if kind == "encode":
        return [KNOWN[(j * 7) % len(KNOWN)] for j in range(PERIOD)]
    if kind == "lookup":
        return [STRANGERS[j % len(STRANGERS)] if j % 3 == 0 else KNOWN[(j * 11) % len(KNOWN)]
                for j in range(PERIOD)]
    if kind == "decode":
        return [-(j % 9) - 1 if j % 5 == 0 else 10**8 + j if j % 7 == 0 else (j * 13) % 500
                for j in range(PERIOD)]
    # One-character str for the arrays of encode and lookup.
    if kind == "encode chars":
        return [chr(0x61 + j % 26) for j in range(PERIOD)]
    return [chr(0x41 + j % 26) if j % 4 == 0 else chr(0x61 + (j * 5) % 26) for j in range(PERIOD)]


PATTERNS = {kind: pattern(kind) for kind in ["encode", "lookup", "decode", "encode chars", "lookup chars"]}


def items_from(kind, start, stop):
    p = PATTERNS[kind]
    return [p[j % PERIOD] for j in range(start, stop)]


class Inputs:
    """The inputs the threads share: a list of each kind, an array('w') of
    characters for encode and lookup, and an array('i') of indexes."""

    def __init__(self):
        self.lists = {kind: items_from(kind, 0, LENGTH) for kind in ["encode", "lookup", "decode"]}
        self.arrays = {
            "encode": array.array("w", items_from("encode chars", 0, LENGTH)),
            "lookup": array.array("w", items_from("lookup chars", 0, LENGTH)),
            "decode": array.array("i", items_from("decode", 0, LENGTH)),
        }

    def pattern_of(self, name, source):
        return PATTERNS[f"{name} chars"] if source == "array" and name != "decode" else PATTERNS[name]


def walk(seq):
    """The items of `seq` by position, Python code run for each."""
    j = 0
    while True:
        try:
            item = seq[j]
        except IndexError:  # cut by the other thread, as a list's own iterator sees it
            return
        yield item
        j += 1


def table(rng):
    """One of the tables the mutating thread puts in `indexes`."""
    n = rng.randrange(len(KNOWN))
    str_only = {s: i for i, s in enumerate(KNOWN[:n]) if isinstance(s, str)}
    choice = rng.randrange(6)
    if choice == 1:
        str_only.update({f"pad{i}": i for i in range(20_000)})  # a larger table
    elif choice == 2:
        str_only[5] = 0  # a table of any keys
    elif choice == 3:
        return {}
    elif choice == 4:
        return {KNOWN[0]: 2**40}  # an index the conversion refuses
    elif choice == 5:
        return None
    return str_only


def sound(a):
    """Puts the alphabet back to what encode of KNOWN makes."""
    a.indexes = {s: i for i, s in enumerate(KNOWN)}
    a.symbols = list(KNOWN)
    a.length = len(KNOWN)


def mutate(a, inputs, lengths, rng, steps):
    """Changes the alphabet and the inputs, `steps` times."""
    for _ in range(steps):
        action = rng.randrange(10)
        if action == 0:
            a.indexes = table(rng)
        elif action == 1:
            a.symbols = rng.choice([list(KNOWN[: rng.randrange(len(KNOWN))]), [], None, list(KNOWN)])
        elif action == 2:
            a.length = rng.choice(lengths)
        elif action == 3:
            if a.indexes is not None:
                a.indexes.clear()
        elif action in (4, 5):
            kind = rng.choice(["encode", "lookup", "decode"])
            seq = rng.choice([inputs.lists, inputs.arrays])[kind]
            size = len(seq)
            chars = seq is inputs.arrays[kind] and kind != "decode"
            try:
                if action == 4 and size < 4 * LENGTH:
                    seq.extend(items_from(f"{kind} chars" if chars else kind, size, size + rng.randrange(3000)))
                elif action == 5:
                    del seq[rng.randrange(size + 1):]
            except BufferError:
                pass  # a call reads the array's buffer
        elif action == 6:
            for kind, seq in [*inputs.lists.items(), *inputs.arrays.items()]:
                if len(seq) < LENGTH // 2:
                    chars = seq is inputs.arrays[kind] and kind != "decode"
                    try:
                        seq.extend(items_from(f"{kind} chars" if chars else kind, len(seq), LENGTH))
                    except BufferError:
                        pass
        else:
            sound(a)


FAILURES = (AttributeError, TypeError, IndexError, OverflowError, RuntimeError)
NOTE = re.compile(r"at item (\d+)")


def work(a, inputs, w, done, outcomes, problems):
    """Runs every call on every kind of input, over and over until `done`
    is set (and once at least)."""
    calls = [(name, source) for name in ["encode", "lookup", "decode"]
             for source in ["list", "array", "iterator"]]
    calls = calls[w % 3:] + calls[:w % 3]
    try:
        while True:
            for name, source in calls:
                seq = (inputs.arrays if source == "array" else inputs.lists)[name]
                items = walk(seq) if source == "iterator" else seq
                try:
                    if name == "encode":
                        result = encode(a, items).tolist()
                    elif name == "lookup":
                        result = lookup(a, items, DEFAULT).tolist()
                    else:
                        result = decode(a, items, DECODED_DEFAULT)
                except FAILURES as exc:
                    notes = getattr(exc, "__notes__", [])
                    match = NOTE.fullmatch(notes[-1]) if notes else None
                    if match is None:
                        problems.append((name, source, "no note", repr(exc), notes))
                        continue
                    outcomes.append((name, inputs.pattern_of(name, source), int(match[1]), type(exc)))
                    continue
                outcomes.append((name, inputs.pattern_of(name, source), len(result), result))
            if done.is_set():
                return
    except BaseException as exc:  # noqa: BLE001  reported, and the test fails
        problems.append(("raised", repr(exc)))


def check(outcomes, lengths):
    """The answers that no moment of the per-item loop could have given."""
    encoded = sum(n for name, _, n, _ in outcomes if name == "encode") + len(outcomes)
    low = min(min(lengths), 0)
    high = max([len(KNOWN)] + [n for n in lengths if n != INT32_MAX]) + encoded
    wrong = []
    for name, p, _, result in outcomes:
        if not isinstance(result, list):
            continue  # the type of a failure
        for j, answer in enumerate(result):
            item = p[j % PERIOD]
            if name == "decode":
                if item < 0 or item >= 10**8:
                    ok = answer == DECODED_DEFAULT
                else:
                    ok = answer == DECODED_DEFAULT or answer in KNOWN_SET
            elif name == "lookup" and item in STRANGER_SET:
                ok = answer == DEFAULT
            else:
                ok = (name == "lookup" and answer == DEFAULT) or low <= answer <= high
            if not ok:
                wrong.append((name, j, item, answer))
    return wrong


@pytest.mark.parametrize("lengths", [
    pytest.param([0, 3, 40, 400, INT32_MAX], id="lengths from 0"),
    pytest.param([-2**31, -7, -1, 0, 3, 40, 400, INT32_MAX], id="negative lengths too"),
])
@pytest.mark.usefixtures("frequent_switches")
def test_bulk_calls_against_a_thread_that_changes_everything(lengths):
    a = Alphabet()
    encode(a, KNOWN)
    inputs = Inputs()
    done = threading.Event()
    outcomes = []
    problems = []
    mutator = threading.Thread(target=mutate, args=(a, inputs, lengths, random.Random(27), STEPS))
    workers = [threading.Thread(target=work, args=(a, inputs, w, done, outcomes, problems))
               for w in range(WORKERS)]
    for t in workers:
        t.start()
    mutator.start()
    mutator.join(timeout=600)
    done.set()
    for t in workers:
        t.join(timeout=600)
    assert not any(t.is_alive() for t in [mutator, *workers])
    assert problems == []
    assert check(outcomes, lengths) == []
    # Some calls ran to their end.
    assert any(isinstance(result, list) for *_, result in outcomes)
