"""docs/bench.png: each variant's time as a ratio to the limit's, per
operation, on the real token stream and on the largest synthetic alphabet,
and mirel's time per call against the limit's as the alphabet grows."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from timing import PER_CALL, WHOLE  # noqa: E402

COLOURS = {"mirel": "#1b7837", "python": "#2166ac", "nanobind": "#b2182b",
           "bidict": "#e08214"}


def _panel(ax, results, variants, entries, title, ratio):
    """Grouped bars; ``entries`` is [(workload, op, tick label)]."""
    entries = [e for e in entries if (e[0], e[1], "limit") in results]
    peers = [n for n in ("mirel", "python", "nanobind", "bidict")
             if variants[n].available and any((w, op, n) in results for w, op, _ in entries)]
    width = 0.8 / max(len(peers), 1)
    for j, n in enumerate(peers):
        xs, ys = [], []
        for i, (w, op, _) in enumerate(entries):
            r = results.get((w, op, n))
            if r is None:
                continue
            xs.append(i + (j - (len(peers) - 1) / 2) * width)
            ys.append(ratio(r, results[(w, op, "limit")]))
        ax.bar(xs, ys, width, label=variants[n].label, color=COLOURS[n])
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks(range(len(entries)))
    ax.set_xticklabels([e[2] for e in entries], rotation=30, ha="right")
    ax.set_ylabel("time / limit's time (log)")
    ax.set_title(title)
    ax.grid(axis="y", which="both", alpha=0.3)


def plot(results, variants, out: Path, ratio):
    """``ratio(result, base_result)``: this variant's time over the base's."""
    workloads = sorted({k[0] for k in results})
    zipfs = sorted((w for w in workloads if w.startswith("zipf-")
                    and any(k[0] == w and k[1] in PER_CALL for k in results)),
                   key=lambda w: int(w[5:]))
    per_call_zipf = [w for w in zipfs if (w, "add_new", "limit") in results]
    big = per_call_zipf[-1] if per_call_zipf else None
    whole_w = [w for w in workloads if any(k[0] == w and k[1] in WHOLE for k in results)]

    fig, axes = plt.subplots(1, 3, figsize=(18, 6), gridspec_kw={"width_ratios": [3, 3, 2]})
    _panel(axes[0], results, variants, [("tokens", op, op) for op in PER_CALL],
           "stdlib token stream", ratio)
    # The larger alphabet's calls, then the whole-alphabet operations.
    entries = [(big, op, op) for op in PER_CALL] if big else []
    for w in whole_w:
        for op in WHOLE:
            if (w, op, "limit") in results:
                entries.append((w, op, f"{op} ({w[5:]})"))
    _panel(axes[1], results, variants, entries,
           f"Zipf strings, {big[5:]} symbols; whole alphabets" if big else "whole alphabets",
           ratio)
    ax = axes[2]
    for op, style in (("get_index_hit", "o"), ("get_symbol_in", "s"), ("add_existing", "^")):
        for n, ls in (("limit", "--"), ("mirel", "-")):
            pts = sorted((int(w[5:]), results[(w, op, n)].median * 1e9)
                         for w in zipfs if (w, op, n) in results)
            if pts:
                ax.plot([p[0] for p in pts], [p[1] for p in pts], ls, marker=style,
                        label=f"{variants[n].label}: {op}")
    ax.set_xscale("log")
    ax.set_xlabel("symbols in the alphabet")
    ax.set_ylabel("ns per call")
    ax.set_title("time per call as the alphabet grows")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7)
    axes[0].legend()
    fig.suptitle("mirel.alphabet against the builtin limit and its peers "
                 "(below 1 = faster than the limit)")
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=110)
    plt.close(fig)
