#!/usr/bin/env bash
# One update run of the desktop app that finds a release and installs it:
# `desktop_update_run` (the process, the app, the update run's two helper
# runs, `check-updates` and then `apply-update`, each line read and
# checked) through a recording fake helper, beside the same two helper
# commands run back to back from a shell script. The fake helper is a
# /bin/sh script that appends its command to a file and prints the lines of
# that command: "available" for the check; progress, "current" and a status
# line for the install. ROUNDS rounds (default 5) of RUNS runs (default 30)
# taking turns; medians and the ratio to the script.
# Usage: bench/desktop_update_run.sh [build dir]   (default build; built
# with -DZORVIK_BUILD_BENCH=ON)
set -euo pipefail
. "$(dirname "$0")/bench_common.sh"
BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-30}
RUN=$BUILD/bench/desktop_update_run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rounds"
cat >"$work/check-updates" <<'LINES'
{"event":"update","message":"An update is available.","state":"available","version":"2.4.0"}
LINES
cat >"$work/apply-update" <<'LINES'
{"event":"progress","stage":"installing"}
{"event":"update","message":"The update was installed.","state":"current","version":"2.4.0"}
{"agentState":"running","approvedRoots":["\/Users\/u\/a"],"capabilities":{"files":{"detail":{},"state":"ready"}},"cloudStatus":"connected","deviceName":"Desk Mac","event":"status","fileScope":"folders","installed":true,"shellEnabled":false}
LINES
cat >"$work/helper" <<HELPER
#!/bin/sh
in=\$(cat)
printf '%s %s\n' "\$1" "\$in" >> '$work/calls'
cat '$work/'"\$1"
HELPER
chmod +x "$work/helper"
h=$work/helper
cat >"$work/commands.sh" <<SCRIPT
'$h' check-updates --json </dev/null >/dev/null
'$h' apply-update --json </dev/null >/dev/null
SCRIPT
# Both make the same two calls, with no request.
"$RUN" "$h"
bash "$work/commands.sh"
calls=$(cat "$work/calls")
if [[ $calls != $'check-updates \napply-update \ncheck-updates \napply-update ' ]]; then
  printf 'the two runs made different calls:\n%s\n' "$calls" >&2
  exit 1
fi
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine_rounds "$work/rounds" -N --style none --warmup 3 --runs "$RUNS" \
  -n "the update run, check and install" "$RUN $h" \
  -n "the two commands from a script" "bash $work/commands.sh"
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" "the two commands from a script"
