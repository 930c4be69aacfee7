#!/usr/bin/env bash
# The installer-receipt collector over 500 receipts (`pkgutil_collect_run`:
# one `pkgutil --pkgs` and 500 `pkgutil --pkg-info-plist <id>` runs of a fake
# pkgutil written in C, each output read through pipes and its property list
# parsed) beside its floor: 501 fork+exec+waitpid runs of /bin/true
# (`spawn_true`). ROUNDS rounds (default 5) of RUNS runs (default 10) taking
# turns; medians over all runs and the ratio.
# Usage: bench/pkgutil_collect.sh [build dir]   (default build, configured
# with benchmarks; needs the targets pkgutil_collect_run, pkgutil_fake and
# spawn_true)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tools"
cp "$BUILD/bench/pkgutil_fake" "$work/tools/pkgutil"
run="$BUILD/bench/pkgutil_collect_run $work/tools 500"
floor="$BUILD/bench/spawn_true 501"
$run

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "$work/round-$r.json" \
    --command-name "501 fork+exec of /bin/true" "$floor" \
    --command-name "collect_pkgutil_live, 500 receipts" "$run" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "501 fork+exec of /bin/true"
