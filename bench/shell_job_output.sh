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
if [[ $(id -u) -eq 0 ]]; then
  chmod o+x "$BUILD" "$BUILD/.." "$BUILD/bin" 2>/dev/null || true
  setpriv --reuid zorvik-test --regid zorvik-test --init-groups \
    env HOME=/home/zorvik-test ROUNDS="$ROUNDS" RUNS="$RUNS" BYTES="$BYTES" bash "$0" "$BUILD"
  exit
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -m 0700 -p "$root/config" "$work/bin"
install -m 0755 "$BUILD/bin/lumbra-shell-worker" "$work/bin/lumbra-shell-worker"
(
  umask 077
  printf '%s' '{"approvedRoots":[],"bindingId":"bind-1","readApproved":true,"schema":1,"shellEnabled":false}' \
    >"$root/config/lumbra-read-policy.json"
  printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$root/config/lumbra-execution-policy.json"
  printf '{"binding_id":"bind-1","schema":1,"worker_path":"%s"}' "$work/bin/lumbra-shell-worker" \
    >"$root/config/lumbra-shell-runtime.json"
)

# Reserves a fresh job in $work/id: its manifest and first status record.
cat >"$work/reserve.sh" <<'RESERVE'
set -euo pipefail
umask 077
jobs=$ROOT/nodes/lumbra-shell/jobs
mkdir -p "$ROOT/nodes/lumbra-shell/executions" "$jobs"
chmod 0700 "$ROOT/nodes" "$ROOT/nodes/lumbra-shell" "$ROOT/nodes/lumbra-shell/executions" "$jobs"
rm -f "$jobs"/*.json "$jobs"/*.status
id=$(cat /proc/sys/kernel/random/uuid)
key=$(head -c 32 /dev/urandom | openssl base64 -A | tr '+/' '-_' | tr -d '=')
printf '{"binding_id":"bind-1","client_session":"%s","command":"head -c %s /dev/zero","cursor_key":"%s","cwd":"/","download":null,"expires_at":%s,"job_id":"%s","schema":1}' \
  "$(printf 'c%.0s' {1..64})" "$BYTES" "$key" "$(($(date +%s) + 600))" "$id" >"$jobs/$id.json"
printf '{"cancel_requested":false,"exit_code":-1,"job_id":"%s","output_complete":false,"state":"starting","stderr":"","stderr_bytes":0,"stdout":"","stdout_bytes":0}' \
  "$id" >"$jobs/$id.status"
printf '%s' "$id" >"$WORK/id"
RESERVE
export ROOT=$root WORK=$work BYTES
prepare="bash $work/reserve.sh"
worker="$work/bin/lumbra-shell-worker $root \$(cat $work/id)"
peer="head -c $BYTES /dev/zero | cat > /dev/null"

# One run checked: the job completed with every byte counted.
$prepare
eval "$worker"
record=$(cat "$root/nodes/lumbra-shell/jobs/$(cat "$work/id").status")
case $record in
  *'"state":"completed"'*'"stdout_bytes":'"$BYTES"'}') ;;
  *) echo "the job did not complete as expected: ${record:0:200}" >&2; exit 1 ;;
esac

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine --style none --warmup 1 --runs "$RUNS" --prepare "$prepare" --export-json "$work/round-$r.json" \
    "$peer" "$worker" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "$peer" "$work/bin/"
