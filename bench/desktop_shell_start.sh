#!/usr/bin/env bash
# The desktop app's start with its real shell to its hidden window and tray
# item (its tray item's name on the bus, which the set-up takes once the
# window and its view are built and the loop runs), beside bare_webview, a
# GTK 3 program that opens the same WebKitGTK view in a hidden window and
# then takes a bus name. Each run starts the program, waits for its name with
# `gdbus wait` and kills it. On an Xvfb display and a session bus of its own;
# ROUNDS rounds (default 10) of hyperfine with RUNS runs (default 10) of
# each, taking turns; medians over all runs, and the ratio to the peer.
# Usage: bench/desktop_shell_start.sh [build dir]   (default build; built
# with -DZORVIK_BUILD_BENCH=ON)
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-10}
APP="$BUILD/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp"
PEER=$BUILD/bench/bare_webview
work=$(mktemp -d)
mkdir -p "$work/home" "$work/runtime" "$work/standins"
chmod 700 "$work/runtime"
Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/runtime/bus" --print-address=1 \
  >"$work/bus" 2>"$work/bus.log" &
bus=$!
trap 'kill "$xvfb" "$bus" 2>/dev/null; wait "$xvfb" "$bus" 2>/dev/null || true; rm -rf "$work"' EXIT
for ((i = 0; i < 200; i++)); do [[ -s $work/display && -s $work/bus ]] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$work/display") DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime ZORVIK_STANDIN_STATE_DIR=$work/standins NO_AT_BRIDGE=1
# One run: start, wait for the name (@PID@ the program's process id), kill.
cat >"$work/run" <<'RUN'
#!/usr/bin/env bash
"$1" 2>/dev/null &
pid=$!
gdbus wait --session --timeout 30 "${2//@PID@/$pid}"
kill "$pid"
wait "$pid" 2>/dev/null || true
RUN
chmod +x "$work/run"
# hyperfine -N splits its commands at spaces, and the bundle's name has one.
ln -s "$(realpath "$APP")" "$work/ZorvikLumbraApp"
ln -s "$(realpath "$PEER")" "$work/bare_webview"
app_cmd="$work/run $work/ZorvikLumbraApp org.kde.StatusNotifierItem-@PID@-1"
peer_cmd="$work/run $work/bare_webview org.zorvik.bench.BareWebView.p@PID@"
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$work/round-$r.json" \
    "$peer_cmd" "$app_cmd" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$peer_cmd" "$work/"
