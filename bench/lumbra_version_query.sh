#!/usr/bin/env bash
# The helper's agent version query (`lumbra_version_query`: scratch folder,
# marker, isolated environment, `zorvik-agent version`, clean-up) on the
# agent of an install root, beside a shell that runs `zorvik-agent version`
# with ZORVIK_ROOT in a fresh temporary folder and removes it. ROUNDS rounds
# (default 20) of hyperfine with RUNS runs (default 25) of each command, so
# that the two take turns; medians over all runs and the ratio to the shell.
# Usage: bench/lumbra_version_query.sh [bench build dir]   (default build-bench)
set -euo pipefail
BUILD=${1:-build-bench}
ROUNDS=${ROUNDS:-20}
RUNS=${RUNS:-25}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/home/Library/Application Support/ZorvikLumbra"
mkdir -p "$root/slots/a"
chmod -R 0700 "$work/home"
cp "$BUILD/bin/zorvik-agent" "$root/slots/a/zorvik-agent"
agent="$root/slots/a/zorvik-agent"
export HOME="$work/home"
"$BUILD/bench/lumbra_version_query" "$agent" >/dev/null
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
peer="sh -c 'd=\$(mktemp -d /tmp/zorvik-peer.XXXXXX) && cd \"\$d\" && ZORVIK_ROOT=\"\$d\" \"\$0\" version && cd / && rm -rf \"\$d\"' '$agent'"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/round-$r.json" \
    -n queryAgentVersion "$BUILD/bench/lumbra_version_query '$agent'" -n "sh, mktemp, version, rm" "$peer" \
    >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "sh, mktemp, version, rm"
