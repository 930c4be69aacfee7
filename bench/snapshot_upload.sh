#!/usr/bin/env bash
# A bootstrap snapshot of a table whose JSON lines come to 64 MiB, compressed
# and PUT to the loopback HTTPS test server (snapshot_upload_run: rows read
# from SQLite and streamed into the compressor, the object kept in the state
# store, URL request and finalize through a loopback mosquitto), beside
# `zstd -3 | curl -T -` on the same lines read from a file. Wall time
# (hyperfine) and peak RSS (/usr/bin/time) of each side, and the object size.
#   bench/snapshot_upload.sh [build-folder] [runs]   (default: build-bench 5)
set -euo pipefail
build=${1:-build-bench}
runs=${2:-5}
source "$(dirname "$0")/fifo_server.sh" "$build/bench/snapshot_upload_run" "$build/bench/snapshot_upload_serve"

# 500,000 rows of about 134 bytes of JSON each; the notes are hex of random
# bytes, so that the object is not trivially small.
sqlite3 "$dir/source.db" <<'SQL'
PRAGMA journal_mode = WAL;
CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, qty INTEGER);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)
INSERT INTO items SELECT i, 'item number ' || i, lower(hex(randomblob(24))) || ' 0123456789abcdef0123', i % 97 FROM n;
SQL
# The same lines as the snapshot writes them: keys in byte order, compact.
sqlite3 "$dir/source.db" "SELECT json_object('id', id, 'name', name, 'note', note, 'qty', qty) FROM items" \
  >"$dir/lines.jsonl"
echo "lines: $(($(stat -c %s "$dir/lines.jsonl") >> 20)) MiB"

start_server
read -r url ca broker <"$dir/addr"

ours="$run $dir/source.db $dir/state.db $broker $url $ca"
theirs="zstd -3 -q -c $dir/lines.jsonl | curl -sS --fail --cacert $ca -H 'Content-Type: application/octet-stream' -T - $url"
hyperfine --warmup 1 --runs "$runs" --style basic --prepare "rm -f $dir/state.db*" \
  -n snapshot_upload "$ours" -n "zstd -3 | curl -T -" "$theirs"
rm -f "$dir"/state.db*
echo "snapshot_upload: $($ours 2>&1 | grep "^object"), peak RSS $(/usr/bin/time -f %M $ours 2>&1 >/dev/null | tail -1) kB"
echo "zstd -3 alone: peak RSS $(/usr/bin/time -f %M zstd -3 -q -c "$dir/lines.jsonl" 2>&1 >/dev/null | tail -1) kB," \
  "object $(zstd -3 -q -c "$dir/lines.jsonl" | wc -c) bytes"

stop_server
