#!/usr/bin/env bash
# The cold round trip of one node invocation as the dispatcher runs it:
# `zorvik-agent __invoke-node` reading one command from standard input,
# looking the domain up in registry.db, hashing the plug-in against its
# install record, reading the revocations from state.db, loading the echo
# test plug-in and calling it once, beside fork+exec of /bin/true, the floor
# of any process with the agent's shared libraries (start_floor: a program
# that does nothing, linked as the agent is against the same libraries) and
# the agent's own start, `zorvik-agent --version`. All run under the
# shell hyperfine starts (its spawn time is subtracted from each), ROUNDS
# rounds (default 10) of RUNS runs (default 30) so that they take turns;
# medians over all runs and the ratio to /bin/true.
# Usage: bench/node_invoke.sh [build dir]   (default build; needs the targets
# zorvik-agent, test_node_echo and start_floor)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
source "$(dirname "$0")/bench_common.sh"
agent=$BUILD/bin/zorvik-agent
plugin=$BUILD/tests/plugins/test_node_echo.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVIK_ROOT=$work/root
mkdir -p "$ZORVIK_ROOT/nodes"
cp "$plugin" "$ZORVIK_ROOT/nodes/echo.so"
cmd=$work/command.json
printf '%s\n' '{"protocol_version":1,"request_id":"bench-1","domain":"bench.echo","op":"echo","params":{"n":1},"context":{"source":"control"}}' >"$cmd"

# A first run creates registry.db (no row yet); then the node and its
# install record are written as an installer writes them.
"$agent" __invoke-node <"$cmd" >/dev/null
register_node_record bench.echo 1.0.0 "$ZORVIK_ROOT/nodes/echo.so"
check_invoke_node "echo invocation"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work" --style none --warmup 3 --runs "$RUNS" \
  "/bin/true" "$BUILD/bench/start_floor" "$agent --version" "$agent __invoke-node < $cmd"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" /bin/true "$BUILD/bin/"
