#!/usr/bin/env bash
# 1,920 x 1,080 frames of an owner's share pulled from the screen host over
# r.sock. The host runs on a 1,920 x 1,080 Xvfb with the main display shared
# and an RTC session started by a signed start_session; the agent's own
# client is the tests' probe, signed with the test team's key and run from
# slots/a as the agent would be.
#   1. `probe frames FRAMES` (one permit read, then per frame the permit read
#      again before and after, the folder, socket and peer checks, the
#      header check) against the host, beside the same client against
#      zorvik-socket-peer serving a frame of the same size from a copy of the
#      host's three files (goal: at most 1.1x its time per frame).
#   2. `probe pull 1 <frame line>` (one raw exchange, no permit checks)
#      against the host, beside socat streaming the same 8,294,412 bytes
#      from a file over a Unix socket to `socat -u ... /dev/null` (goal: at
#      least 0.8x its throughput, that is at most 1.25x its time).
# While the peer's and socat's turns run, a keeper pulls one frame a second
# from the host, so that its session does not end for want of frame
# requests. hyperfine, ROUNDS rounds (default 5) of RUNS runs (default 10)
# taking turns; medians over all runs and the ratio to the yardstick.
# Started as root (the team key is root's only), the script signs a copy of
# the probe and runs itself again as the unprivileged test user.
# Usage: bench/screen_share_frames.sh [build dir]   (default build; a build
# with the tests: zorvik-lumbra-screen, zorvik-screen-agent-probe,
# zorvik-socket-peer, zorvik-codesign-sign and the build's test keys)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-10}
FRAMES=${FRAMES:-30}
source "$(dirname "$0")/bench_common.sh"
BENCH=$(cd "$(dirname "$0")" && pwd)

if [[ $(id -u) -eq 0 ]]; then
  kit=$(mktemp -d)
  trap 'rm -rf "$kit"' EXIT
  cp "$BUILD/bin/zorvik-screen-agent-probe" "$kit/probe"
  "$BUILD/bin/zorvik-codesign-sign" --key "$BUILD/codesign-keys/team-private.pem" "$kit/probe"
  cp "$BUILD/execution-key/private.pem" "$kit/key.pem"
  chown -R zorvik-test "$kit"
  chmod 0755 "$kit"
  (rerun_as_test_user --open "$BENCH" SIGNING_KEY="$kit/key.pem" SIGNED_PROBE="$kit/probe" FRAMES="$FRAMES")
  exit
fi
: "${SIGNED_PROBE:?start as root: the probe is signed with the test team key}"

work=$(mktemp -d)
WORK=$work
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
display=:$((200 + RANDOM % 300))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
export HOME=$work/home DISPLAY=$display ZORVIK_STANDIN_STATE_DIR=$work/standins
root="$HOME/Library/Application Support/ZorvikLumbra"
mkdir -p "$root/config" "$root/nodes" "$root/slots/a" "$ZORVIK_STANDIN_STATE_DIR"
chmod 0700 "$HOME" "$HOME/Library" "$HOME/Library/Application Support" "$root" "$root/config" "$root/nodes" \
  "$root/slots" "$root/slots/a"
write_read_policy "$root"
chmod 0600 "$root/config/lumbra-read-policy.json"
agent=$root/slots/a/zorvik-agent
cp "$SIGNED_PROBE" "$agent"
ln -s a "$root/slots/current"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# The host, its input a pipe held open on descriptor 3.
mkfifo "$work/in"
"$BUILD/bin/zorvik-lumbra-screen" <"$work/in" >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
exec 3>"$work/in"
echo '{"command":"share","source":"main","control":false}' >&3
sock=$root/nodes/lumbra-rtc/r.sock
for _ in $(seq 200); do [[ -S $sock ]] && break; sleep 0.05; done
[[ -S $sock ]] || { echo "the host did not share: $(cat "$work/host.out")" >&2; exit 1; }

json() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$@"; }
generation=$(json "$root/config/lumbra-rtc-local.json" generation)
source_id=$(json "$root/config/lumbra-rtc-local.json" source_id)
session=$(cat /proc/sys/kernel/random/uuid)
request=$(cat /proc/sys/kernel/random/uuid)
now=$(date +%s)
arguments=$(printf '{"broker_url":"wss://rtc.example.test","control":false,"controller_identity":"user-bench","device_id":"%s","expires_at":%d,"generation":"%s","room_id":"%s","session_id":"%s","source_id":"%s"}' \
  "$(cat /proc/sys/kernel/random/uuid)" $((now + 900)) "$generation" "$(cat /proc/sys/kernel/random/uuid)" "$session" "$source_id")
