#!/usr/bin/env bash
# The applications offered for selection over 100 windows of 10 processes
# under openbox on Xvfb, as whole processes: gui_applications_run (the X11
# workspace's applications, who may be observed, the first 100 sorted by
# name, as the GUI access controller refreshes them) beside `wmctrl -lp`
# listing the same windows (goal: at most 2x the peer's time). ROUNDS
# rounds (default 10) of hyperfine with RUNS runs (default 20) of each,
# taking turns; medians over all runs, and the ratio to the peer.
# Usage: bench/gui_applications.sh [build dir]   (default build)
set -euo pipefail
source "$(dirname "$0")/bench_common.sh"
BUILD=${1:-build}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-20}
RUN=$(realpath "$BUILD/bench/gui_applications_run")
OPEN=$(realpath "$BUILD/bench/gui_windows_open")
work=$(mktemp -d)
Xvfb :78 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids=()
trap 'kill "${pids[@]}" "$xvfb" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=:78 HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_CACHE_HOME=$work/home/cache
mkdir -p "$HOME"
for ((i = 0; i < 100; i++)); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
"$OPEN" 10 10 &
pids+=($!)
for ((i = 0; i < 200; i++)); do
  [[ $(wmctrl -l | grep -c 'Bench ') -ge 100 ]] && break
  sleep 0.05
done
echo "windows: $(wmctrl -l | grep -c 'Bench '); applications listed: $("$RUN" | wc -l)"
cat >"$work/peer.sh" <<PEER
#!/bin/sh
wmctrl -lp >/dev/null
PEER
chmod +x "$work/peer.sh"
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work" -N --style none --warmup 3 --runs "$RUNS" "$work/peer.sh" "$RUN"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$work/peer.sh" "$work/"
