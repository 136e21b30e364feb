#!/usr/bin/env python3
"""Prints one summary table of korvane_bench's JSON output (and the latency program's, when given).

usage: summarize.py BENCH_JSON [LATENCY_JSON] [--markdown]
"""
import json
import sys


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    markdown = "--markdown" in sys.argv
    with open(args[0]) as f:
        report = json.load(f)
    latency = None
    if len(args) > 1:
        try:
            with open(args[1]) as f:
                latency = json.load(f)
        except (OSError, ValueError):
            latency = None
    # With repetitions, the median of each benchmark; a benchmark run once reports its one iteration.
    runs = {}
    for b in report["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b.get("run_name", b["name"]), b)
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            runs[b["run_name"]] = b

    def ns(name):
        b = runs[name]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        return b["real_time"] * scale

    rows = []
    enqueue, speex = ns("Conversion_Enqueue"), ns("Conversion_Speexdsp")
    ratio = enqueue / speex
    rows.append(("enqueue, one frame", f"{enqueue:.0f} ns", ""))
    rows.append(("speexdsp q3 + stereo, one frame", f"{speex:.0f} ns", ""))
    rows.append(("enqueue / speexdsp", f"{ratio:.3f}", "target <= 0.25: " + ("met" if ratio <= 0.25 else "MISSED")))
    path = runs["FramePath"]
    allocs, nbytes, fill = path["allocs/frame"], path["bytes/frame"], path["fill_allocs/frame"]
    met = allocs <= 1.0 and nbytes <= 3840.0 and fill == 0
    rows.append(("chunk + fill, one frame", f"{ns('FramePath'):.0f} ns", ""))
    rows.append(("heap per frame", f"{allocs:.3f} allocs, {nbytes:.0f} B; fill {fill:.3f} allocs",
                 "target <= 1 x 3840 B, none in fill: " + ("met" if met else "MISSED")))
    for name, b in runs.items():
        if not name.startswith("Drift/"):
            continue
        ppm = name.split("/")[1]
        rows.append((f"drift {int(ppm):+d} ppm, 1 h",
                     f"dropped {b['dropped']:.0f}, silence {b['silence_inserted']:.0f}",
                     f"waiting at a callback: {b['waiting_first_min']:.2f} (first minute) -> "
                     f"{b['waiting_last_min']:.2f} (last minute) buffers"))
    if latency:
        for mode in latency["modes"]:
            rows.append((f"latency, {mode['name']}",
                         f"median {mode['median_ms']:.1f} ms, p99 {mode['p99_ms']:.1f} ms",
                         f"{mode['frames']} frames matched of {mode['sent']}"))
        stream = latency.get("stream")
        if stream:
            rows.append(("playback stream (server side)",
                         f"tlength {stream['tlength_ms']:.1f} ms, minreq {stream['minreq_ms']:.1f} ms",
                         f"reported latency {stream.get('latency_ms', float('nan')):.1f} ms"))
    else:
        rows.append(("latency to the loopback monitor", "not measured", "see scripts/bench output"))

    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    if markdown:
        print("| Measure | Figure | Note |")
        print("|---|---|---|")
        for r in rows:
            print(f"| {r[0]} | {r[1]} | {r[2]} |")
    else:
        for r in rows:
            print(f"{r[0]:<{widths[0]}}  {r[1]:<{widths[1]}}  {r[2]}")


if __name__ == "__main__":
    main()
