#!/usr/bin/env bash
# The agent replicating three quiet SQLite sources (a table of one row each,
# nothing committed while measured) beside the same agent without them:
# agent_run.sh's idle measure (CPU time and wake-ups over IDLE_SECONDS,
# default 60) on examples/profile.yaml with a "sqlite-replication" section
# that names no source (the agent's modules run, replication is off) and
# with one that names the three sources, the default flush interval of 5 s.
# Usage: bench/replication_idle.sh [zorvik-agent binary]   (default build-bench/bin/zorvik-agent)
# Environment: IDLE_SECONDS (default 60), ROOTS.
set -euo pipefail
cd "$(dirname "$0")/.."
AGENT=$(realpath "${1:-build-bench/bin/zorvik-agent}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for i in 1 2 3; do
  sqlite3 "$work/app$i.db" "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO items VALUES (1, 'x')" >/dev/null
done
# Both profiles have the section, so that both start the agent's modules;
# only the second names sources.
{
  cat examples/profile.yaml
  printf 'sqlite-replication:\n  flush_interval: 5s\n'
} >"$work/quiet.yaml"
{
  cat examples/profile.yaml
  printf 'sqlite-replication:\n  flush_interval: 5s\n  source_db_path: %s\n  extra_sources:\n' "$work/app1.db"
  printf '    - source_db_path: %s\n' "$work/app2.db" "$work/app3.db"
} >"$work/replicating.yaml"

cpu_of() { awk '/^idle CPU: agent/ {print $4}'; }
results=()
for profile in "$work/quiet.yaml" "$work/replicating.yaml"; do
  echo "== $(basename "$profile")"
  out=$(RUNS=1 PROFILE=$profile bash bench/agent_run.sh "$AGENT" | grep '^idle')
  echo "$out"
  results+=("$(cpu_of <<<"$out")")
done
awk -v a="${results[0]}" -v b="${results[1]}" \
  'BEGIN {printf "idle CPU with three quiet sources / without: %.2fx (%.1f ms against %.1f ms)\n", b / a, b, a}'
