#!/usr/bin/env bash
# One access save of the desktop app that changes every setting: the app's
# `apply_access` (desktop_access_apply: the process, the app, eight helper
# runs with their requests, each status line read and checked, the last one
# kept) through a recording fake helper, beside the same eight helper
# commands with the same requests run back to back from a shell script. The
# fake helper is a /bin/sh script that appends its command and request to a
# file and prints the status line it is given. ROUNDS rounds (default 5) of
# RUNS runs (default 30) taking turns; medians and the ratio to the script.
# Usage: bench/desktop_access_apply.sh [build dir]   (default build; built
# with -DZORVIK_BUILD_BENCH=ON)
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-30}
APPLY=$BUILD/bench/desktop_access_apply
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rounds"
# Full access and every switch on, folder /Users/u/a.
cat >"$work/status" <<'LINE'
{"agentState":"running","agentsEnabled":true,"approvedRoots":["\/Users\/u\/a"],"browserEnabled":true,"capabilities":{"files":{"detail":{},"state":"ready"}},"cloudStatus":"connected","deviceName":"Desk Mac","downloadOrigins":["https:\/\/files.example"],"downloadsEnabled":true,"event":"status","fileScope":"folders","fullAccess":true,"installed":true,"privilegedEnabled":false,"screenEnabled":true,"shellEnabled":true,"writeRoots":["\/Users\/u\/a"],"writesEnabled":true}
LINE
cat >"$work/helper" <<HELPER
#!/bin/sh
in=\$(cat)
printf '%s %s\n' "\$1" "\$in" >> '$work/calls'
cat '$work/status'
HELPER
chmod +x "$work/helper"
h=$work/helper
cat >"$work/commands.sh" <<SCRIPT
'$h' set-roots --json <<<'{"approvedRoots":["/Users/u/b"],"scope":"folders"}' >/dev/null
'$h' set-full-access --json <<<'{"enabled":false}' >/dev/null
'$h' set-execution --json <<<'{"enabled":false}' >/dev/null
'$h' set-writes --json <<<'{"approvedRoots":[],"enabled":false}' >/dev/null
'$h' set-downloads --json <<<'{"allowedOrigins":["https://files.example"],"enabled":false}' >/dev/null
'$h' set-browser --json <<<'{"enabled":false}' >/dev/null
'$h' set-screen --json <<<'{"enabled":false}' >/dev/null
'$h' set-agents --json <<<'{"enabled":false}' >/dev/null
SCRIPT
# Both make the same eight calls.
"$APPLY" "$h" "$work/status"
bash "$work/commands.sh"
if ! diff <(head -8 "$work/calls" | sed 's/ .*//') <(tail -8 "$work/calls" | sed 's/ .*//') >/dev/null ||
  [[ $(wc -l <"$work/calls") -ne 16 ]]; then
  echo "the two runs made different calls:" >&2
  cat "$work/calls" >&2
  exit 1
fi
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/rounds/round-$r.json" \
    -n "apply_access, every setting changed" "$APPLY $h $work/status" \
    -n "the eight commands from a script" "bash $work/commands.sh" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" "the eight commands from a script"
