#!/usr/bin/env python3
"""Draws one plot per benchmark table and states every goal beside its ratio.

    plot.py RESULTS_DIR PLOTS_DIR

Reads the Google Benchmark JSON files and the timing-leak files that
bench/run.sh leaves in RESULTS_DIR, takes the median of the repetitions of
every row, writes PLOTS_DIR/*.png and RESULTS_DIR/summary.md.
"""
import glob
import json
import os
import platform
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def medians(path):
    """Row name (without /real_time, /iterations:N, /min_time:T, /repeats:N) -> median entry."""
    rows = {}
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        data = json.load(f)
    for entry in data.get("benchmarks", []):
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        if entry.get("error_occurred"):
            continue
        name = entry.get("run_name", entry["name"])
        parts = [p for p in name.split("/")
                 if p != "real_time" and not p.startswith(("iterations:", "min_time:", "repeats:"))]
        rows["/".join(parts)] = entry
    return rows


def time_us(entry):
    return entry["real_time"] * TO_US[entry.get("time_unit", "ns")]


def ratio_line(goal, measured, met):
    return f"| {goal} | {measured} | {'met' if met else '**not met**'} |"


def main():
    results, plots = sys.argv[1], sys.argv[2]
    os.makedirs(plots, exist_ok=True)
    summary = ["| Goal | Measured | |", "|---|---|---|"]

    store = medians(os.path.join(results, "store_bench.json"))
    sizes = [1000, 10000]
    get_sizes = [1000, 10000, 100000]

    # ---- store gets
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for impl, style in [("store", "o-"), ("gkeyfile", "s--"), ("inih", "^--"), ("floor", "x:")]:
        for variant in ["hit", "miss"]:
            xs = [k for k in get_sizes if f"get/{impl}/{k}/{variant}" in store]
            if not xs:
                continue
            ys = [time_us(store[f"get/{impl}/{k}/{variant}"]) for k in xs]
            ax.plot(xs, ys, style, label=f"{impl} {variant}")
    ax.set(xscale="log", yscale="log", xlabel="keys in the store", ylabel="time of one get (µs)",
           title="String get: store vs GLib key file, inih, read-and-search floor")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(plots, "store_get.png"), dpi=110)
    plt.close(fig)
    for k in get_sizes:
        for variant in ["hit", "miss"]:
            mine = store.get(f"get/store/{k}/{variant}")
            if mine is None:
                continue
            floor = store.get(f"get/floor/{k}/{variant}")
            if floor is not None:
                r = time_us(mine) / time_us(floor)
                summary.append(ratio_line(f"get {variant}, {k} keys: ≤ 1.25× the read+search floor",
                                          f"{r:.2f}× ({time_us(mine):.0f} µs vs {time_us(floor):.0f} µs)", r <= 1.25))
            for peer, goal in [("gkeyfile", 3.0), ("inih", 2.0)]:
                theirs = store.get(f"get/{peer}/{k}/{variant}")
                if theirs is None:
                    continue
                r = time_us(theirs) / time_us(mine)
                summary.append(ratio_line(f"get {variant}, {k} keys: ≥ {goal:g}× faster than {peer}",
                                          f"{r:.2f}× ({time_us(mine):.0f} µs vs {time_us(theirs):.0f} µs)", r >= goal))

    # ---- store writes
    for medium, title in [("write_mem", "memory file system"), ("write_disk", "real disk")]:
        fig, ax = plt.subplots(figsize=(7, 4.5))
        for impl, style in [("store", "o-"), ("gkeyfile", "s--"), ("floor", "x:")]:
            for variant in ["replace", "remove"]:
                xs = [k for k in sizes if f"{medium}/{impl}/{k}/{variant}" in store]
                if not xs:
                    continue
                ys = [time_us(store[f"{medium}/{impl}/{k}/{variant}"]) for k in xs]
                ax.plot(xs, ys, style, label=f"{impl} {variant}")
        ax.set(xscale="log", yscale="log", xlabel="keys in the store", ylabel="time of one write (µs)",
               title=f"Set (replace) and removal, {title}")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(plots, f"store_{medium}.png"), dpi=110)
        plt.close(fig)
    for k in sizes:
        for variant in ["replace", "remove"]:
            mine = store.get(f"write_mem/store/{k}/{variant}")
            floor = store.get(f"write_mem/floor/{k}/{variant}")
            if mine and floor:
                r = time_us(mine) / time_us(floor)
                goal = f"{variant}, {k} keys, memory: ≤ 1.3× the floor that writes the same bytes"
                summary.append(ratio_line(goal, f"{r:.2f}× ({time_us(mine):.0f} µs vs {time_us(floor):.0f} µs)",
                                          r <= 1.3))
            theirs = store.get(f"write_mem/gkeyfile/{k}/{variant}")
            if mine and theirs:
                r = time_us(theirs) / time_us(mine)
                summary.append(ratio_line(f"{variant}, {k} keys, memory: ≥ 2× faster than gkeyfile load+change+save",
                                          f"{r:.2f}× ({time_us(mine):.0f} µs vs {time_us(theirs):.0f} µs)", r >= 2.0))
    for k in sizes:
        for variant in ["replace", "remove"]:
            mine = store.get(f"write_disk/store/{k}/{variant}")
            floor = store.get(f"write_disk/floor/{k}/{variant}")
            if mine and floor:
                r = time_us(mine) / time_us(floor)
                goal = f"{variant}, {k} keys, disk: ≤ 1.2× the fsync floor"
                summary.append(ratio_line(goal, f"{r:.2f}× ({time_us(mine):.0f} µs vs {time_us(floor):.0f} µs)",
                                          r <= 1.2))

    # ---- heap of one get
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for impl, style in [("store", "o-"), ("gkeyfile", "s--"), ("inih", "^--")]:
        xs = [k for k in sizes if f"heap/{impl}/{k}" in store]
        if xs:
            ax.plot(xs, [store[f"heap/{impl}/{k}"]["peak_bytes"] / 1024 for k in xs], style, label=f"{impl} peak")
    xs = [k for k in sizes if f"heap/store/{k}" in store]
    if xs:
        ax.plot(xs, [store[f"heap/store/{k}"]["file_bytes"] / 1024 for k in xs], "k:", label="file size")
        ax.plot(xs, [store[f"heap/store/{k}"]["goal_bytes"] / 1024 for k in xs], "r:", label="goal: 1.2 × file + 64 KiB")
    ax.set(xscale="log", yscale="log", xlabel="keys in the store", ylabel="peak heap of one get (KiB)",
           title="Heap held at once by one get")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(plots, "store_heap.png"), dpi=110)
    plt.close(fig)
    for k in sizes:
        e = store.get(f"heap/store/{k}")
        if e:
            summary.append(ratio_line(f"heap of one get, {k} keys: ≤ 1.2 × file + 64 KiB",
                                      f"{e['peak_bytes'] / 1024:.1f} KiB for a {e['file_bytes'] / 1024:.1f} KiB file "
                                      f"(goal {e['goal_bytes'] / 1024:.1f} KiB)", e["peak_bytes"] <= e["goal_bytes"]))

    # ---- walks
    walk = medians(os.path.join(results, "dirwalk_bench.json"))
    names = [n for n in ["glibc_nftw", "fts_loop", "nftw", "palDirWalk"] if f"walk/{n}" in walk]
    if names:
        fig, ax = plt.subplots(figsize=(7, 4))
        ax.bar(names, [time_us(walk[f"walk/{n}"]) / 1000 for n in names], color=["grey", "grey", "C0", "C0"][: len(names)])
        entries = int(walk[f"walk/{names[0]}"].get("entries", 0))
        ax.set(ylabel="time of one walk (ms)", title=f"Walks of {entries} entries, warm")
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "dirwalk.png"), dpi=110)
        plt.close(fig)
        for mine in ["nftw", "palDirWalk"]:
            if f"walk/{mine}" in walk and "walk/glibc_nftw" in walk:
                r = time_us(walk[f"walk/{mine}"]) / time_us(walk["walk/glibc_nftw"])
                summary.append(ratio_line(f"{mine}: ≤ 0.95× the C library's nftw with FTW_PHYS",
                                          f"{r:.2f}× ({time_us(walk[f'walk/{mine}']) / 1000:.1f} ms vs "
                                          f"{time_us(walk['walk/glibc_nftw']) / 1000:.1f} ms)", r <= 0.95))

    # ---- whole test
    engine = medians(os.path.join(results, "engine_run_bench.json"))
    labels, library, floor = [], [], []
    for log in ["nolog", "log"]:
        lib = next((e for n, e in engine.items() if n.startswith(f"test/library/{log}")), None)
        flo = next((e for n, e in engine.items() if n.startswith(f"test/floor/{log}")), None)
        if lib and flo:
            labels.append(log)
            library.append(time_us(lib))
            floor.append(time_us(flo))
            r = time_us(lib) / time_us(flo)
            summary.append(ratio_line(f"whole test, {'with' if log == 'log' else 'without'} the log: ≤ 1.03× the floor",
                                      f"{r:.3f}× ({time_us(lib):.1f} µs vs {time_us(flo):.1f} µs)", r <= 1.03))
    if labels:
        fig, ax = plt.subplots(figsize=(6, 4))
        xs = range(len(labels))
        ax.bar([x - 0.2 for x in xs], library, 0.4, label="zarnFpSensorTest")
        ax.bar([x + 0.2 for x in xs], floor, 0.4, label="floor by hand", color="grey")
        ax.set_xticks(list(xs), labels)
        ax.set(ylabel="time of one test (µs)", title="A whole sensor test against an in-process engine")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "engine_test.png"), dpi=110)
        plt.close(fig)

    # ---- memcmp throughput
    mem = medians(os.path.join(results, "memcmp_nta_bench.json"))
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for impl, style in [("palMemcmpNta", "o-"), ("memcmp", "s--")]:
        pts = sorted((int(n.split("/")[2]), e["bytes_per_second"] / 1e9) for n, e in mem.items()
                     if n.startswith(f"throughput/{impl}/"))
        if pts:
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, label=impl)
    ax.set(xscale="log", xlabel="block size (bytes), equal blocks", ylabel="throughput (GB/s)",
           title="palMemcmpNta vs memcmp")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(plots, "memcmp_throughput.png"), dpi=110)
    plt.close(fig)
    for n, e in sorted(mem.items(), key=lambda kv: int(kv[0].split("/")[2]) if kv[0].startswith("throughput/") else 0):
        if not n.startswith("throughput/palMemcmpNta/"):
            continue
        size = int(n.split("/")[2])
        peer = mem.get(f"throughput/memcmp/{size}")
        if size in (64, 4096, 1 << 20) and peer:
            r = e["bytes_per_second"] / peer["bytes_per_second"]
            summary.append(ratio_line(f"palMemcmpNta at {size} B: ≥ 0.8× memcmp's throughput",
                                      f"{r:.2f}× ({e['bytes_per_second'] / 1e9:.1f} vs {peer['bytes_per_second'] / 1e9:.1f} GB/s)",
                                      r >= 0.8))

    # ---- timing leak
    leaks = []
    for path in sorted(glob.glob(os.path.join(results, "leak_*.json")), key=lambda p: int(p.rsplit("_", 1)[1][:-5])):
        with open(path) as f:
            leaks.append(json.load(f))
    if leaks:
        fig, ax = plt.subplots(figsize=(7, 4))
        sizes_b = [str(l["bytes"]) for l in leaks]
        for i, impl in enumerate(["palMemcmpNta", "memcmp"]):
            ts = [abs(next(r for r in l["results"] if r["name"] == impl)["t_cropped"]) for l in leaks]
            ax.bar([x + (i - 0.5) * 0.4 for x in range(len(leaks))], [max(t, 0.01) for t in ts], 0.4, label=impl)
        ax.axhline(4.5, color="r", linestyle=":", label="|t| = 4.5")
        ax.set_xticks(list(range(len(leaks))), sizes_b)
        ax.set(yscale="log", xlabel="block size (bytes)", ylabel="|Welch's t|, equal vs differ in first byte",
               title="Timing leak (cropped at the 99th percentile)")
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "memcmp_leak.png"), dpi=110)
        plt.close(fig)
        for l in leaks:
            mine = next(r for r in l["results"] if r["name"] == "palMemcmpNta")
            control = next(r for r in l["results"] if r["name"] == "memcmp")
            summary.append(ratio_line(
                f"palMemcmpNta at {l['bytes']} B, {l['samples']} samples: \\|t\\| < 4.5 (memcmp must leak)",
                f"t = {mine['t']:.2f} (cropped {mine['t_cropped']:.2f}); memcmp t = {control['t']:.1f} "
                f"(cropped {control['t_cropped']:.1f})",
                abs(mine["t"]) < 4.5 and abs(mine["t_cropped"]) < 4.5))

    # ---- zarn-yield beside grep -c and wc -l over the same logs
    yb = medians(os.path.join(results, "yield_bench.json"))
    shapes = [s for s in ["ordered", "random", "merged"]
              if f"yield/zarn-yield/{s}" in yb and f"yield/grep-c/{s}" in yb]
    if shapes:
        fig, (ax, ax2) = plt.subplots(1, 2, figsize=(11, 4.5), gridspec_kw={"width_ratios": [3, 1.4]})
        xs = list(range(len(shapes)))
        tools = [("zarn-yield", "zarn-yield --json (every core)", "tab:blue"),
                 ("zarn-yield-j1", "zarn-yield --json --jobs 1", "tab:cyan"),
                 ("grep-c", "grep -c 'END PART TESTING'", "grey"),
                 ("wc-l", "wc -l", "lightgrey")]
        width = 0.2
        for i, (tool, label, color) in enumerate(tools):
            ys = [time_us(yb[f"yield/{tool}/{s}"]) / 1e3 if f"yield/{tool}/{s}" in yb else 0 for s in shapes]
            ax.bar([x + (i - 1.5) * width for x in xs], ys, width, label=label, color=color)
        for x, s in zip(xs, shapes):
            grep_ms = time_us(yb[f"yield/grep-c/{s}"]) / 1e3
            ax.plot([x - 0.45, x + 0.45], [1.5 * grep_ms] * 2, "r:", label="goal, every core: 1.5 × grep -c" if x == 0 else None)
            ax.plot([x - 0.45, x + 0.45], [3 * grep_ms] * 2, "m--", label="goal, --jobs 1: 3 × grep -c" if x == 0 else None)
        ax.set_xticks(xs, shapes)
        ax.set(ylabel="wall time over a million runs (ms)", title="zarn-yield vs grep -c and wc -l, same files")
        ax.set_ylim(top=ax.get_ylim()[1] * 1.35)  # room for the legend above the bars
        ax.legend(fontsize=7, loc="upper left", ncol=2)
        for i, (tool, label, color) in enumerate(tools[:2]):
            peaks = [yb.get(f"yield/{tool}/{s}", {}).get("peakRSS_MiB", 0) for s in shapes]
            ax2.bar([x + (i - 0.5) * 0.35 for x in xs], peaks, 0.35, color=color,
                    label="every core" if i == 0 else "--jobs 1")
        ax2.axhline(48 / 1.048576, color="r", linestyle=":", label="goal, --jobs 1: 48 MB (45.8 MiB)")
        ax2.set_xticks(xs, shapes)
        ax2.set(ylabel="peak resident size (MiB)", title="zarn-yield's memory")
        ax2.set_ylim(top=ax2.get_ylim()[1] * 1.3)
        ax2.legend(fontsize=7, loc="upper left")
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "yield.png"), dpi=110)
        plt.close(fig)
        for tool, who, goal in [("zarn-yield", "every core", 1.5), ("zarn-yield-j1", "--jobs 1", 3.0)]:
            for s in shapes:
                if f"yield/{tool}/{s}" not in yb:
                    continue
                mine = time_us(yb[f"yield/{tool}/{s}"])
                grep = time_us(yb[f"yield/grep-c/{s}"])
                wc = yb.get(f"yield/wc-l/{s}")
                r = mine / grep
                extra = f", wc -l {time_us(wc) / 1e3:.0f} ms" if wc else ""
                summary.append(ratio_line(f"zarn-yield {who}, 1M runs {s}: within {goal:g}× of grep -c",
                                          f"{r:.2f}× ({mine / 1e3:.0f} ms vs {grep / 1e3:.0f} ms{extra})", r <= goal))
        peaks = [yb[f"yield/zarn-yield-j1/{s}"].get("peakRSS_MiB", 0) for s in shapes if f"yield/zarn-yield-j1/{s}" in yb]
        if peaks:
            peak = max(peaks)
            summary.append(ratio_line("zarn-yield --jobs 1, 1M runs of 1M units: peak resident ≤ 48 MB",
                                      f"{peak:.1f} MiB (most of the three lots)", peak * 1.048576 <= 48))

    machine = []
    try:
        model = [l.split(":", 1)[1].strip() for l in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
                 if l.startswith("Model name")]
        machine.append(f"CPU: {model[0] if model else platform.processor()}, {os.cpu_count()} cores")
    except OSError:
        pass
    machine.append(f"Kernel: {platform.release()}")
    with open(os.path.join(results, "summary.md"), "w") as f:
        f.write("\n".join(machine) + "\n\n" + "\n".join(summary) + "\n")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
