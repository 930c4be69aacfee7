#!/usr/bin/env bash
# One whole `zorvik-agent __invoke-node` of the files plug-in listing a folder
# of 22 entries (`list_directory`), as the unprivileged test user (the plug-in
# refuses root): the registry look-up, the plug-in's digest against its
# install record, the revocations read from a state.db with the agent's full
# schema, loading the plug-in, its read policy and the listing; beside
# fork+exec of /bin/true, the floor of any process with the agent's shared
# libraries (start_floor), `zorvik-agent --version` and the echo test
# plug-in's call on the same root. ROUNDS rounds (default 10) of RUNS runs
# (default 30) taking turns under the shell hyperfine starts; medians.
# Usage: bench/files_list_invoke.sh [build folder]   (run as root; needs the
# targets zorvik-agent, lumbra_files, test_node_echo, start_floor and
# zorvik-state-probe)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
USER_NAME=${BENCH_USER:-zorvik-test}
source "$(dirname "$0")/files_plugin_root.sh"
agent=$BUILD/bin/zorvik-agent
cp "$BUILD/tests/plugins/test_node_echo.so" "$root/nodes/echo.so"
for i in $(seq -w 1 18); do printf 'line %s\n' "$i" >"$tree/file$i.txt"; done
mkdir "$tree/sub1" "$tree/sub2" "$tree/sub3" "$tree/sub4"
"$BUILD/bin/zorvik-state-probe" open "$root/data/state.db" >/dev/null 2>&1
chown -R "$USER_NAME:" "$work"

call() {  # <domain> <op> <params JSON>
  printf '%s\n' "{\"protocol_version\":1,\"request_id\":\"bench-1\",\"domain\":\"$1\",\"op\":\"$2\",\"params\":$3,\"context\":{\"source\":\"control\"}}"
}
call lumbra-files list_directory "{\"path\":\"$tree\"}" >"$work/list.json"
call bench.echo echo '{"n":1}' >"$work/echo.json"

as_user "$agent" __invoke-node <"$work/echo.json" >/dev/null
register_node lumbra-files "$root/nodes/lumbra-files.so"
register_node bench.echo "$root/nodes/echo.so"
out=$(as_user "$agent" __invoke-node <"$work/list.json" 2>/dev/null)
python3 -c '
import json, sys
line = json.loads(sys.argv[1])
assert line["return_code"] == 0, line
r = json.loads(line["return_message"])
assert len(r["entries"]) == 22 and not r["truncated"], r
print("listed", len(r["entries"]), "entries")' "$out"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
mkdir -p "$work/rounds"
chown "$USER_NAME:" "$work/rounds"
for ((r = 0; r < ROUNDS; r++)); do
  as_user hyperfine --style none --warmup 3 --runs "$RUNS" --export-json "$work/rounds/round-$r.json" \
    -n /bin/true "/bin/true" -n start_floor "$BUILD/bench/start_floor" -n "zorvik-agent --version" "$agent --version" \
    -n "echo call" "$agent __invoke-node < $work/echo.json" \
    -n "files list_directory" "$agent __invoke-node < $work/list.json" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" /bin/true
