#!/usr/bin/env bash
# The helper's `onboard --json` from a fresh home to "complete", as the
# desktop app starts it from the app bundle (a copy of the build's bundle with
# its signed receipt), against a loopback cloud that answers at once and a
# TLS mosquitto (lumbra_onboard_cloud), with the launchctl stand-in's GUI
# domain running the launcher and the agent it placed; beside a shell script
# doing the part no onboarding can skip: `curl` of the same cloud requests
# with the same one-second poll interval the device authorisation asks for,
# `zorvik-agent --validate` of the same profile in a scratch root, and
# `launchctl bootstrap` and `kickstart` of the same agent job, then `print`
# until the agent runs and stays the same process for the same 2 s window.
# Each run starts with the agent job booted out (and, for the helper, the
# install root and job files removed); hyperfine's --prepare is not timed.
# ROUNDS rounds (default 3) of RUNS runs (default 5); medians and the ratio.
# The helper refuses root: the cloud starts as root (port 443), the rest runs
# as the unprivileged test user.
# Usage: bench/lumbra_onboard.sh [build dir]   (default build-bench, configured
# with tests so that the helper trusts the test CA and with benchmarks; needs
# zorvik-lumbra-helper, zorvik-agent, zorvik-launcher, launchctl and
# lumbra_onboard_cloud)
set -euo pipefail
BUILD=$(cd "${1:-build-bench}" && pwd)
USER_NAME=${BENCH_USER:-zorvik-test}
ROUNDS=${ROUNDS:-3}
RUNS=${RUNS:-5}
as_user() { setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --clear-groups "$@"; }
# The test build's helper trusts this file beside the system's roots.
CA=$BUILD/lumbra-helper-test-ca.pem

