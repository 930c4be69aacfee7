#!/usr/bin/env bash
# 1 GB of assistant-tool output through the agents task worker beside the
# same stream piped into `cat > /dev/null`. Each worker run is a fresh task
# reserved as the plug-in reserves it (manifest and first status written by
# hyperfine's --prepare, not timed); the worker checks it, runs a `pi` tool
# script that is `head -c 1000000000 /dev/zero` in its own group, keeps the
# newest 48 KiB of the merged output, rewrites the status whenever the byte
# count changed (at most every 100 ms turn) and ends once the tool has.
# ROUNDS rounds (default 5) of RUNS runs (default 5) taking turns; medians
# over all runs and the ratio.
# The worker refuses the administrator: started as root, the script runs
# itself again as the unprivileged test user (zorvik-test).
# Usage: bench/agents_worker_output.sh [build dir]   (default build; needs the
# target lumbra-agents-worker)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-5}
BYTES=${BYTES:-1000000000}
if [[ $(id -u) -eq 0 ]]; then
  chmod o+x "$BUILD" "$BUILD/.." "$BUILD/bin" 2>/dev/null || true
  setpriv --reuid zorvik-test --regid zorvik-test --init-groups \
    env HOME=/home/zorvik-test USER=zorvik-test ROUNDS="$ROUNDS" RUNS="$RUNS" BYTES="$BYTES" bash "$0" "$BUILD"
  exit
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -m 0700 -p "$root/config" "$work/bin" "$work/tools"
install -m 0755 "$BUILD/bin/lumbra-agents-worker" "$work/bin/lumbra-agents-worker"
printf '#!/bin/sh\nexec head -c %s /dev/zero\n' "$BYTES" >"$work/tools/pi"
chmod 0755 "$work/tools/pi"
(
  umask 077
  printf '%s' '{"approvedRoots":[],"bindingId":"bind-1","readApproved":true,"schema":1,"shellEnabled":false}' \
    >"$root/config/lumbra-read-policy.json"
  printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$root/config/lumbra-agents-policy.json"
)

# Reserves a fresh task in $work/id: its manifest and first status.
cat >"$work/reserve.sh" <<'RESERVE'
set -euo pipefail
umask 077
tasks=$ROOT/nodes/lumbra-agents/tasks
mkdir -p "$ROOT/nodes/lumbra-agents/executions" "$tasks"
chmod 0700 "$ROOT/nodes" "$ROOT/nodes/lumbra-agents" "$ROOT/nodes/lumbra-agents/executions" "$tasks"
rm -f "$tasks"/*.json "$tasks"/*.status
id=$(cat /proc/sys/kernel/random/uuid)
key=$(head -c 32 /dev/urandom | openssl base64 -A | tr '+/' '-_' | tr -d '=')
printf '{"agent":"pi","binding_id":"bind-1","client_session":"%s","cursor_key":"%s","cwd":"/","edits":false,"expires_at":%s,"limit_secs":900,"program":"%s","prompt":"print","schema":1,"task_id":"%s"}' \
  "$(printf 'c%.0s' {1..64})" "$key" "$(($(date +%s) + 600))" "$WORK/tools/pi" "$id" >"$tasks/$id.json"
printf '{"agent":"pi","cancel_requested":false,"exit_code":-1,"output":"","output_bytes":0,"output_complete":false,"state":"starting","task_id":"%s"}' \
  "$id" >"$tasks/$id.status"
printf '%s' "$id" >"$WORK/id"
RESERVE
export ROOT=$root WORK=$work BYTES
prepare="bash $work/reserve.sh"
worker="$work/bin/lumbra-agents-worker $root \$(cat $work/id)"
peer="head -c $BYTES /dev/zero | cat > /dev/null"

# One run checked: the task completed with every byte counted.
$prepare
eval "$worker"
record=$(cat "$root/nodes/lumbra-agents/tasks/$(cat "$work/id").status")
case $record in
  *'"output_bytes":'"$BYTES"',"output_complete":true,"state":"completed"'*) ;;
  *) echo "the task did not complete as expected: ${record:0:200}" >&2; exit 1 ;;
esac

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine --style none --warmup 1 --runs "$RUNS" --prepare "$prepare" --export-json "$work/round-$r.json" \
    "$peer" "$worker" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$peer" "$work/bin/"
