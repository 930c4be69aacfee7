#!/usr/bin/env bash
# A 256 MiB download job through the shell job worker (`lumbra-shell-worker
# <root> <id>`: the manifest and policies read, the origin and destination
# checked, the host resolved and pinned, a HEAD probe, the curl transfer with
# If-Match into the partial file, its length and SHA-256 checked, the copy
# into the destination, its sync and exclusive rename) beside plain
# `curl -o` of the same URL, from the loopback HTTPS test server on
# 127.0.0.1:443 that makes the body as it sends it. Each run of the worker
# starts from a fresh job (hyperfine's --prepare, not timed). ROUNDS rounds
# (default 3) of RUNS runs (default 5); medians over all runs and the ratio.
# The worker refuses the administrator: the server starts as root (port 443),
# the rest runs as the unprivileged test user (zorvik-test).
# Usage: bench/shell_download.sh [build dir]   (default build-rel, configured
# with tests, whose worker takes loopback sources and the test CA; needs the
# targets lumbra-shell-worker and shell_download_serve)
set -euo pipefail
BUILD=$(cd "${1:-build-rel}" && pwd)
ROUNDS=${ROUNDS:-3}
RUNS=${RUNS:-5}
SIZE=${SIZE:-$((256 << 20))}
CA=$BUILD/lumbra-shell-test-ca.pem
if [[ $(id -u) -eq 0 ]]; then
  chmod o+x "$BUILD" "$BUILD/.." 2>/dev/null || true
  ctl=$(mktemp -u)
  mkfifo "$ctl"
  digest=$(mktemp)
  "$BUILD/bench/shell_download_serve" "$SIZE" "$CA" <"$ctl" >"$digest" &
  server=$!
  exec 3>"$ctl"
  trap 'exec 3>&-; wait $server 2>/dev/null || true; rm -f "$ctl" "$digest"' EXIT
  until [[ -s $digest ]]; do
    kill -0 "$server" 2>/dev/null || { echo "the server did not start" >&2; exit 1; }
    sleep 0.1
  done
  setpriv --reuid zorvik-test --regid zorvik-test --init-groups \
    env HOME=/ ROUNDS="$ROUNDS" RUNS="$RUNS" SIZE="$SIZE" DIGEST="$(cat "$digest")" bash "$0" "$BUILD"
  exit
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
jobs=$root/nodes/lumbra-shell/jobs
id=0badcafe-0000-4000-8000-000000000001
dest=$work/approved/big.bin
url=https://localhost/big.bin
umask 077
mkdir -p "$root/config" "$jobs" "$work/approved"
printf '%s' '{"approvedRoots":[],"bindingId":"bind-1","readApproved":true,"schema":1,"shellEnabled":false}' \
  >"$root/config/lumbra-read-policy.json"
printf '%s' '{"binding_id":"bind-1","enabled":true,"schema":1}' >"$root/config/lumbra-execution-policy.json"
printf '{"allowed_origins":["https://localhost"],"binding_id":"bind-1","enabled":true,"schema":1}' \
  >"$root/config/lumbra-download-policy.json"
printf '{"approved_roots":["%s"],"binding_id":"bind-1","enabled":true,"schema":1}' "$work/approved" \
  >"$root/config/lumbra-write-policy.json"

# A fresh job: no destination, no partial file, the manifest and first record.
cat >"$work/reset.sh" <<RESET
set -euo pipefail
umask 077
rm -f "$dest" "$jobs/$id.part" "$jobs/$id.status" "$jobs/$id.new"
printf '{"binding_id":"bind-1","client_session":"%s","command":null,"cursor_key":"%s","cwd":"/","download":{"etag":"\\\\"bench-1\\\\"","expected_sha256":"$DIGEST","host":"localhost","origin":"https://localhost","path":"$dest","total_bytes":$SIZE,"url":"$url"},"expires_at":%s,"job_id":"$id","schema":1}' \
  "\$(printf 'c%.0s' {1..64})" "\$(printf 'k%.0s' {1..43})" "\$((\$(date +%s) + 3600))" >"$jobs/$id.json"
printf '{"cancel_requested":false,"exit_code":-1,"job_id":"$id","output_complete":false,"state":"starting","stderr":"","stderr_bytes":0,"stdout":"","stdout_bytes":0}' >"$jobs/$id.status"
RESET
worker="$BUILD/bin/lumbra-shell-worker $root $id"

bash "$work/reset.sh"
$worker
case $(cat "$jobs/$id.status") in
  *'"state":"completed"'*) ;;
  *) echo "the download job did not complete: $(cat "$jobs/$id.status")" >&2; exit 1 ;;
esac
cmp -s "$dest" "$jobs/$id.part" || { echo "the placed file differs from the partial file" >&2; exit 1; }

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  size: $((SIZE >> 20)) MiB"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine --style none --warmup 1 --runs "$RUNS" --prepare "bash $work/reset.sh" --export-json "$work/round-$r.json" \
    -n "curl -o" "curl -sS --fail --cacert $CA -o $work/plain.bin $url" -n "the download job" "$worker" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "curl -o"
