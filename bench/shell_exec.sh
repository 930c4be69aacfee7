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
if [[ $(id -u) -eq 0 ]]; then
  chmod o+x "$BUILD" "$BUILD/.." 2>/dev/null || true
  key=$(mktemp)
  cp "$BUILD/execution-key/private.pem" "$key"
  chown zorvik-test "$key"
  trap 'rm -f "$key"' EXIT
  setpriv --reuid zorvik-test --regid zorvik-test --init-groups \
    env HOME=/home/zorvik-test ROUNDS="$ROUNDS" RUNS="$RUNS" SIGNING_KEY="$key" bash "$0" "$BUILD"
  exit
fi
SIGNING_KEY=${SIGNING_KEY:-$BUILD/execution-key/private.pem}
agent=$BUILD/bin/zorvik-agent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVIK_ROOT=$work/root
unset ZORVIK_DATA_DIR
mkdir -m 0700 -p "$ZORVIK_ROOT/config" "$ZORVIK_ROOT/dll" "$ZORVIK_ROOT/data"
chmod 0700 "$ZORVIK_ROOT"
(
  umask 077
  printf '%s' '{"approvedRoots":[],"bindingId":"bind-1","readApproved":true,"schema":1,"shellEnabled":false}' \
    >"$ZORVIK_ROOT/config/lumbra-read-policy.json"
  printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$ZORVIK_ROOT/config/lumbra-execution-policy.json"
)
cp "$BUILD/lib/liblumbra_shell.so" "$ZORVIK_ROOT/dll/liblumbra_shell.so"

# Writes $work/command.json: a fresh request id and a statement signed now.
cat >"$work/sign.sh" <<'SIGN'
set -euo pipefail
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
id=$(cat /proc/sys/kernel/random/uuid)
now=$(date +%s)
statement="{\"arguments\":{\"command\":\"true\"},\"binding_id\":\"bind-1\",\"client_session\":\"$(printf 'c%.0s' {1..64})\",\"domain\":\"lumbra-shell\",\"expires_at\":$((now + 60)),\"issued_at\":$now,\"op\":\"exec\",\"request_id\":\"$id\",\"schema\":1}"
printf '%s' "$statement" >"$WORK/statement"
openssl pkeyutl -sign -rawin -inkey "$SIGNING_KEY" -in "$WORK/statement" -out "$WORK/signature"
payload=$(b64url <"$WORK/statement")
signature=$(b64url <"$WORK/signature")
printf '{"protocol_version":1,"request_id":"%s","domain":"lumbra-shell","op":"exec","params":{"command":"true","_lumbra":{"payload":"%s","signature":"%s"}},"context":{"source":"control"}}\n' \
  "$id" "$payload" "$signature" >"$WORK/command.json"
SIGN
export WORK=$work SIGNING_KEY
prepare="bash $work/sign.sh"
cmd=$work/command.json

# A first run creates registry.db; then the node and its install record are
# written as an installer writes them.
$prepare
"$agent" __invoke-node <"$cmd" >/dev/null 2>&1 || true
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
so=$ZORVIK_ROOT/dll/liblumbra_shell.so
sha=$(sha256sum "$so" | cut -d' ' -f1)
sqlite3 "$ZORVIK_ROOT/data/registry.db" \
  "INSERT INTO nodes (domain, version, abi_version, path, source, enabled, installed_at, updated_at)
     VALUES ('lumbra-shell', '1.2.0', 1, '$so', 'ota', 1, '$now', '$now');
   INSERT INTO node_install_records (domain, sha256, publisher, signers_json, trust_list_version_at_install, recorded_at)
     VALUES ('lumbra-shell', '$sha', '', '[]', 0, '$now');"
$prepare
out=$("$agent" __invoke-node <"$cmd" 2>/dev/null)
case $out in
  '{"return_code":0,'*) ;;
  *) echo "the signed exec failed: $out" >&2; exit 1 ;;
esac

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine --style none --warmup 3 --runs "$RUNS" --prepare "$prepare" --export-json "$work/round-$r.json" \
    "sh -c true" "$agent __invoke-node < $cmd" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "sh -c true" "$BUILD/bin/"
