#!/usr/bin/env python3
"""Prints one summary table of korvane_bench's JSON output and of the latency programs' (in-process and
real binary, one file per sound server), when given.

usage: summarize.py BENCH_JSON [DRIFT_JSON] [LATENCY_JSON...] [--markdown]
"""
import json
import sys


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    markdown = "--markdown" in sys.argv
    report = {"benchmarks": []}
    latencies, reals = [], []
    for path in args:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        if "benchmarks" in data:
            report["benchmarks"] += data["benchmarks"]
        elif "modes" in data:
            data["server"] = "pipewire" if "pipewire" in path else "pulseaudio"
            latencies.append(data)
        elif "streaming" in data:
            reals.append(data)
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
    met = allocs == 0 and fill == 0
    rows.append(("chunk + fill, one frame", f"{ns('FramePath'):.0f} ns", ""))
    rows.append(("heap per frame", f"{allocs:.3f} allocs, {nbytes:.0f} B; fill {fill:.3f} allocs",
                 "target: none: " + ("met" if met else "MISSED")))
    for name, b in runs.items():
        if not name.startswith("Drift/"):
            continue
        ppm = name.split("/")[1]
        # Around the controller's target on a clean link (6 ms: 2 ms below to 3 ms above, and the slips of
        # a drifting phone within a frame's step) at the end of the hour, with nothing dropped or silent.
        ok = (b["dropped"] == 0 and b["silence_inserted_ms"] == 0 and b["delay_last_min_high_ms"] <= 6 + 10
              and b["delay_last_min_low_ms"] >= 6 - 4)
        rows.append((f"drift {int(ppm):+d} ppm, 1 h",
                     f"dropped {b['dropped']:.0f}, silence {b['silence_inserted_ms']:.0f} ms, "
                     f"slipped +{b['repeated']:.0f}/-{b['left_out']:.0f} frames",
                     f"delay in the last minute {b['delay_last_min_low_ms']:.1f} to {b['delay_last_min_high_ms']:.1f} ms "
                     f"(target 6 ms on a clean link): " + ("met" if ok else "MISSED")))
    for latency in latencies:
        server = latency["server"]
        for mode in latency["modes"]:
            rows.append((f"{server}, in-process, {mode['name']}",
                         f"median {mode['median_ms']:.1f}, p99 {mode['p99_ms']:.1f}, max {mode.get('max_ms', 0):.1f} ms",
                         f"{mode['frames']} of {mode['sent']} frames matched, "
                         f"{mode.get('silent_frames', 0)} frames of silence inside"))
        stream = latency.get("stream")
        if stream:
            rows.append((f"{server}, playback stream (server side)",
                         f"tlength {stream['tlength_ms']:.1f} ms, minreq {stream['minreq_ms']:.1f} ms",
                         f"reported latency {stream.get('latency_ms', float('nan')):.1f} ms"))
    for real in reals:
        server = real["server"]
        floor = real["floor"][0]["median_ms"] if real["floor"] else 0.0
        names = {"floor": "floor (plain client)", "streaming": "streaming", "jitter": "send jitter 0-10 ms",
                 "bursting": "bursts of 5 per 100 ms", "exact": "paced exactly at 20 ms, 60 s",
                 "hiccup": "300 ms held back every 10 s", "fast": "phone clock 3 % fast, 30 s",
                 "jitter_exp": "send jitter 3 ms exponential",
                 "floor_jitter_exp": "plain client, send jitter 3 ms exponential",
                 "jitter_uniform": "send jitter 0-20 ms uniform",
                 "floor_jitter_uniform": "plain client, send jitter 0-20 ms uniform",
                 "floor_loaded": "floor, 6 CPU hogs", "loaded": "streaming, 6 CPU hogs"}
        for kind, label in names.items():
            for i, r in enumerate(real.get(kind, [])):
                base = real["floor_loaded"][0]["median_ms"] if kind == "loaded" and real["floor_loaded"] else floor
                note = f"{r['silent_frames']} frames of silence inside, {r.get('acks', 0)} acks"
                if r.get("late_sends"):
                    n = r["late_sends"]
                    note += f", {n} frame{'s' if n != 1 else ''} sent over 5 ms late by the probe itself"
                view = r.get("server_view")
                machine = r.get("machine")
                # At normal priority the watch is late with the load too, and tells nothing of the machine.
                machine = machine if machine and machine.get("realtime") else None
                # The stream's own underruns: what the server played as silence for it, where the server
                # tells (PipeWire's); otherwise the silence the recording found outside the machine's own
                # stalls (real_binary.py, MachineWatch).
                own_silence = r["silent_frames"] - (machine["silent_in_stalls"] if machine else 0)
                dry = own_silence > 0
                stacked = False  # a gap or a silent cycle of the stream fell in a stall of the machine
                if machine and machine["stalls"]:
                    times = "once" if machine["stalls"] == 1 else f"{machine['stalls']} times"
                    note += (f"; the machine stalled {times} (a real-time thread late by up to "
                             f"{machine['longest_ms']:.0f} ms)")
                    # The gaps of one stall together.
                    per = {}
                    for g in machine["gaps"]:
                        if g["machine"]:
                            per[(g["stall_ms"], g["cpus"])] = per.get((g["stall_ms"], g["cpus"]), 0) + g["frames"]
                    if per:
                        stacked = True
                        note += ", " + " and ".join(f"{n} frames of the silence in a {ms:.0f} ms stall of {cpus} CPUs"
                                                    for (ms, cpus), n in per.items())
                if view:
                    name = "korvane-floor" if kind.startswith("floor") else "Korvane"
                    own = view["silent_cycles"].get(name, 0)
                    in_stalls = machine.get("silent_cycles_in_stalls", {}).get(name, 0) if machine else 0
                    dry = own - in_stalls > 0
                    stacked = stacked or in_stalls > 0
                    note += f"; the server played this stream as silence in {own} cycles of the graph"
                    if in_stalls:
                        note += f" ({in_stalls} of them in the machine's stalls)"
                    note += f"; graph cycles late {view['graph_late']}, incomplete {view['graph_incomplete']}"
                if kind in ("streaming", "jitter", "loaded"):
                    ok = r["median_ms"] - base <= 30 and r["p99_ms"] - base <= 45 and not dry
                    verdict = "met" if ok else "MISSED"
                    if not ok and not dry and stacked:
                        verdict += " (the delay the machine's stall stacked)"
                    silent = own > 0 if view else r["silent_frames"] > 0
                    underruns = "underruns" if dry else "no underrun of its own" if silent else "no underrun"
                    note += (f"; floor +{r['median_ms'] - base:.1f} / +{r['p99_ms'] - base:.1f} ms, {underruns}: "
                             + verdict)
                # A real link's goals: the delay from capture, what a hiccup costs, the bound, no gap under
                # jitter, no creep.
                if kind in ("exact", "jitter_exp", "jitter_uniform"):
                    allowed = 10 if kind == "exact" else 15
                    minutes = r.get("minutes", [])
                    # Creep: a later minute's median above the first's (a delay that falls after the
                    # first minute, as the target learns the link, is none).
                    creep = max(minutes[1:]) - minutes[0] if len(minutes) > 1 else 0.0
                    ok = r["median_ms"] - base <= allowed and r.get("gaps_2ms", 0) == 0 and creep <= 3
                    note += (f"; floor +{r['median_ms'] - base:.1f} ms (goal {allowed}), gaps of 2 ms or more "
                             f"{r.get('gaps_2ms', 0)}, median per minute {minutes}: " + ("met" if ok else "MISSED"))
                    # Against the plain client fed the same frames at the same times, from capture: its
                    # blocking writes send some frames later than due, so from-send figures would differ in
                    # what they count.
                    plain = real.get("floor_" + kind, [])
                    if i < len(plain) and "capture_median_ms" in r:
                        p = plain[i]
                        more = r["capture_median_ms"] - p["capture_median_ms"]
                        same = more <= allowed and r.get("gaps_2ms", 0) == 0 and creep <= 3
                        note += (f"; from capture against the plain client on the same link (median "
                                 f"{p['capture_median_ms']:.1f} ms, {p.get('gaps_2ms', 0)} gaps of 2 ms or more): "
                                 f"{more:+.1f} ms: " + ("met" if same else "MISSED"))
                if kind == "hiccup":
                    lost = r["sent"] - r["frames"]
                    backs = [h["back_ms"] for h in r.get("hiccups", [])]
                    peaks = [h["peak_ms"] for h in r.get("hiccups", [])]
                    # The bound is from a frame's arrival (its send) to the end of its playback, 20 ms after
                    # its first sample; the peaks from capture include the time the link held it.
                    ok = bool(backs) and max(backs) <= 2000 and r["max_ms"] + 20 <= 220 + base
                    note += (f"; from capture peaks {peaks} ms, back within 10 ms after {backs} ms, from arrival "
                             f"at most {r['max_ms'] + 20:.1f} ms to the end of playback (bound 220 + floor), "
                             f"{lost} frames never heard: " + ("met" if ok else "MISSED"))
                if kind == "fast":
                    ok = r["max_ms"] + 20 <= 220 + base
                    note += (f"; from arrival at most {r['max_ms'] + 20:.1f} ms to the end of playback (bound 220 + "
                             "floor): " + ("met" if ok else "MISSED"))
                rows.append((f"{server}, real binary, {label} #{i + 1}",
                             f"median {r['median_ms']:.1f}, p99 {r['p99_ms']:.1f}, max {r['max_ms']:.1f} ms", note))
        measured = real["streaming"][0].get("threads", []) if real["streaming"] else []
        for t in measured:
            if t["cpu_percent"] < 0.005 and not t["allocs_per_frame"] and t["wakeups_per_s"] < 1:
                continue
            if t["name"] == "whole process":
                rows.append((f"{server}, real binary, whole process",
                             f"CPU {t['cpu_percent']:.3f}% ({t['cpu_percent'] * 0.6:.2f} s per minute)",
                             "target < 1%: " + ("met" if t["cpu_percent"] < 1 else "MISSED")))
                continue
            note = f"{t['allocs_per_frame']:.3f} heap allocations per frame"
            if t["name"] == "korvane":  # the main thread
                note += (f"; {t['wakeups_per_s'] / 50:.2f} wake-ups per frame (target <= 1: "
                         + ("met" if t["wakeups_per_s"] <= 50.5 else "MISSED") + "), CPU target < 0.1%: "
                         + ("met" if t["cpu_percent"] < 0.1 else "MISSED"))
            rows.append((f"{server}, real binary, thread {t['name']} (tid {t['tid']})",
                         f"CPU {t['cpu_percent']:.3f}% ({t['cpu_percent'] * 0.6:.2f} s per minute), "
                         f"{t['wakeups_per_s']:.0f} wake-ups/s, {t.get('preemptions_per_s', 0):.0f} preemptions/s",
                         note))
    if not latencies and not reals:
        rows.append(("latency to the loopback device", "not measured", "see scripts/bench output"))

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
