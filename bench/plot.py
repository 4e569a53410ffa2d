"""docs/bench.png: the figures of one ``make bench`` run, sized for the
README's width (900 pixels, drawn at one to one).

Per call on the standard library's token stream, random probes and stream
order apart, as linear bars with their values; the whole-sequence calls
per item; the whole-alphabet operations apart, as ratios to the bare dict
and list.  bidict is left to the tables: its registration, ten to twenty
times slower, would set the scale and flatten everything else.  One colour
per variant throughout."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import bulk as B  # noqa: E402
from timing import IN_ORDER, RANDOM  # noqa: E402

COLOURS = {"bare": "#636363", "floor": "#bdbdbd", "mirel": "#1b7837",
           "nanobind": "#b2182b", "python": "#2166ac"}
SHOWN = ("bare", "floor", "mirel", "nanobind", "python")
TICKS = {
    "add_new": "add_symbol\nnew",
    "add_existing": "add_symbol\nknown",
    "add_existing_stream": "add_symbol\nknown",
    "get_index_hit": "get_index\nhit",
    "get_index_hit_stream": "get_index\nhit",
    "get_index_miss": "get_index\nmiss",
    "get_symbol_in": "get_symbol\nin range",
    "get_symbol_in_stream": "get_symbol\nin range",
    "get_symbol_out": "get_symbol\nout of range",
    "encode": "[add_symbol(k)\nfor k in s]",
    "decode": "[get_symbol(i)\nfor i in ids]",
}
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


def _bulk(ax, results, w):
    rows, ys, seen, y = [], [], {}, 0.0
    for op in B.OPS:
        for c in B.CANDIDATES[op]:
            r = results.get((w, op, c.name))
            if r is not None:
                rows.append((c, r.median * 1e9))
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
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(-0.95, -0.13), ncols=2,
              frameon=False)


def plot(results, variants, out: Path, ratio, caption: str = "", tokens_size: str = ""):
    """``ratio(result, base_result)``: a variant's time over the base's."""
    labels = {n: variants[n].label for n in SHOWN}

    def per_call(op, n):
        r = results.get((WORKLOAD, op, n))
        return None if r is None or not variants[n].available else r.median * 1e9

    fig = plt.figure(figsize=(9, 11.2), dpi=100)
    # [left, bottom, width, height] in figure fractions: the whole-sequence
    # panel leaves room on its left for its statements.
    ax_random = fig.add_axes([0.08, 0.705, 0.9, 0.235])
    ax_stream = fig.add_axes([0.08, 0.395, 0.9, 0.235])
    ax_bulk = fig.add_axes([0.40, 0.115, 0.34, 0.225])
    ax_whole = fig.add_axes([0.83, 0.115, 0.15, 0.225])

    for ax, ops, title in (
            (ax_random, RANDOM, "Per call, random probes: each key far from the last in memory"),
            (ax_stream, IN_ORDER, "Per call, the stream in its order "
                                  "(add_symbol new: each distinct symbol once)")):
        ops = [op for op in ops if any(per_call(op, n) for n in SHOWN)]
        _grouped(ax, ops, SHOWN, per_call, lambda v: f"{v:.0f}", labels)
        ax.set_xticklabels([TICKS[op] for op in ops], fontsize=8)
        ax.set_ylabel("ns per call")
        ax.set_title(title, fontsize=10, loc="left")
    ax_random.legend(fontsize=7.5, ncols=5, loc="upper center", bbox_to_anchor=(0.5, 1.0),
                     frameon=False)

    _bulk(ax_bulk, results, WORKLOAD)
    ax_bulk.set_title("One call for the whole stream", fontsize=10, loc="right")

    whole = [(w, op) for w, op in sorted({(k[0], k[1]) for k in results})
             if op in ("pickle", "eq", "repr")]
    whole.sort(key=lambda e: ("pickle", "eq", "repr").index(e[1]))

    def rel(entry, n):
        w, op = entry
        r, base = results.get((w, op, n)), results.get((w, op, "bare"))
        if r is None or base is None or n == "bare" or not variants[n].available:
            return None
        return ratio(r, base)

    _grouped(ax_whole, whole, ("mirel", "nanobind", "python"), rel, lambda v: f"{v:.2f}",
             labels, rotation=90)
    ax_whole.axhline(1.0, color=COLOURS["bare"], linewidth=1)
    ax_whole.set_xticklabels([f"{op}\n10^{len(w[5:]) - 1}" for w, op in whole], fontsize=8)
    ax_whole.set_ylabel("time / bare dict/list's")
    ax_whole.set_title("Whole alphabets", fontsize=10, loc="left")

    fig.suptitle(f"mirel on the standard library's token stream{tokens_size}", fontsize=12,
                 x=0.02, ha="left", y=0.985)
    fig.text(0.02, 0.008, caption + ". Medians of interleaved rounds; bidict, every size and "
             "the paired ratios: bench/results.md.", fontsize=7, color="#333333", wrap=True)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)
