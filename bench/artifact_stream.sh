#!/usr/bin/env bash
# stream_url_to_file of a 64 MiB and a 1 GiB body from the loopback HTTPS test
# server beside `curl -o` of the same URL: wall time (hyperfine) and peak RSS
# (/usr/bin/time), each process on its own. The server runs in a process of
# its own and makes the body as it sends it. stream_url_to_file ends with a
# data sync of the file, which `curl -o` does not do; the third command adds
# one (`sync -d`) to show what that costs.
#   bench/artifact_stream.sh [build-folder] [runs]   (default: build-bench 10)
# The build needs -DZORVIK_BUILD_BENCH=ON and -DZORVIK_BUILD_TESTS=ON (for the
# test server).
set -euo pipefail
build=${1:-build-bench}
runs=${2:-10}
source "$(dirname "$0")/fifo_server.sh" "$build/bench/artifact_stream_run" "$build/bench/artifact_stream_serve"

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

for size in $((64 << 20)) $((1 << 30)); do
  start_server "$size"
  read -r url ca <"$dir/addr"

  echo "== $((size >> 20)) MiB"
  hyperfine --warmup 1 --runs "$runs" --style basic \
    -n stream_url_to_file "$run $url $ca $dir/out" \
    -n "curl -o" "curl -sS --fail --cacert $ca -o $dir/out $url" \
    -n "curl -o, sync -d" "curl -sS --fail --cacert $ca -o $dir/out $url && sync -d $dir/out"
  echo "peak RSS: stream_url_to_file $(peak_kb "$run" "$url" "$ca" "$dir/out") kB," \
    "curl -o $(peak_kb curl -sS --fail --cacert "$ca" -o "$dir/out" "$url") kB"

  stop_server
  rm -f "$dir/ctl" "$dir/addr" "$dir/out"
done
