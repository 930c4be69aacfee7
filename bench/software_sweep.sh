#!/usr/bin/env bash
# One whole software sweep (`software_sweep_run`: every entry of the agent's
# collector table once, in order, over a real state.db) against a fixture
# machine of 5,000 language, editor, shell-plug-in and driver packages laid
# out by software_sweep_tree.py, beside a plain `find` listing every entry of
# the same tree. The sweep's tools: pkgutil_fake as pkgutil (RECEIPTS
# receipts, default 10), the build's system_profiler and sw_vers stand-ins,
# and fake brew, go and cargo first on PATH. The state.db is kept between
# runs, so each run replaces the rows the one before stored, as a sweep does;
# it lives beside the tree (in TMPDIR, on disk by default, so every source's
# replacement waits for its sync) unless STATE_PARENT names another folder
# (/dev/shm leaves the sync waits out).
# ROUNDS rounds (default 5) of RUNS runs (default 10) taking turns; medians
# over all runs and the ratio.
# Usage: bench/software_sweep.sh [build dir]   (default build, configured
# with benchmarks; needs the targets software_sweep_run, pkgutil_fake and
# zorvik_standin_programs)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-10}
RECEIPTS=${RECEIPTS:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
state=
trap 'rm -rf "$work" ${state:+"$state"}' EXIT
tree="$work/tree"
python3 "$here/software_sweep_tree.py" "$tree" "$RECEIPTS"
state=$(mktemp -d -p "${STATE_PARENT:-$work}")
mkdir "$work/tools"
cp "$BUILD/bench/pkgutil_fake" "$work/tools/pkgutil"
ln -s "$BUILD/bin/system_profiler" "$BUILD/bin/sw_vers" "$work/tools/"
export PKGUTIL_FAKE_COUNT=$RECEIPTS HOME="$tree/home" PATH="$tree/path:$PATH"
unset ZORVIK_SBOM_SCAN_ROOTS ZORVIK_SBOM_MAVEN_ROOTS ZORVIK_SBOM_EDITOR_ROOTS ZORVIK_SBOM_KEXT_ROOTS \
  ZORVIK_SBOM_SYSEXT_ROOTS ZORVIK_SBOM_PROC_ROOT ZORVIK_SBOM_NET_ROOT ZORVIK_SBOM_CLAUDE_ROOT ZORVIK_SBOM_MCP_HOME \
  ZORVIK_SBOM_SHELL_HOME NUGET_PACKAGES NPM_CONFIG_PREFIX ZSH_CUSTOM ANTIDOTE_HOME ZDOTDIR
args="$state $tree/root $work/tools $tree/expected.tsv"
run="$BUILD/bench/software_sweep_run $args"
peer="find $tree"
# The first run creates state.db; the second shows each entry's time and the
# rows it stored, and fails the script when a source stored too few.
$run
"$BUILD/bench/software_sweep_run" -v $args

echo "entries: $(find "$tree" | wc -l)  files: $(find "$tree" -type f | wc -l)"
echo "state.db in: $(df --output=fstype "$state" | tail -1)"
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "$work/round-$r.json" \
    --command-name "find, the same tree" "$peer" \
    --command-name "software sweep" "$run" >/dev/null 2>&1
done
python3 "$here/hyperfine_medians.py" "$work" "find, the same tree"
