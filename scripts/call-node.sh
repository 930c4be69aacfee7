#!/usr/bin/env bash
# Calls a plug-in of the agent that scripts/run.sh runs through node control
# and prints its answer. Usage: scripts/call-node.sh [domain op [params_json]]
# (default: lumbra-files list_directory of the folder run.sh approved for
# reading). Exits non-zero when the call fails. Environment: see
# scripts/demo-env.sh.
set -euo pipefail
source "$(dirname "$0")/demo-env.sh"
if (($# == 1 || $# > 3)); then
  echo "usage: $0 [domain op [params_json]]" >&2
  exit 2
fi
if (($# == 0)); then
  set -- lumbra-files list_directory '{"path":".","depth":2}'
fi
demo_cloud call "$@"
