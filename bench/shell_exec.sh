#!/usr/bin/env bash
# A signed `exec` of `true` through the node host's invoke child
# (`zorvik-agent __invoke-node`: the registry lookup, the shell plug-in
# hashed against its install record and loaded, the policies read, the
# authorization verified, the journal record written and synced, `sh -c true`
# run in its own process group under its watchdog and collected, the record
# completed) beside `sh -c true` spawned directly. Each run gets a fresh
# request id and a statement signed just before it (hyperfine's --prepare,
# not timed) with the build's test key. ROUNDS rounds (default 10) of RUNS
# runs (default 30) taking turns; medians over all runs and the ratio.
# The plug-in refuses the administrator: started as root, the script runs
# itself again as the unprivileged test user (zorvik-test).
# Usage: bench/shell_exec.sh [build dir]   (default build, configured with
# tests so that it holds execution-key/private.pem; needs the targets
# zorvik-agent and lumbra_shell)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
source "$(dirname "$0")/bench_common.sh"
rerun_signing_as_test_user
agent=$BUILD/bin/zorvik-agent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVIK_ROOT=$work/root
unset ZORVIK_DATA_DIR
mkdir -m 0700 -p "$ZORVIK_ROOT/config" "$ZORVIK_ROOT/dll" "$ZORVIK_ROOT/data"
chmod 0700 "$ZORVIK_ROOT"
(
  umask 077
  write_read_policy "$ZORVIK_ROOT"
  printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$ZORVIK_ROOT/config/lumbra-execution-policy.json"
)
cp "$BUILD/lib/liblumbra_shell.so" "$ZORVIK_ROOT/dll/liblumbra_shell.so"

# Writes $work/command.json: a fresh request id and a statement signed now.
cat >"$work/sign.sh" <<'SIGN'
set -euo pipefail
source "$BENCH/bench_common.sh"
id=$(cat /proc/sys/kernel/random/uuid)
now=$(date +%s)
statement="{\"arguments\":{\"command\":\"true\"},\"binding_id\":\"bind-1\",\"client_session\":\"$(printf 'c%.0s' {1..64})\",\"domain\":\"lumbra-shell\",\"expires_at\":$((now + 60)),\"issued_at\":$now,\"op\":\"exec\",\"request_id\":\"$id\",\"schema\":1}"
sign_statement "$statement"
printf '{"protocol_version":1,"request_id":"%s","domain":"lumbra-shell","op":"exec","params":{"command":"true","_lumbra":{"payload":"%s","signature":"%s"}},"context":{"source":"control"}}\n' \
  "$id" "$payload" "$signature" >"$WORK/command.json"
SIGN
export WORK=$work SIGNING_KEY BENCH=$(cd "$(dirname "$0")" && pwd)
prepare="bash $work/sign.sh"
cmd=$work/command.json

install_node_and_check lumbra-shell 1.2.0 "$ZORVIK_ROOT/dll/liblumbra_shell.so" "signed exec"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work" --style none --warmup 3 --runs "$RUNS" --prepare "$prepare" \
  "sh -c true" "$agent __invoke-node < $cmd"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "sh -c true" "$BUILD/bin/"
