#!/usr/bin/env bash
# Exec to the end of `zorvik-agent --version`, beside a peer MQTT client's
# start (`mosquitto_pub --help`) and /bin/true. ROUNDS rounds (default 20) of
# hyperfine with RUNS runs (default 25) of each command, so that the commands
# take turns over the whole run; medians over all runs, and the ratio to the
# peer.
# Usage: bench/agent_version.sh [build dir]   (default build)
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-20}
RUNS=${RUNS:-25}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVIK_ROOT=$work/root
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  # mosquitto_pub --help ends with status 1.
  hyperfine -N -i --style none --warmup 3 --runs "$RUNS" --export-json "$work/round-$r.json" \
    "/bin/true" "mosquitto_pub --help" "$BUILD/bin/zorvik-agent --version" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "mosquitto_pub --help"
