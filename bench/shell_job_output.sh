#!/usr/bin/env bash
# 1 GB of job output through the shell job worker beside the same stream
# piped into `cat > /dev/null`. Each worker run is a fresh job reserved as the
# plug-in reserves it (manifest and first status record written by
# hyperfine's --prepare, not timed); the worker checks it, runs
# `head -c 1000000000 /dev/zero` through /bin/sh in its own group, keeps the
# newest 48 KiB of each stream, rewrites the status record every turn and
# ends once the command has. ROUNDS rounds (default 5) of RUNS runs (default
# 5) taking turns; medians over all runs and the ratio.
# The worker refuses the administrator: started as root, the script runs
# itself again as the unprivileged test user (zorvik-test).
# Usage: bench/shell_job_output.sh [build dir]   (default build; needs the
# target lumbra-shell-worker)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-5}
BYTES=${BYTES:-1000000000}
source "$(dirname "$0")/bench_common.sh"
rerun_as_test_user --open "$BUILD/bin" BYTES="$BYTES"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -m 0700 -p "$root/config" "$work/bin"
install -m 0755 "$BUILD/bin/lumbra-shell-worker" "$work/bin/lumbra-shell-worker"
(
  umask 077
  write_read_policy "$root"
  printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$root/config/lumbra-execution-policy.json"
  printf '{"binding_id":"bind-1","schema":1,"worker_path":"%s"}' "$work/bin/lumbra-shell-worker" \
    >"$root/config/lumbra-shell-runtime.json"
)

# Reserves a fresh job in $work/id: its manifest and first status record.
cat >"$work/reserve.sh" <<'RESERVE'
set -euo pipefail
source "$BENCH/bench_common.sh"
umask 077
fresh_reservation lumbra-shell jobs
printf '{"binding_id":"bind-1","client_session":"%s","command":"head -c %s /dev/zero","cursor_key":"%s","cwd":"/","download":null,"expires_at":%s,"job_id":"%s","schema":1}' \
  "$(printf 'c%.0s' {1..64})" "$BYTES" "$key" "$(($(date +%s) + 600))" "$id" >"$records/$id.json"
printf '{"cancel_requested":false,"exit_code":-1,"job_id":"%s","output_complete":false,"state":"starting","stderr":"","stderr_bytes":0,"stdout":"","stdout_bytes":0}' \
  "$id" >"$records/$id.status"
printf '%s' "$id" >"$WORK/id"
RESERVE

# One run checked: the job completed with every byte counted.
worker_output_rounds lumbra-shell-worker "$root/nodes/lumbra-shell/jobs" '*"state":"completed"*"stdout_bytes":'"$BYTES"'}' job
