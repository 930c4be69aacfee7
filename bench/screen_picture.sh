#!/usr/bin/env bash
# One screenshot of a 1,920 x 1,080 Xvfb screen as whole processes: the
# screen host's one-shot picture plus its JPEG (screen_picture_run: the
# display's source, the direct grab brought to 1,600 x 900, the JPEG
# ladders), beside `xwd -root -silent | xwd_ppm | cjpeg -quality 70` on the
# same screen (cjpeg reads no XWD, so xwd_ppm, a converter in C, turns it
# into a PPM on the way; goal: at most 0.5x the peer's time). The screen
# shows a solid background, a clock and a pair of eyes. ROUNDS rounds
# (default 10) of hyperfine with RUNS runs (default 20) of each, taking
# turns; medians over all runs, and the ratio to the peer.
# Usage: bench/screen_picture.sh [build dir]   (default build)
set -euo pipefail
source "$(dirname "$0")/bench_common.sh"
BUILD=${1:-build}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-20}
RUN=$(realpath "$BUILD/bench/screen_picture_run")
PPM=$(realpath "$BUILD/bench/xwd_ppm")
work=$(mktemp -d)
Xvfb :79 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids=()
trap 'kill "${pids[@]}" "$xvfb" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=:79 HOME=$work/home ZORVIK_STANDIN_STATE_DIR=$work/standins
mkdir -p "$HOME" "$ZORVIK_STANDIN_STATE_DIR"
for ((i = 0; i < 100; i++)); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xsetroot -solid '#3a6ea5'
xclock -geometry 420x420+160+140 -update 3600 &
pids+=($!)
xeyes -geometry 640x360+900+520 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  [[ $(xwininfo -root -children | grep -c '"xclock"\|"xeyes"') -ge 2 ]] && break
  sleep 0.05
done
"$RUN" >"$work/ours.jpg"
xwd -root -silent | "$PPM" | cjpeg -quality 70 >"$work/peer.jpg"
echo "ours: $(stat -c %s "$work/ours.jpg") bytes; peer: $(stat -c %s "$work/peer.jpg") bytes (1920x1080)"
cat >"$work/peer.sh" <<PEER
#!/bin/sh
xwd -root -silent | "$PPM" | cjpeg -quality 70 >/dev/null
PEER
chmod +x "$work/peer.sh"
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work" -N --style none --warmup 3 --runs "$RUNS" "$work/peer.sh" "$RUN"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$work/peer.sh" "$work/"
