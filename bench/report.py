#!/usr/bin/env python3
"""Reads the Google Benchmark JSON files that bench/run-all wrote and prints
one table: each figure, its floor, the ratio, the goal and whether it is met.
Every ratio comes from figures of the same run (medians of the repetitions).
Writes the table as summary.json beside the inputs."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    """Median seconds per iteration, and median counters, per run name."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    out = {}
    for name, reps in runs.items():
        # "BM_X/16/real_time" and "BM_X/16/iterations:1/real_time" -> "BM_X/16"
        key = "/".join(p for p in name.split("/") if p not in ("real_time", "manual_time")
                       and not p.startswith(("iterations:", "repeats:", "min_time:")))
        seconds = statistics.median(r["real_time"] * UNIT[r["time_unit"]] for r in reps)
        counters = {}
        for k in ("threads_added", "memory_kib", "idle_cpu_ms", "printers"):
            vals = [r[k] for r in reps if k in r]
            if vals:
                counters[k] = statistics.median(vals)
        out[key] = {"seconds": seconds, "reps": len(reps), **counters}
    return out


def fmt_time(s):
    if s is None:
        return "-"
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_rate(per_second, unit):
    if per_second is None:
        return "-"
    if unit == "MB/s":
        return f"{per_second / 1e6:.4g} MB/s"
    return f"{per_second:.4g} {unit}"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, leg, figure, value, floor, ratio, goal_text, ok):
        self.rows.append({"leg": leg, "figure": figure, "value": value, "floor": floor,
                          "ratio": None if ratio is None else round(ratio, 3),
                          "goal": goal_text, "met": ok})

    def time_ratio(self, leg, figure, data, name, floor_name, limit):
        """Cost against a floor's cost: met when value/floor <= limit (no goal when limit is None)."""
        goal = "-" if limit is None else f"<= {limit}x"
        a, b = data.get(name), data.get(floor_name)
        if not a or not b:
            return self.add(leg, figure, "-", "-", None, goal, None)
        r = a["seconds"] / b["seconds"]
        self.add(leg, figure, fmt_time(a["seconds"]), fmt_time(b["seconds"]), r, goal,
                 None if limit is None else r <= limit)

    def rate_ratio(self, leg, figure, data, name, floor_name, limit, unit, amount=1.0):
        """Rate against a floor's rate: met when value/floor >= limit (no goal when limit is None)."""
        goal = "-" if limit is None else f">= {limit}x"
        a, b = data.get(name), data.get(floor_name)
        if not a or not b:
            return self.add(leg, figure, "-", "-", None, goal, None)
        ra, rb = amount / a["seconds"], amount / b["seconds"]
        r = ra / rb
        self.add(leg, figure, fmt_rate(ra, unit), fmt_rate(rb, unit), r, goal, None if limit is None else r >= limit)

    def print(self):
        cols = ["leg", "figure", "value", "floor", "ratio", "goal", "met"]
        cells = [[str(r[c]) if r[c] is not None else "-" for c in cols[:-1]] +
                 [{True: "yes", False: "NO", None: "n/a"}[r["met"]]] for r in self.rows]
        for c in cells:
            if c[4] != "-":
                c[4] = f"{float(c[4]):.2f}"
        widths = [max(len(cols[i]), *(len(c[i]) for c in cells)) for i in range(len(cols))]
        line = "  ".join(cols[i].ljust(widths[i]) for i in range(len(cols)))
        print(line)
        print("-" * len(line))
        for c in cells:
            print("  ".join(c[i].ljust(widths[i]) for i in range(len(cols))))
        met = sum(1 for r in self.rows if r["met"] is True)
        missed = sum(1 for r in self.rows if r["met"] is False)
        shown = sum(1 for r in self.rows if r["goal"] == "-")
        # A goal without its figures is a benchmark that failed or did not run.
        unmeasured = [r for r in self.rows if r["met"] is None and r["goal"] != "-"]
        print(f"\n{met} goals met, {missed} missed, {len(unmeasured)} not measured; {shown} figures without a goal")
        for r in unmeasured:
            print(f"not measured: {r['leg']}: {r['figure']}")


