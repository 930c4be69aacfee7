#!/usr/bin/env bash
# Builds the desktop app and its helper when needed, copies the app bundle
# into a demonstration home (./run-desktop/home/Applications/Zorvik
# Lumbra.app, so that the helper's app-location checks hold and your own home
# is untouched), hands the graphical session to the stand-in GUI domain
# (launchctl setenv) and starts ZorvikLumbraApp with its real shell against
# the bundle's real helper. Its tray item appears in the desktop's panel
# (where the panel shows status-notifier items); run this script a second
# time to show the window.
# Without a display, or as root (the helper refuses root), it starts Xvfb and
# a session bus itself, runs the app as the unprivileged demonstration user,
# starts it a second time once its tray item is on the bus (which shows the
# window) and saves a PNG of the screen every few seconds into the build
# folder's screenshots/. Ctrl-C ends everything it started.
# Environment: ZORVIK_BIN_DIR (run the programs of an existing build instead
# of building build/; the bundle is beside it), ZORVIK_DEMO_USER (run as root,
# the user the app runs as; zorvik-demo, made here as a system user when
# missing), ZORVIK_SCREENSHOT_EVERY (seconds between screenshots; 5),
# ZORVIK_LUMBRA_HELPER_MODE=mock with ZORVIK_LUMBRA_MOCK and
# ZORVIK_LUMBRA_MOCK_SCREEN (the app against its mock helper instead).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [[ -z ${ZORVIK_BIN_DIR:-} ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_BUILD_TESTS=OFF >/dev/null
  cmake --build build --target ZorvikLumbraApp zorvik-lumbra-helper
  bin=$PWD/build/bin
else
  bin=$(cd "$ZORVIK_BIN_DIR" && pwd)
fi
build=$(dirname "$bin")
bundle="$build/Zorvik Lumbra.app"
for f in "$bundle/Contents/MacOS/ZorvikLumbraApp" "$bundle/Contents/Helpers/zorvik-lumbra-helper" \
  "$bundle/Contents/libexec/zorvik/launchctl"; do
  [[ -x $f ]] || { echo "missing $f: build ZorvikLumbraApp and zorvik-lumbra-helper first" >&2; exit 1; }
done

demo=$PWD/run-desktop
home=$demo/home
headless=0
if ((EUID == 0)) || [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then headless=1; fi

# Who runs the app: the caller, or as root an unprivileged user of its own.
source scripts/demo-env.sh
demo_choose_user "the app"
app_user=$demo_user
as_user=("${demo_as_user[@]}")

mkdir -p "$home/Applications" "$demo/standins"
app="$home/Applications/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp"
# A running app keeps its bundle; a new copy only when none runs.
if ! pgrep -f -x "$app" >/dev/null 2>&1; then
  rm -rf "$home/Applications/Zorvik Lumbra.app"
  cp -a "$bundle" "$home/Applications/Zorvik Lumbra.app"
fi
if ((EUID == 0)); then chown -R "$app_user:" "$demo"; fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

env_vars=(HOME="$home" ZORVIK_STANDIN_STATE_DIR="$demo/standins" PATH=/usr/bin:/bin)
# The mock helper and its scenario, when asked for (the app's start line
# says which helper it drives).
for v in ZORVIK_LUMBRA_HELPER_MODE ZORVIK_LUMBRA_MOCK ZORVIK_LUMBRA_MOCK_SCREEN; do
  [[ -n ${!v:-} ]] && env_vars+=("$v=${!v}")
done
# A sanitizer build's programs read their options from these; the app of
# such a build needs the suppressions of WebKit's and GTK's own reports
# (other builds ignore them).
[[ -n ${ASAN_OPTIONS:-} ]] && env_vars+=("ASAN_OPTIONS=$ASAN_OPTIONS")
env_vars+=("UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}:suppressions=$PWD/scripts/ubsan-suppressions.txt"
  "LSAN_OPTIONS=${LSAN_OPTIONS:-}${LSAN_OPTIONS:+:}suppressions=$PWD/scripts/lsan-suppressions.txt")
if ((headless)); then
  shots=$build/screenshots
  mkdir -p "$shots" "$demo/runtime" "$demo/tmp"
  chmod 700 "$demo/runtime" "$demo/tmp"
  if ((EUID == 0)); then chown "$app_user:" "$demo/runtime" "$demo/tmp"; fi
  rm -f "$demo/display" "$demo/bus"
  # -displayfd prints the display's number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" &
  pids+=($!)
  for ((i = 0; i < 300; i++)); do [[ -s $demo/display ]] && break; sleep 0.1; done
  [[ -s $demo/display ]] || { echo "Xvfb did not start:" >&2; cat "$demo/xvfb.log" >&2; exit 1; }
  display=:$(head -1 "$demo/display")
  # The bus runs as the app's user, who alone uses it.
  "${as_user[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$demo/runtime/bus" \
    --print-address=1 >"$demo/bus" 2>"$demo/bus.log" &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do [[ -s $demo/bus ]] && break; sleep 0.05; done
  [[ -s $demo/bus ]] || { echo "dbus-daemon did not start:" >&2; cat "$demo/bus.log" >&2; exit 1; }
  env_vars+=(DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$(head -1 "$demo/bus")" XDG_RUNTIME_DIR="$demo/runtime"
    TMPDIR="$demo/tmp")
  echo "== display $display, screenshots every ${ZORVIK_SCREENSHOT_EVERY:-5} s into $shots" >&2
else
  for v in DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR WAYLAND_DISPLAY; do
    [[ -n ${!v:-} ]] && env_vars+=("$v=${!v}")
  done
fi
run_as_app() { "${as_user[@]}" env -i "${env_vars[@]}" "$@"; }

# The session for the jobs of the stand-in GUI domain (the app at login).
launchctl="$home/Applications/Zorvik Lumbra.app/Contents/libexec/zorvik/launchctl"
for kv in "${env_vars[@]}"; do
  case ${kv%%=*} in
    DISPLAY | XAUTHORITY | DBUS_SESSION_BUS_ADDRESS | XDG_RUNTIME_DIR | WAYLAND_DISPLAY)
      run_as_app "$launchctl" setenv "${kv%%=*}" "${kv#*=}" ;;
  esac
done

if pgrep -f -x "$app" >/dev/null 2>&1 && ((!headless)); then
  echo "== the app runs: showing its window" >&2
  run_as_app "$app"
  trap - EXIT
  exit 0
fi

echo "== starting $app as $app_user (Ctrl-C ends it)" >&2
run_as_app "$app" &
app_pid=$!
pids+=("$app_pid")

if ((headless)); then
  # Once the tray item is on the bus, a second start shows the window.
  for ((i = 0; i < 300; i++)); do
    if run_as_app dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames 2>/dev/null |
      grep -q 'org.kde.StatusNotifierItem-'; then
      echo "== the tray item is on the bus; a second start shows the window" >&2
      run_as_app "$app"
      break
    fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  (
    n=0
    while kill -0 "$app_pid" 2>/dev/null; do
      sleep "${ZORVIK_SCREENSHOT_EVERY:-5}"
      shot=$(printf '%s/desktop-%04d.png' "$shots" "$n")
      if gst-launch-1.0 -q ximagesrc display-name="$display" use-damage=false show-pointer=false num-buffers=1 \
        ! videoconvert ! pngenc ! filesink location="$shot" 2>/dev/null; then
        echo "== saved $shot" >&2
        ((++n))
      fi
    done
  ) &
  pids+=($!)
fi
set +e
wait "$app_pid"
status=$?
echo "== the app ended with status $status" >&2
exit "$status"