work=$(mktemp -d /srv/zorvik-lumbra-onboard-XXXXXX)
chmod 755 "$work"
ctl=$work/cloud.ctl
mkfifo "$ctl"
"$BUILD/bench/lumbra_onboard_cloud" "$CA" <"$ctl" >"$work/cloud.out" 2>"$work/cloud.err" &
cloud=$!
exec 3>"$ctl"
uid=$(id -u "$USER_NAME")
label=com.zorvik.lumbra.agent
app="$work/Zorvik Lumbra.app"
launchctl="$app/Contents/libexec/zorvik/launchctl"
cleanup() {
  as_user env ZORVIK_STANDIN_STATE_DIR="$work/standins" "$launchctl" bootout "gui/$uid/$label" >/dev/null 2>&1 || true
  for f in "$work"/standins/launchd/*/*/supervisor.pid; do [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  exec 3>&-
  wait "$cloud" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
until grep -q ready "$work/cloud.out" 2>/dev/null; do
  kill -0 "$cloud" 2>/dev/null || { cat "$work/cloud.err" >&2; echo "the cloud did not start" >&2; exit 1; }
  sleep 0.1
done

cp -a "$BUILD/Zorvik Lumbra.app" "$work/"
mkdir -p "$work/home/Library/Application Support" "$work/standins" "$work/rounds" "$work/bin"
chown -R "$USER_NAME:" "$work/home" "$work/standins" "$work/rounds"
chmod -R 700 "$work/home" "$work/standins"
export HOME="$work/home" PATH=/usr/bin:/bin ZORVIK_STANDIN_STATE_DIR="$work/standins"
helper="$app/Contents/Helpers/zorvik-lumbra-helper"
root="$HOME/Library/Application Support/ZorvikLumbra"
target="gui/$uid/$label"
printf '%s' '{"deviceName":"Bench Mac","approvedRoots":[],"consent":{"readFiles":false,"shell":false,"privileged":false,"startAtLogin":false,"automaticUpdates":false}}' \
  >"$work/request.json"

cat >"$work/bin/onboard.sh" <<EOF
#!/bin/sh
exec "$helper" onboard --json <"$work/request.json" >/dev/null
EOF
cat >"$work/bin/stop.sh" <<EOF
#!/bin/sh
"$launchctl" bootout $target >/dev/null 2>&1 || true
EOF
cat >"$work/bin/fresh.sh" <<EOF
#!/bin/sh
"$work/bin/stop.sh"
rm -rf "$root" "$HOME/Library/LaunchAgents"
EOF
# The script's side, on the install the last onboard left: the job file it
# wrote is kept aside, since the helper's fresh start removes it.
cat >"$work/bin/peer.sh" <<EOF
#!/bin/sh
set -e
c="curl -sS --fail --cacert $CA -o /dev/null -X POST"
\$c -d 'client_id=zorvik-lumbra-helper&scope=device%3Aenroll' https://localhost/oauth/device_authorization
sleep 1
\$c -d 'grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc-1' https://localhost/oauth/token
\$c -H 'Authorization: Bearer at-1' -H 'Content-Type: application/json' -d '{}' https://localhost/api/enrollment
d=\$(mktemp -d /tmp/zorvik-peer.XXXXXX)
(cd "\$d" && ZORVIK_ROOT="\$d" "$root/slots/a/zorvik-agent" --validate --client "$root/config/profile.yaml" >/dev/null 2>&1)
rm -rf "\$d"
"$launchctl" bootstrap gui/$uid "$work/agent.plist"
"$launchctl" kickstart $target
pid=
start=
while :; do
  now=\$(date +%s%N)
  p=\$("$launchctl" print $target 2>/dev/null | sed -n 's/^[[:space:]]*pid = //p')
  if [ -n "\$p" ] && [ "\$p" = "\$pid" ]; then
    [ \$((now - start)) -ge 2000000000 ] && break
  else
    pid=\$p
    start=\$now
  fi
  sleep 0.2
done
EOF
chmod 755 "$work/bin"/*.sh

# One onboard first: it must complete, and its job file serves the script.
out=$(as_user "$work/bin/fresh.sh" && as_user "$helper" onboard --json <"$work/request.json")
case "$out" in *'"event":"complete"'*) ;; *) echo "onboard did not complete: $out" >&2; exit 1 ;; esac
cp "$HOME/Library/LaunchAgents/$label.plist" "$work/agent.plist"
chown "$USER_NAME:" "$work/agent.plist"
echo "cloud requests of one onboard:"
echo >&3
until grep -q '^end' "$work/cloud.out"; do sleep 0.1; done
sed -n '/^ready/,/^end/{/^ready/d;/^end/d;s/^/  /;p}' "$work/cloud.out"

# Where the time goes: one more onboard, each line with the seconds since its
# start, beside two kinds of work it does more than once: a SHA-256 of the
# agent file and one isolated validation.
as_user "$work/bin/fresh.sh"
cat >"$work/bin/stages.sh" <<EOF
#!/bin/bash
t0=\$EPOCHREALTIME
"$helper" onboard --json <"$work/request.json" | while IFS= read -r line; do
  printf '  %6.3f s  %.70s\n' "\$(bc <<<"\$EPOCHREALTIME - \$t0")" "\$line"
done
EOF
chmod 755 "$work/bin/stages.sh"
echo "one onboard, line by line:"
as_user "$work/bin/stages.sh"
agent="$root/slots/a/zorvik-agent"
t0=$EPOCHREALTIME
sha256sum "$agent" >/dev/null
t1=$EPOCHREALTIME
d=$(as_user mktemp -d)
(cd "$d" && as_user env ZORVIK_ROOT="$d" "$agent" --validate --client "$root/config/profile.yaml" >/dev/null 2>&1) || true
t2=$EPOCHREALTIME
rm -rf "$d"
echo "agent file $(stat -c %s "$agent") bytes: sha256sum $(bc <<<"$t1 - $t0") s, --validate $(bc <<<"$t2 - $t1") s"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  as_user hyperfine -N --style none --runs "$RUNS" --export-json "$work/rounds/round-$r.json" \
    --prepare "$work/bin/fresh.sh" -n "onboard --json" "$work/bin/onboard.sh" \
    --prepare "$work/bin/stop.sh" -n "requests, validation and start script" "$work/bin/peer.sh" \
    >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" "requests, validation and start script"
