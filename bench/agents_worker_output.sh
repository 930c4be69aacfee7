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
source "$(dirname "$0")/bench_common.sh"
rerun_as_test_user --open "$BUILD/bin" USER=zorvik-test BYTES="$BYTES"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -m 0700 -p "$root/config" "$work/bin" "$work/tools"
install -m 0755 "$BUILD/bin/lumbra-agents-worker" "$work/bin/lumbra-agents-worker"
printf '#!/bin/sh\nexec head -c %s /dev/zero\n' "$BYTES" >"$work/tools/pi"
chmod 0755 "$work/tools/pi"
(
  umask 077
  write_read_policy "$root"
  printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$root/config/lumbra-agents-policy.json"
)

# Reserves a fresh task in $work/id: its manifest and first status.
cat >"$work/reserve.sh" <<'RESERVE'
set -euo pipefail
source "$BENCH/bench_common.sh"
umask 077
fresh_reservation lumbra-agents tasks
printf '{"agent":"pi","binding_id":"bind-1","client_session":"%s","cursor_key":"%s","cwd":"/","edits":false,"expires_at":%s,"limit_secs":900,"program":"%s","prompt":"print","schema":1,"task_id":"%s"}' \
  "$(printf 'c%.0s' {1..64})" "$key" "$(($(date +%s) + 600))" "$WORK/tools/pi" "$id" >"$records/$id.json"
printf '{"agent":"pi","cancel_requested":false,"exit_code":-1,"output":"","output_bytes":0,"output_complete":false,"state":"starting","task_id":"%s"}' \
  "$id" >"$records/$id.status"
printf '%s' "$id" >"$WORK/id"
RESERVE

# One run checked: the task completed with every byte counted.
worker_output_rounds lumbra-agents-worker "$root/nodes/lumbra-agents/tasks" '*"output_bytes":'"$BYTES"',"output_complete":true,"state":"completed"*' task
