#!/usr/bin/env bash
# The screen host's start to its first state line (its input is empty, so it
# then ends), beside `xrandr --listmonitors` on the same Xvfb display: both
# connect to the display and read its monitors once. ROUNDS rounds (default
# 20) of hyperfine with RUNS runs (default 25) of each, taking turns; medians
# over all runs, and the ratio to xrandr.
# Usage: bench/screen_host_start.sh [build dir]   (default build)
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-20}
RUNS=${RUNS:-25}
HOST="$BUILD/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-screen"
work=$(mktemp -d)
Xvfb :77 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=:77 HOME=$work/home ZORVIK_STANDIN_STATE_DIR=$work/standins
mkdir -p "$HOME"
# hyperfine -N splits its commands at spaces, and the bundle's name has one.
ln -s "$(realpath "$HOST")" "$work/zorvik-lumbra-screen"
for ((i = 0; i < 100; i++)); do xrandr --listmonitors >/dev/null 2>&1 && break; sleep 0.05; done
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/round-$r.json" \
    "xrandr --listmonitors" "$work/zorvik-lumbra-screen" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "xrandr --listmonitors"
