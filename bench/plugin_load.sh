#!/usr/bin/env bash
# What loading the files plug-in costs a process, and how much of it is RE2
# and the shared C++ runtime it brings: `plugin_load` (a C program that only
# loads what it is given) with nothing, with libstdc++.so.6 alone, with
# libre2.so.9 (which needs libstdc++), with liblumbra_files.so (which needs
# both), and with a plug-in that carries its own static C++ runtime
# (liblumbra_agents.so). ROUNDS rounds (default 5) of RUNS runs (default 100)
# so that the commands take turns; medians over all runs and the ratio to the
# bare program.
# Usage: bench/plugin_load.sh [build dir]   (a Release build with the targets
# plugin_load, lumbra_files and lumbra_agents)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-100}
load=$BUILD/bench/plugin_load
libdir=$(dirname "$(ldconfig -p | awk '/libre2\.so\.9 / { print $NF; exit }')")
for f in "$load" "$BUILD/lib/liblumbra_files.so" "$BUILD/lib/liblumbra_agents.so" "$libdir/libre2.so.9"; do
  [[ -r $f ]] || { echo "missing $f" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 20 --runs "$RUNS" --export-json "$work/round-$r.json" \
    "$load" "$load $libdir/libstdc++.so.6" "$load $libdir/libre2.so.9" \
    "$load $BUILD/lib/liblumbra_files.so" "$load $BUILD/lib/liblumbra_agents.so" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$load" "$BUILD/"
