#!/usr/bin/env bash
# A signed `send` through the node host's invoke child (`zorvik-agent
# __invoke-node`: the registry lookup, the share plug-in hashed against its
# install record and loaded, the read policy and runtime read, the
# authorization verified, the place checked, the journal record written and
# synced, the share swept, counted and reserved under the inventory lock,
# the worker started and its first status read, the record completed)
# beside the floor: `share_send_floor`, which writes the same manifest and
# status, starts the same stand-in worker with fork and exec and waits for
# its first status with inotify. The stand-in worker moves the share to
# "preparing" at once and then ends it "completed". Each run gets a fresh
# request id and share id and a statement signed just before it
# (hyperfine's --prepare, not timed) with the build's test key. ROUNDS
# rounds (default 10) of RUNS runs (default 30) taking turns; medians over
# all runs and the ratio.
# The plug-in refuses the administrator: started as root, the script runs
# itself again as the unprivileged test user (zorvik-test).
# Usage: bench/share_send.sh [build dir]   (default build, configured with
# tests and benchmarks; needs the targets zorvik-agent, lumbra_share,
# lumbra-share-fake-worker and share_send_floor)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
source "$(dirname "$0")/bench_common.sh"
rerun_signing_as_test_user
agent=$BUILD/bin/zorvik-agent
floor=$BUILD/bench/share_send_floor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVIK_ROOT=$work/root
unset ZORVIK_DATA_DIR
mkdir -m 0700 -p "$ZORVIK_ROOT/config" "$ZORVIK_ROOT/dll" "$ZORVIK_ROOT/data" "$work/floor-root" "$work/bin"
chmod 0700 "$ZORVIK_ROOT"
mkdir -p "$work/shared" "$ZORVIK_ROOT/fake-worker" "$work/floor-root/fake-worker"
printf 'report' >"$work/shared/report.txt"
# Private copies of the stand-in worker: the runtime check wants programs
# this user or root owns, with one name each.
cp "$BUILD/tests/lumbra-share-fake-worker" "$work/bin/lumbra-share-worker"
cp "$BUILD/tests/lumbra-share-fake-worker" "$work/bin/croc"
chmod 0755 "$work/bin/lumbra-share-worker" "$work/bin/croc"
worker=$work/bin/lumbra-share-worker
for r in "$ZORVIK_ROOT" "$work/floor-root"; do printf 'prepare complete' >"$r/fake-worker/default.script"; done
(
  umask 077
  write_read_policy "$ZORVIK_ROOT" "$work/shared"
  printf '{"binding_id":"bind-1","croc_path":"%s","schema":1,"worker_path":"%s"}' "$work/bin/croc" "$worker" \
    >"$ZORVIK_ROOT/config/lumbra-share-runtime.json"
)
cp "$BUILD/lib/liblumbra_share.so" "$ZORVIK_ROOT/dll/liblumbra_share.so"

# Writes $work/command.json: a fresh request id and share id, a statement
# signed now.
cat >"$work/sign.sh" <<'SIGN'
set -euo pipefail
source "$BENCH/bench_common.sh"
id=$(cat /proc/sys/kernel/random/uuid)
share=$(cat /proc/sys/kernel/random/uuid)
now=$(date +%s)
args="{\"code\":\"$(printf 'C%.0s' {1..43})\",\"path\":\"$PLACE\",\"relay\":\"relay.example:9009\",\"relay_pass\":\"pass-word\",\"share_id\":\"$share\"}"
statement="{\"arguments\":$args,\"binding_id\":\"bind-1\",\"client_session\":\"$(printf 'c%.0s' {1..64})\",\"domain\":\"lumbra-share\",\"expires_at\":$((now + 60)),\"issued_at\":$now,\"op\":\"send\",\"request_id\":\"$id\",\"schema\":1}"
sign_statement "$statement"
params="${args%\}},\"_lumbra\":{\"payload\":\"$payload\",\"signature\":\"$signature\"}}"
printf '{"protocol_version":1,"request_id":"%s","domain":"lumbra-share","op":"send","params":%s,"context":{"source":"control"}}\n' \
  "$id" "$params" >"$WORK/command.json"
SIGN
export WORK=$work SIGNING_KEY BENCH=$(cd "$(dirname "$0")" && pwd) PLACE=$work/shared/report.txt
prepare="bash $work/sign.sh"
cmd=$work/command.json

install_node_and_check lumbra-share 1.0.0 "$ZORVIK_ROOT/dll/liblumbra_share.so" "signed send"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work" --style none --warmup 3 --runs "$RUNS" --prepare "$prepare" \
  --command-name "floor (worker by fork+exec to its first status)" "$floor $worker $work/floor-root $PLACE" \
  --command-name "signed send through __invoke-node" "$agent __invoke-node < $cmd"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "floor (worker by fork+exec to its first status)"