def legs_table(results, dll):
    t = Table()
    legs = {leg: {**load(os.path.join(results, f"{leg}.json")),
                  **load(os.path.join(results, f"{leg}-scale.json")),
                  **load(os.path.join(results, f"{leg}-footprint.json"))}
            for leg in ("native", "windows")}
    for leg, d in legs.items():
        if not d:
            continue
        t.rate_ratio(leg, "relay post throughput, kind 1", d, "BM_RelayPost/1", "BM_Floor_RelayPost", 0.8, "rec/s")
        native = leg == "native"  # the plain Linux server is native only (bench/posix/plain_server.cpp)
        # The plain server serves its clients side by side, the relay one at a
        # time on its one instance, as the protocol has it: 16 clients is a
        # figure to see, its goal is the one against one client below.
        # Three plain servers: a thread per connection, a pool started up
        # front (the floor that holds under load), and the acceptor serving
        # each connection itself (the physical limit, a figure to see).
        for n in (1, 16) if native else ():
            clients = f"{n} client{'s' if n > 1 else ''}"
            t.rate_ratio(leg, f"relay kind 1, {clients} vs plain Linux server", d,
                         f"BM_RelayPost/{n}", f"BM_Plain_Post/{n}", 1.2 if n == 1 else None, "rec/s")
            t.rate_ratio(leg, f"relay kind 1, {clients} vs pooled plain server", d,
                         f"BM_RelayPost/{n}", f"BM_PlainPool_Post/{n}", 0.8 if n == 1 else None, "rec/s")
            t.rate_ratio(leg, f"relay kind 1, {clients} vs inline plain server", d,
                         f"BM_RelayPost/{n}", f"BM_PlainInline_Post/{n}", None, "rec/s")
        t.time_ratio(leg, "kind 7 round trip", d, "BM_RelayRequest", "BM_Floor_RelayRequest", 1.3)
        t.time_ratio(leg, "kind 7 round trip vs protocol cycle", d, "BM_RelayRequest",
                     "BM_Floor_RelayRequestCycle", 1.3)
        if native:
            t.time_ratio(leg, "kind 7 round trip vs plain Linux server", d, "BM_RelayRequest", "BM_Plain_Request",
                         None)
        for mib in (1, 16, 256):
            t.rate_ratio(leg, f"kind 8 bandwidth, {mib} MiB", d, f"BM_RelayBulk/{mib}", f"BM_Floor_RelayBulk/{mib}",
                         0.9, "MB/s", mib * 1048576)
        # The goals name the large transfers; at 1 MiB the fixed cost of a record decides.
        for mib in (1, 16, 256):
            t.rate_ratio(leg, f"kind 8 bandwidth, {mib} MiB vs protocol cycle", d, f"BM_RelayBulk/{mib}",
                         f"BM_Floor_RelayBulkCycle/{mib}", 0.9 if mib > 1 else None, "MB/s", mib * 1048576)
        for mib in (1, 16, 256) if native else ():
            t.rate_ratio(leg, f"kind 8 bandwidth, {mib} MiB vs plain Linux server", d, f"BM_RelayBulk/{mib}",
                         f"BM_Plain_Bulk/{mib}", 1.0 if mib > 1 else None, "MB/s", mib * 1048576)
        for mib in (16, 256) if native else ():
            t.rate_ratio(leg, f"kind 8 bandwidth, {mib} MiB vs pooled plain server", d, f"BM_RelayBulk/{mib}",
                         f"BM_PlainPool_Bulk/{mib}", None, "MB/s", mib * 1048576)
        if native:
            t.time_ratio(leg, "pipe cycle vs raw SOCK_SEQPACKET cycle", d, "BM_Os_PipeCycle", "BM_Plain_Cycle", 2.0)
        if native:
            t.time_ratio(leg, "100 MiB print job: lp returned to window holding it vs prnrelay send", d,
                         "BM_Cups_LpToApplication", "BM_Cups_SendToApplication", None)
        for op in ("Get", "Set"):
            for kind in ("Text", "Number", "Switch", "Dword", "Password"):
                t.time_ratio(leg, f"settings {op.lower()}ter, {kind.lower()}", d, f"BM_Settings{op}_{kind}",
                             f"BM_Floor_Settings{op}_{kind}", 1.15)
                if native:
                    t.time_ratio(leg, f"settings {op.lower()}ter, {kind.lower()} vs its statements in one transaction",
                                 d, f"BM_Settings{op}_{kind}", f"BM_Floor_SettingsTxn{op}_{kind}", 1.5)
        for op, kind, floor in (("Get", "Value", ""), ("Get", "Flag", ""), ("Set", "Value", ""),
                                ("Set", "Flag", " vs a called read-modify-write")):
            t.time_ratio(leg, f"device-mode {op.lower()} {kind.lower()}{floor}", d, f"BM_Devmode{op}_{kind}",
                         f"BM_Floor_Devmode{op}_{kind}", 1.5)
        # The same work behind a call that is not inlined: what an accessor
        # adds beyond the call every out-of-line function pays.
        for op, kind, what in (("Get", "Value", "load"), ("Get", "Flag", "flag test"),
                               ("Set", "Value", "range check and store")):
            t.time_ratio(leg, f"device-mode {op.lower()} {kind.lower()} vs a called {what}", d,
                         f"BM_Devmode{op}_{kind}", f"BM_Floor_Devmode{op}_{kind}Call", 1.5)
        for n, goal in ((4, 0.8), (16, 1.0), (64, 1.0)):
            t.rate_ratio(leg, f"relay throughput, {n} clients vs 1", d, f"BM_RelayPost/{n}", "BM_RelayPost/1", goal,
                         "rec/s")
        for op, arg in (("getter", 0), ("setter", 1)):
            for n in (1000, 100000):
                t.time_ratio(leg, f"settings {op}, {n} printers vs 10", d, f"BM_ScaleSettings/{n}/{arg}",
                             f"BM_ScaleSettings/10/{arg}", 1.3)
        idle = d.get("BM_Footprint_IdleRelay")
        if idle:
            thr = idle.get("threads_added")
            t.add(leg, "idle relay: threads added", f"{thr:g}", "-", None, "1", thr == 1)
            cpu = idle.get("idle_cpu_ms")
            t.add(leg, "idle relay: CPU over 10 s", f"{cpu:.3g} ms", "-", None, "< 10 ms", cpu < 10)
            t.add(leg, "idle relay: memory added", f"{idle.get('memory_kib', 0):.0f} KiB", "-", None, "-", None)

    n, w = legs["native"], legs["windows"]
    if n and w:
        for name, figure, limit in (("BM_RelayPost/1", "relay post throughput, kind 1", 25.0),
                                    ("BM_Os_RegOpenQueryClose", "open 3-level key, query, close", 1.0),
                                    ("BM_Os_RegQuery", "RegQueryValueExW", 1.0),
                                    ("BM_Os_RegSet", "RegSetValueExW, 10 characters", 1.0),
                                    ("BM_Os_PipeCycle", "pipe cycle: connect, write, read, disconnect", 1.0),
                                    ("BM_Os_ThreadCreateWait", "thread create and wait", 1.0),
                                    ("BM_Os_PostMessage", "post to another thread's window", 1.0),
                                    ("BM_Os_SendMessage", "send to another thread's window", 1.0)):
            a, b = n.get(name), w.get(name)
            if not a or not b:
                t.add("native/Wine", figure, "-", "-", None, f">= {limit}x", None)
                continue
            r = b["seconds"] / a["seconds"]
            t.add("native/Wine", figure, fmt_rate(1 / a["seconds"], "op/s"), fmt_rate(1 / b["seconds"], "op/s"), r,
                  f">= {limit}x", r >= limit)
    if dll and os.path.exists(dll):
        # What ships is the stripped file; the build's own carries a symbol table.
        size = os.path.getsize(dll)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "prnrelay.dll")
            if subprocess.run(["x86_64-w64-mingw32-strip", "-o", out, dll], capture_output=True).returncode == 0:
                size = os.path.getsize(out)
        t.add("windows", "DLL size, stripped", f"{size / 1024:.1f} KiB", "64 KiB", size / 65536, "<= 1.0x",
              size <= 65536)
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--dll")
    args = ap.parse_args()
    t = legs_table(args.results, args.dll)
    if not t.rows:
        print("no results in", args.results, file=sys.stderr)
        return 1
    t.print()
    with open(os.path.join(args.results, "summary.json"), "w") as f:
        json.dump({"rows": t.rows}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
