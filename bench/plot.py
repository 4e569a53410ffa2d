"""docs/bench.png: the figures of one ``make bench`` run, sized for the
README's width (900 pixels, drawn at one to one).

Per call on the standard library's token stream, random probes and stream
order apart; the whole-sequence calls per item; the whole-alphabet
operations as ratios to the bare dict and list; the peers' time over
mirel's on fresh strings, and each call's peak extra memory per token.  bidict is left to the tables: its registration,
ten to twenty times slower, would flatten everything else."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import workloads as W  # noqa: E402
import bulk as B  # noqa: E402
from variants import IN_ORDER, OP_LABEL, RANDOM  # noqa: E402

COLOURS = {"bare": "#636363", "floor": "#bdbdbd", "mirel": "#1b7837",
           "nanobind": "#b2182b", "python": "#2166ac",
           "pyarrow": "#e08214", "polars": "#8073ac", "pandas": "#35978f"}
SHOWN = ("bare", "floor", "mirel", "nanobind", "python")
TICKS = {"encode": "[add_symbol(k)\nfor k in s]", "decode": "[get_symbol(i)\nfor i in ids]"}
WORKLOAD = "tokens"


def _grouped(ax, groups, names, value, fmt, labels, rotation=0):
    """Vertical bars, one group per entry of ``groups``, one bar per name,
    each bar labelled with its value."""
    names = [n for n in names if any(value(g, n) is not None for g in groups)]
    width = 0.84 / max(len(names), 1)
    top = 0.0
    for j, n in enumerate(names):
        xs, ys = [], []
        for i, g in enumerate(groups):
            v = value(g, n)
            if v is not None:
                xs.append(i + (j - (len(names) - 1) / 2) * width)
                ys.append(v)
        bars = ax.bar(xs, ys, width * 0.92, color=COLOURS[n], label=labels[n],
                      edgecolor="black", linewidth=0.4)
        ax.bar_label(bars, [fmt(y) for y in ys], fontsize=7, padding=1.5, rotation=rotation)
        top = max([top] + ys)
    ax.set_ylim(0, top * (1.22 if rotation else 1.14))
    ax.set_xticks(range(len(groups)))
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(axis="y", alpha=0.25)
    ax.set_axisbelow(True)
    return names


def _bulk_style(c: B.Candidate):
    if c.needs == "bulk":
        return {"color": COLOURS["mirel"]}, "mirel.encode / lookup / decode"
    if c.needs == "alphabet":
        return {"color": "#a6dba0"}, "mirel's method, map()ed over the sequence"
    if c.scale:
        return ({"color": "white", "hatch": "////", "edgecolor": "#636363"},
                "a loop of the runtime's own, in C (for scale)")
    return {"color": COLOURS["bare"]}, "pure Python on a bare dict/list"


def _bulk(ax, rep, w):
    rows, ys, seen, y = [], [], {}, 0.0
    for op in B.OPS:
        for c in B.CANDIDATES[op]:
            r = rep.median(w, op, c.name)
            if r is not None and c.needs not in B.PEERS:
                rows.append((c, r * 1e9))
                ys.append(y)
                y -= 1
        y -= 0.6  # a gap between encode, lookup and decode
    if not rows:
        ax.set_axis_off()
        return
    for y, (c, ns) in zip(ys, rows):
        style, legend = _bulk_style(c)
        label = legend if legend not in seen else None
        seen[legend] = True
        bar = ax.barh(y, ns, 0.75, linewidth=0.4, label=label,
                      **({"edgecolor": "black"} | style))
        ax.bar_label(bar, [f"{ns:.0f}"], fontsize=7, padding=2)
    ax.set_yticks(ys)
    ax.set_yticklabels([c.label.replace(", ids an array('i')", " (array)")
                        .replace(", ids a list", " (list)") for c, _ in rows], fontsize=7)
    ax.set_xlim(0, max(ns for _, ns in rows) * 1.15)
    ax.set_xlabel("ns per item")
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(axis="x", alpha=0.25)
    ax.set_axisbelow(True)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(-0.95, -0.2), ncols=2,
              frameon=False)


def _peers(axes, rep):
    """Each peer's time / mirel's per column of the peers' rows, one panel
    per operation, on fresh strings (decode takes int indexes)."""
    cols = rep.peer_columns()
    labels = {p: p for p in B.PEERS}
    for ax, op in zip(axes, B.OPS):
        tag = "@fresh" if op != "bulk_decode" else ""
        mirel = B.AGAINST_PEERS[op][0] + tag

        def value(w, p):
            return rep.ratio(w, op, p + tag, mirel)
        _grouped(ax, cols, B.PEERS, value, lambda v: f"{v:.1f}", labels, rotation=90)
        # Ratios from a fifth to fifty: on a linear axis those near 1 vanish.
        top = ax.get_ylim()[1] * 3
        ax.set_yscale("log")
        ax.set_ylim(0.2, top)
        ax.set_yticks([t for t in (0.25, 0.5, 1, 2, 5, 10, 20, 50, 100) if t < top],
                      [f"{t:g}" for t in (0.25, 0.5, 1, 2, 5, 10, 20, 50, 100) if t < top])
        ax.minorticks_off()
        ax.axhline(1.0, color=COLOURS["mirel"], linewidth=1)
        ax.set_xticklabels([f"{W.parse(w)[1]:.0e}\n{W.parse(w)[2]:.0e}".replace("e+0", "e")
                            for w in cols], fontsize=7)
        ax.set_title(f"{op[5:]}: peer time / mirel's", fontsize=9, loc="left")
    axes[0].set_ylabel("above 1: mirel faster")
    axes[0].legend(fontsize=7, ncols=3, loc="upper left", frameon=False)
    axes[0].text(-0.02, -0.2, "symbols\nitems", transform=axes[0].transAxes, fontsize=7,
                 ha="right")


MEMORY = 2.4  # inches of the memory panel's strip


def _memory(ax, rep):
    """Peak extra bytes per token of each call, mirel's and the peers', with
    the part still held once the call is over (the result, and for encode
    the vocabulary it built) drawn solid and the working memory beyond it
    hatched."""
    mem = rep.extra.get("memory", {})
    peak = mem.get("peak", {})
    if not peak:
        ax.set_axis_off()
        return
    names = ("mirel", *B.PEERS)
    width = 0.84 / len(names)
    for j, n in enumerate(names):
        for i, op in enumerate(B.OPS):
            cand = next((k for k in peak if k[0] == op and k[1].partition("@")[0]
                         in (n, n + "_list")), None)
            if cand is None:
                continue
            high, kept = peak[cand]
            x = i + (j - (len(names) - 1) / 2) * width
            kept = min(kept, high)
            ax.bar(x, kept, width * 0.92, color=COLOURS[n], edgecolor="black", linewidth=0.4,
                   label=n if i == 0 else None)
            ax.bar(x, high - kept, width * 0.92, bottom=kept, color="white", hatch="////",
                   edgecolor=COLOURS[n], linewidth=0.4)
            ax.text(x, high, f"{high:.0f}", ha="center", va="bottom", fontsize=7)
    ax.set_xticks(range(len(B.OPS)), [op[5:] for op in B.OPS], fontsize=8)
    ax.set_ylabel("bytes per token")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.12)
    ax.spines[["top", "right"]].set_visible(False)
    ax.grid(axis="y", alpha=0.25)
    ax.set_axisbelow(True)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0), frameon=False)
    ax.set_title(f"Peak extra memory during one call ({mem.get('row', '')}, fresh str): "
                 "solid, still held after it; hatched, working memory", fontsize=9, loc="left")


def plot(rep, out: Path, caption: str = ""):
    variants = rep.variants
    labels = {n: variants[n].label for n in SHOWN}
    s = W.sizes(WORKLOAD)

    def per_call(op, n):
        r = rep.median(WORKLOAD, op, n)
        return None if r is None or not variants[n].available else r * 1e9

    # The panels are placed on a page of 14 inches, with a strip of MEMORY
    # inches below them for the memory panel: y and h map the first onto
    # the whole.
    height = 14 + MEMORY
    fig = plt.figure(figsize=(9, height), dpi=100)

    def y(f):
        return (f * 14 + MEMORY) / height

    def h(f):
        return f * 14 / height
    # [left, bottom, width, height] in figure fractions: the whole-sequence
    # panel leaves room on its left for its statements.
    ax_random = fig.add_axes([0.08, y(0.765), 0.9, h(0.185)])
    ax_stream = fig.add_axes([0.08, y(0.52), 0.9, h(0.185)])
    ax_bulk = fig.add_axes([0.40, y(0.31), 0.34, h(0.16)])
    ax_whole = fig.add_axes([0.83, y(0.31), 0.15, h(0.16)])
    ax_peers = [fig.add_axes([0.08 + i * 0.31, y(0.06), 0.27, h(0.14)]) for i in range(3)]
    ax_memory = fig.add_axes([0.08, 0.045, 0.5, 1.55 / height])

    for ax, ops, title in (
            (ax_random, RANDOM, "Per call, random probes: each key far from the last in memory"),
            (ax_stream, IN_ORDER, "Per call, the stream in its order "
                                  "(add_symbol new: each distinct symbol once)")):
        ops = [op for op in ops if any(per_call(op, n) for n in SHOWN)]
        _grouped(ax, ops, SHOWN, per_call, lambda v: f"{v:.0f}", labels)
        ax.set_xticklabels([TICKS.get(op) or OP_LABEL[op].replace(", ", "\n").replace(
            " symbol", "") for op in ops], fontsize=8)
        ax.set_ylabel("ns per call")
        ax.set_title(title, fontsize=10, loc="left")
    ax_random.legend(fontsize=7.5, ncols=5, loc="upper center", bbox_to_anchor=(0.5, 1.0),
                     frameon=False)

    _bulk(ax_bulk, rep, WORKLOAD)
    ax_bulk.set_title("One call for the whole stream", fontsize=10, loc="right")

    whole = sorted({(k[0], k[1]) for k in rep.results if k[1] in ("pickle", "eq", "repr")},
                   key=lambda e: ("pickle", "eq", "repr").index(e[1]))

    def rel(entry, n):
        return None if n == "bare" or not variants[n].available else rep.ratio(*entry, n, "bare")

    _grouped(ax_whole, whole, ("mirel", "nanobind", "python"), rel, lambda v: f"{v:.2f}",
             labels, rotation=90)
    ax_whole.axhline(1.0, color=COLOURS["bare"], linewidth=1)
    ax_whole.set_xticklabels([f"{op}\n10^{len(str(W.parse(w)[1])) - 1}" for w, op in whole],
                             fontsize=8)
    ax_whole.set_ylabel("time / bare dict/list's")
    ax_whole.set_title("Whole alphabets", fontsize=10, loc="left")
    if rep.peer_columns():
        _peers(ax_peers, rep)
        fig.text(0.02, y(0.225), "Against pyarrow, polars and pandas: Zipf streams of fresh "
                 "str, one Python list, single-threaded", fontsize=10)
    else:
        for ax in ax_peers:
            ax.set_axis_off()
    _memory(ax_memory, rep)

    fig.suptitle(f"mirel on the standard library's token stream ({s['vocab']:,} distinct "
                 f"symbols, stream of {s['stream']:,})", fontsize=12, x=0.02, ha="left", y=0.99)
    fig.text(0.02, 0.006, caption + ". Medians of interleaved rounds; bidict, every size and "
             "the paired ratios: bench/results.md.", fontsize=7, color="#333333", wrap=True)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)
