#!/usr/bin/env bash
# `zorvik-agent nodes --json` over an install root whose registry.db holds 256
# nodes and whose state.db holds 256 bundled-node outcomes, beside one
# `sqlite3 -readonly -json` process reading the same columns of both tables
# in the same order (registry.db opened, state.db attached). hyperfine runs
# each command directly (no shell), ROUNDS rounds (default 10) of RUNS runs
# (default 30) so that they take turns; medians over all runs and the ratio to
# sqlite3. Both outputs are checked to hold the 256 rows of each table first.
# Usage: bench/nodes_list.sh [build dir]   (default build; needs the targets
# zorvik-agent and zorvik-state-probe)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
ROWS=256
agent=$BUILD/bin/zorvik-agent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/data"
unset ZORVIK_ROOT

# Both databases with the agent's schemas (an invocation of an unknown domain
# creates the registry; the probe opens state.db as the agent does), then
# rows as installers write them; the bundled-node table as the state store
# creates it on first use.
printf '%s\n' '{"protocol_version":1,"request_id":"bench-1","domain":"bench.none","op":"x","params":{}}' |
  ZORVIK_ROOT=$root "$agent" __invoke-node >/dev/null 2>&1
"$BUILD/bin/zorvik-state-probe" open "$root/data/state.db" >/dev/null 2>&1
sqlite3 "$root/data/registry.db" "
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
  INSERT INTO nodes (domain, version, abi_version, path, source, health, enabled, installed_at, updated_at)
    SELECT printf('bench.node%03d', i), printf('1.%d.0', i), 1, printf('$root/nodes/n%03d.so', i), 'ota',
           'healthy', i % 2, '2026-12-16T10:00:00Z', '2026-12-16T11:00:00Z' FROM n;"
sqlite3 "$root/data/state.db" "
  CREATE TABLE IF NOT EXISTS ota_bundled_nodes (sha256 TEXT NOT NULL PRIMARY KEY, domain TEXT NOT NULL,
    node_version TEXT NOT NULL, state TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
  INSERT INTO ota_bundled_nodes (sha256, domain, node_version, state, detail, updated_at)
    SELECT lower(hex(randomblob(32))), printf('bench.node%03d', i), printf('1.%d.0', i), 'failed',
           'signature check failed for the bundled plug-in file', '2026-12-16T12:00:00Z' FROM n;"

# One line: hyperfine splits the command as a shell would, without $'..' quoting.
peer_sql="ATTACH '$root/data/state.db' AS st;"
peer_sql+=" SELECT domain, version, abi_version, source, health, enabled, installed_at, updated_at FROM nodes"
peer_sql+=" ORDER BY domain;"
peer_sql+=" SELECT domain, node_version, sha256, state, detail, updated_at FROM st.ota_bundled_nodes"
peer_sql+=" ORDER BY domain, sha256;"
agent_cmd=("$agent" nodes --json --root "$root")
peer_cmd=(sqlite3 -readonly -json "$root/data/registry.db" "$peer_sql")

"${agent_cmd[@]}" >"$work/agent.json"
"${peer_cmd[@]}" >"$work/peer.json"
python3 - "$work" "$ROWS" <<'PY'
import json, sys
work, rows = sys.argv[1], int(sys.argv[2])
agent = json.load(open(work + "/agent.json"))
assert len(agent["nodes"]) == rows and len(agent["bundled"]) == rows, "agent listing is short"
# sqlite3 prints one array per statement.
peer = open(work + "/peer.json").read().count('"domain"')
assert peer == 2 * rows, f"sqlite3 printed {peer} rows"
PY
q() { printf '%q ' "$@"; }
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  output: $(wc -c <"$work/agent.json") B agent, $(wc -c <"$work/peer.json") B sqlite3"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/round-$r.json" \
    -n sqlite3 "$(q "${peer_cmd[@]}")" -n "zorvik-agent nodes --json" "$(q "${agent_cmd[@]}")" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" sqlite3
