#!/usr/bin/env bash
# One operation forwarded by the rtc plug-in in the node host's own child
# (`zorvik-agent __invoke-node`: the registry lookup, the plug-in hashed
# against its install record, loaded, its folder, socket and peer checks,
# one request line out and one reply in) to a socket peer that answers at
# once, beside socat sending the same request line to the same peer and
# reading its reply. hyperfine, ROUNDS rounds (default 10) of RUNS runs
# (default 30) taking turns; medians over all runs and the ratio to socat.
# The plug-ins refuse the administrator: started as root, the script runs
# itself again as the unprivileged test user (zorvik-test).
# Usage: bench/socket_forward.sh [build dir]   (default build; needs the
# targets zorvik-agent, lumbra_rtc and zorvik-socket-peer, and socat)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
source "$(dirname "$0")/bench_common.sh"
rerun_as_test_user
agent=$BUILD/bin/zorvik-agent
peer=$BUILD/bin/zorvik-socket-peer
work=$(mktemp -d)
peer_pid=
trap '[[ -n $peer_pid ]] && kill $peer_pid 2>/dev/null; rm -rf "$work"' EXIT
export ZORVIK_ROOT=$work/root
unset ZORVIK_DATA_DIR
mkdir -m 0700 -p "$ZORVIK_ROOT/nodes/lumbra-rtc" "$ZORVIK_ROOT/dll" "$ZORVIK_ROOT/data"
chmod 0700 "$ZORVIK_ROOT" "$ZORVIK_ROOT/nodes"
cp "$BUILD/lib/liblumbra_rtc.so" "$ZORVIK_ROOT/dll/liblumbra_rtc.so"

sock=$ZORVIK_ROOT/nodes/lumbra-rtc/r.sock
printf '%s' '[{"answer":{"code":0,"message":"{\"stopped\":true}"}}]' >"$work/script.json"
"$peer" --socket "$sock" --script "$work/script.json" --record /dev/null 2>"$work/peer.log" &
peer_pid=$!
for _ in $(seq 100); do grep -q ready "$work/peer.log" && break; sleep 0.05; done

cmd=$work/command.json
printf '%s\n' '{"protocol_version":1,"request_id":"6f1c2a9e-3b7d-4e58-9a0c-1d2e3f4a5b6c","domain":"lumbra-rtc","op":"stop_stream","params":{"session_id":"s-1"},"context":{"source":"control"}}' >"$cmd"
# The line the plug-in writes for this command, for socat to send.
line=$work/line.json
printf '%s\n' '{"op":"stop_stream","params":{"_zorvik":{"request_id":"6f1c2a9e-3b7d-4e58-9a0c-1d2e3f4a5b6c"},"session_id":"s-1"}}' >"$line"

install_node_and_check lumbra-rtc 1.1.0 "$ZORVIK_ROOT/dll/liblumbra_rtc.so" "forwarded invocation"
reply=$(socat -t 5 - "UNIX-CONNECT:$sock" <"$line")
[[ $reply == '{"code":0,"message":"{\"stopped\":true}"}' ]] || { echo "socat got: $reply" >&2; exit 1; }

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work" --style none --warmup 3 --runs "$RUNS" \
  "socat -t 5 - UNIX-CONNECT:$sock < $line" "$agent __invoke-node < $cmd"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "socat -t 5 - UNIX-CONNECT:$sock < $line" "$BUILD/bin/"
