#!/usr/bin/env python3
"""Medians of hyperfine rounds, each beside one peer command.

Usage: hyperfine_medians.py <folder of round-*.json> <peer command> [prefix]
Reads every round's --export-json file in the folder, pools each command's
times over all rounds, and prints one line per command: its median, the
number of runs and the ratio to the peer's median. A command is shown
without `prefix` and without an input redirection.
"""
import glob
import json
import statistics
import sys

folder, peer = sys.argv[1], sys.argv[2]
prefix = sys.argv[3] if len(sys.argv) > 3 else ""
times = {}
for f in sorted(glob.glob(folder + "/round-*.json")):
    for r in json.load(open(f))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
base = statistics.median(times[peer])
name = {cmd: (cmd.replace(prefix, "") if prefix else cmd).split(" <")[0] for cmd in times}
width = max(len(n) for n in name.values()) + 1
for cmd, t in times.items():
    m = statistics.median(t)
    print(f"{name[cmd]:{width}s} median {m * 1000:6.2f} ms  ({len(t)} runs, {m / base:.2f}x {name[peer]})")
