#!/usr/bin/env bash
# A start through zorvik-launcher with no pending slot (the slot's agent is
# /bin/true) beside `sh -c` running the sqlite3 tool on the same row and then
# the same agent. Both read row 1 of a seeded state.db and start /bin/true;
# the launcher writes nothing when no slot is pending. hyperfine runs each
# command directly (no shell of its own), ROUNDS rounds (default 10) of RUNS
# runs (default 50) so that they take turns; medians over all runs and the
# ratio to the peer.
# Usage: bench/launcher_start.sh [build dir]   (default build; needs the target
# zorvik-launcher and the helper's seed image, made with zorvik_lumbra_install)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-50}
launcher=$BUILD/bin/zorvik-launcher
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/data" "$root/slots/a"
cp "$BUILD/helper/install/slot-seed.db" "$root/data/state.db"
ln -s /bin/true "$root/slots/a/zorvik-agent"
ln -s a "$root/slots/current"
export ZORVIK_ROOT=$root
unset ZORVIK_DATA_DIR

sql="SELECT active_slot, active_version, pending_slot, pending_version, pending_deadline, boot_attempts FROM agent_slots WHERE id = 1"
peer_cmd=(sh -c "sqlite3 $root/data/state.db '$sql' >/dev/null && exec $root/slots/a/zorvik-agent --client profile.yaml")
launcher_cmd=("$launcher" --client profile.yaml)

before=$(sha256sum <"$root/data/state.db")
"${launcher_cmd[@]}"
"${peer_cmd[@]}"
[ "$(sha256sum <"$root/data/state.db")" = "$before" ] || { echo "the launcher changed state.db" >&2; exit 1; }
q() { printf '%q ' "$@"; }
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 5 --runs "$RUNS" --export-json "$work/round-$r.json" \
    -n "sh -c sqlite3 + agent" "$(q "${peer_cmd[@]}")" -n "zorvik-launcher" "$(q "${launcher_cmd[@]}")" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "sh -c sqlite3 + agent"
