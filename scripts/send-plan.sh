#!/usr/bin/env bash
# Sends the agent that scripts/run.sh runs a signed plan and prints every
# report of it until the last one. Usage: scripts/send-plan.sh [plan.json]
# (default examples/plan.json: one step that runs /bin/echo). The plan is
# signed with the demonstration's development key and gets a fresh
# deployment id, so each run is a new deployment. Exits non-zero unless the
# plan ends "installed". Environment: see scripts/demo-env.sh.
set -euo pipefail
source "$(dirname "$0")/demo-env.sh"
if (($# > 1)); then
  echo "usage: $0 [plan.json]" >&2
  exit 2
fi
plan=${1:-$demo_repo/examples/plan.json}
demo_cloud plan "$demo_key" "$plan"
