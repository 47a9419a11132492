#!/usr/bin/env python3
"""What one operation of a native figure costs the system: CPU, context
switches, system calls, socket connects, futex calls and page faults per
iteration, from `perf stat` over one figure at a time (client processes
included, since perf follows children).

    bench/per-op.py build/bench/bench/prn_bench BM_RelayPost/1 BM_Plain_Post/1 ...
    bench/per-op.py --wine build/bench-windows/bench/prn_bench.exe BM_RelayBulk/256

Under Wine (in whatever WINEPREFIX is set, its wineserver already running)
the wineserver's own work is not counted: it is no child of the run.

Each figure runs alone for --seconds (default 1). The counts cover Google
Benchmark's short calibration runs as well as the measured one, and the
figure's setup (relay start, client process), so they are a little high:
compare figures taken the same way, not these with a trace of one call."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

EVENTS = [
    ("task-clock", "cpu_us", 1e-3),  # perf gives milliseconds
    ("context-switches", "switches", 1.0),
    ("raw_syscalls:sys_enter", "syscalls", 1.0),
    ("syscalls:sys_enter_connect", "connects", 1.0),
    ("syscalls:sys_enter_futex", "futex", 1.0),
    ("page-faults", "faults", 1.0),
]


def measure(binary, name, seconds, wine):
    with tempfile.TemporaryDirectory() as tmp:
        stat, out = os.path.join(tmp, "stat.csv"), os.path.join(tmp, "run.json")
        # Wine takes a Windows path for the output file.
        out_arg = "Z:" + out.replace("/", "\\") if wine else out
        cmd = ["perf", "stat", "-x", ",", "-o", stat, "-e", ",".join(e for e, _, _ in EVENTS), "--",
               *(["wine"] if wine else []), binary,
               f"--benchmark_filter=^{re.escape(name)}(/real_time)?$", f"--benchmark_min_time={seconds}",
               f"--benchmark_out={out_arg}", "--benchmark_out_format=json"]
        # Output goes to a file: under Wine, helper processes keep a pipe open.
        log = os.path.join(tmp, "run.log")
        with open(log, "w") as f:
            code = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
        if code != 0 or not os.path.exists(out):
            with open(log) as f:
                raise RuntimeError(f"{name}: {f.read().strip()[-400:]}")
        with open(out) as f:
            runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
        if not runs or runs[0].get("error_occurred"):
            raise RuntimeError(f"{name}: no result")
        b = runs[0]
        counts = {}
        with open(stat) as f:
            for line in f:
                cells = line.strip().split(",")
                if len(cells) < 3 or line.startswith("#"):
                    continue
                for event, key, scale in EVENTS:
                    if cells[2] == event and cells[0] not in ("<not counted>", "<not supported>"):
                        counts[key] = float(cells[0]) / scale
    iterations = b["iterations"]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    row = {"figure": name, "iterations": iterations, "time_us": b["real_time"] * unit * 1e6}
    row.update({k: v / iterations for k, v in counts.items()})
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("figures", nargs="+")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--wine", action="store_true", help="run a Windows build under Wine")
    ap.add_argument("--json", help="also write the rows here")
    args = ap.parse_args()
    rows = []
    for name in args.figures:
        try:
            rows.append(measure(args.binary, name, args.seconds, args.wine))
        except RuntimeError as e:
            print(e, file=sys.stderr)
    cols = ["figure", "time_us", "cpu_us", "switches", "syscalls", "connects", "futex", "faults"]
    cells = [[r["figure"]] + [f"{r[c]:.4g}" if c in r else "-" for c in cols[1:]] for r in rows]
    widths = [max(len(c), *(len(x[i]) for x in cells)) if cells else len(c) for i, c in enumerate(cols)]
    print("  ".join(c.ljust(w) for c, w in zip(cols, widths)))
    for x in cells:
        print("  ".join(v.ljust(w) for v, w in zip(x, widths)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=2)
    return 0 if len(rows) == len(args.figures) else 1


if __name__ == "__main__":
    sys.exit(main())
