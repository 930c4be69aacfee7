#!/usr/bin/env bash
# Time from exec to `zorvik-agent --version` output, beside /bin/true.
# Usage: bench/agent_version.sh [build dir]
set -euo pipefail
BUILD=${1:-build}
export ZORVIK_ROOT=$(mktemp -d)
trap 'rm -rf "$ZORVIK_ROOT"' EXIT
hyperfine -N --warmup 20 --runs 500 \
  "/bin/true" \
  "$BUILD/bin/zorvik-agent --version" \
  "$BUILD/bin/zorvik-agent version"
