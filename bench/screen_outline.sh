#!/usr/bin/env bash
# The outline of the GTK test app's main window through AT-SPI as whole
# processes: screen_outline_run (the X11 platform's accessibility, the
# window found by title, ScreenOutline.build) beside python3 walking the
# same window with pyatspi and reading the same attributes of each element
# (screen_outline_walk.py; goal: at most 1x the peer's time), and the same
# for the app's second window with its file chooser. Xvfb, a
# session bus, the accessibility bus launcher and the app run for the
# whole benchmark. ROUNDS rounds (default 10) of hyperfine with RUNS runs
# (default 20) of each, taking turns; medians over all runs, and the ratio
# to the peer. Needs a build with tests (the app is a test program).
# Usage: bench/screen_outline.sh [build dir]   (default build)
set -euo pipefail
source "$(dirname "$0")/bench_common.sh"
BUILD=${1:-build}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-20}
RUN=$(realpath "$BUILD/bench/screen_outline_run")
APP=$(realpath "$BUILD/tests/zorvik-gtk-test-app")
WALK=$(realpath "$(dirname "$0")/screen_outline_walk.py")
work=$(mktemp -d)
chmod 700 "$work"
Xvfb :78 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids=()
trap 'kill "${pids[@]}" "$xvfb" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=:78 HOME=$work/home XDG_RUNTIME_DIR=$work/run GSETTINGS_BACKEND=memory NO_AT_BRIDGE=
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
for ((i = 0; i < 100; i++)); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
# A session bus without service activation: the launcher below is the one
# that owns org.a11y.Bus.
cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/bus.address" 2>"$work/bus.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do [[ -s $work/bus.address ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.address")
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 >"$work/a11y.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 200; i++)); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
  sleep 0.05
done
tail -f /dev/null | "$APP" >"$work/app.out" 2>"$work/app.err" &
pids+=($!)
for ((i = 0; i < 200; i++)); do grep -q '"ready"' "$work/app.out" 2>/dev/null && break; sleep 0.05; done
app_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$work/app.out" | head -1)
for ((i = 0; i < 200; i++)); do "$RUN" "$app_pid" "Zorvik Test Main" 2>/dev/null | grep -q "Press Me" && break; sleep 0.05; done
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
# The main window, and the second window with its file chooser (a larger tree).
for title in "Zorvik Test Main" "Zorvik Test Files"; do
  echo "$title: ours $("$RUN" "$app_pid" "$title" | tail -1); peer $(/usr/bin/python3 "$WALK" "$app_pid" "$title")"
  rm -f "$work"/round-*.json
  peer="/usr/bin/python3 $WALK $app_pid '$title'"
  hyperfine_rounds "$work" -N --style none --warmup 3 --runs "$RUNS" "$peer" "$RUN $app_pid '$title'"
  python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$peer" "$(dirname "$RUN")/"
done