sign_statement "$(printf '{"arguments":%s,"binding_id":"bind-1","domain":"lumbra-rtc@1.0.0","expires_at":%d,"issued_at":%d,"op":"start_session","request_id":"%s","schema":1}' \
  "$arguments" $((now + 60)) "$now" "$request")"
line=$(python3 -c 'import json,sys; a=json.loads(sys.argv[1]); a["_lumbra"]={"payload":sys.argv[2],"signature":sys.argv[3]}; a["_zorvik"]={"request_id":sys.argv[4]}; print(json.dumps({"op":"start_session","params":a},separators=(",",":")))' \
  "$arguments" "$payload" "$signature" "$request")
reply=$(ZORVIK_ROOT=$root "$agent" raw "$line" | cut -d' ' -f2 | xxd -r -p)
[[ $reply == '{"code":0,'* ]] || { echo "start_session: $reply" >&2; exit 1; }
frame_line=$(printf '{"generation":"%s","kind":"frame","session_id":"%s"}' "$generation" "$session")
# The capture's first frame may still be on its way.
for _ in $(seq 100); do
  check=$(ZORVIK_ROOT=$root "$agent" frames 2)
  [[ $check == "frames 2 1920x1080" ]] && break
  sleep 0.05
done
[[ $check == "frames 2 1920x1080" ]] || { echo "the host's frames: $check" >&2; exit 1; }
(while sleep 1; do ZORVIK_ROOT=$root "$agent" frame >/dev/null; done) &
pids+=($!)

# The peer: the same client and files, a frame of the same size.
peer=$work/peer
mkdir -p "$peer/config" "$peer/nodes/lumbra-rtc"
chmod 0700 "$peer" "$peer/config" "$peer/nodes" "$peer/nodes/lumbra-rtc"
cp -p "$root/config/lumbra-read-policy.json" "$root/config/lumbra-rtc-local.json" \
  "$root/config/lumbra-rtc-session.json" "$peer/config/"
printf '%s' '[{"kind":"frame","frame":{"width":1920,"height":1080,"colours":[[0,0,0,255]]}}]' >"$work/script.json"
"$BUILD/bin/zorvik-socket-peer" --socket "$peer/nodes/lumbra-rtc/r.sock" --script "$work/script.json" \
  --record /dev/null 2>"$work/peer.log" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/peer.log" && break; sleep 0.05; done
check=$(ZORVIK_ROOT=$peer "$agent" frames 2)
[[ $check == "frames 2 1920x1080" ]] || { echo "the peer's frames: $check" >&2; exit 1; }

# socat's side: the reply's bytes from a file, a fresh open per connection.
python3 -c 'import sys; open(sys.argv[1],"wb").write((1920).to_bytes(4,"big")+(1080).to_bytes(4,"big")+(1920*1080*4).to_bytes(4,"big")+bytes(1920*1080*4))' "$work/frame.bin"
socat -U "UNIX-LISTEN:$work/frame.sock,fork,mode=600" "OPEN:$work/frame.bin" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -S $work/frame.sock ]] && break; sleep 0.05; done

q() { printf '%q' "$1"; }
host_frames="ZORVIK_ROOT=$(q "$root") $(q "$agent") frames $FRAMES"
peer_frames="ZORVIK_ROOT=$(q "$peer") $(q "$agent") frames $FRAMES"
host_pull="ZORVIK_ROOT=$(q "$root") $(q "$agent") pull 1 $(q "$frame_line")"
socat_pull="socat -u UNIX-CONNECT:$work/frame.sock OPEN:/dev/null"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  frames per run: $FRAMES"
mkdir "$work/frames" "$work/pull"
hyperfine_rounds "$work/frames" --style none --warmup 2 --runs "$RUNS" \
  -n "the probe's frames from zorvik-socket-peer" "$peer_frames" -n "the probe's frames from the host" "$host_frames"
python3 "$BENCH/hyperfine_medians.py" "$work/frames" "the probe's frames from zorvik-socket-peer"
hyperfine_rounds "$work/pull" --style none --warmup 2 --runs "$RUNS" \
  -n "socat, one frame's bytes" "$socat_pull" -n "the probe's raw frame request to the host" "$host_pull"
python3 "$BENCH/hyperfine_medians.py" "$work/pull" "socat, one frame's bytes"
# Still the same session: the host served every turn.
check=$(ZORVIK_ROOT=$root "$agent" frames 1)
[[ $check == "frames 1 1920x1080" ]] || { echo "the host's session ended during the runs: $check" >&2; exit 1; }
