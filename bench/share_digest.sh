#!/usr/bin/env bash
# The share worker's item digest (the sha256sum-style listing of every file,
# hashed) of a tree of 100,000 small files, beside the same listing made by
# `find -type f -print0 | sort -z | xargs -0 sha256sum` on the same tree.
# Both digests are checked to agree first; then hyperfine runs the two
# commands in turn (RUNS runs each, default 10, after a warm-up run, page
# cache warm) and prints their medians and the throughput ratio.
# Usage: bench/share_digest.sh [build dir]   (default build, a Release build
# with -DZORVIK_BUILD_BENCH=ON; needs the target share_digest_run)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${RUNS:-10}
run=$BUILD/bench/share_digest_run
[[ -x $run ]] || { echo "missing $run" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/item
# 100 folders of 1,000 files of 64 to 2,047 bytes.
python3 - "$tree" <<'PY'
import os, random, sys
random.seed(7)
tree = sys.argv[1]
for d in range(100):
    folder = os.path.join(tree, f"dir{d:03d}")
    os.makedirs(folder)
    for f in range(1000):
        with open(os.path.join(folder, f"file{f:04d}.txt"), "wb") as out:
            out.write(os.urandom(random.randint(64, 2047)))
PY

peer="cd '$tree' && find . -type f -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 sha256sum > /dev/null"
ours=$("$run" "$tree" | cut -d' ' -f1)
theirs=$(cd "$tree" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
[[ $ours == "$theirs" ]] || { echo "digests differ: $ours against $theirs" >&2; exit 1; }

hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$work/runs.json" \
  -n share-digest "$run $tree" -n find-sort-sha256sum "bash -c \"$peer\"" >&2
python3 - "$work/runs.json" <<'PY'
import json, statistics, sys
r = {x["command"]: statistics.median(x["times"]) for x in json.load(open(sys.argv[1]))["results"]}
ours, peer = r["share-digest"], r["find-sort-sha256sum"]
print(f"share digest {ours*1000:.0f} ms, find|sort|xargs sha256sum {peer*1000:.0f} ms, throughput {peer/ours:.2f}x (aim >= 0.8x)")
PY
