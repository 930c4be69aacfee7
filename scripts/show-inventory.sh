#!/usr/bin/env bash
# Asks the agent that scripts/run.sh runs for its software, hardware and
# security-policy inventories and prints the digest of each, then for each
# the count of its rows by kind and its first rows as a small table. Usage:
# scripts/show-inventory.sh. Environment: see scripts/demo-env.sh.
set -euo pipefail
source "$(dirname "$0")/demo-env.sh"
if (($# != 0)); then
  echo "usage: $0" >&2
  exit 2
fi
demo_cloud digests
