#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the agent with the
# example profile under a private state root (./run-root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
export ZORVIK_ROOT=${ZORVIK_ROOT:-$PWD/run-root}
mkdir -p "$ZORVIK_ROOT"
echo "== zorvik-agent --version" >&2
build/bin/zorvik-agent --version
echo "== zorvik-agent --validate --client examples/profile.yaml" >&2
build/bin/zorvik-agent --validate --client examples/profile.yaml || true
echo "== zorvik-agent --client examples/profile.yaml" >&2
exec build/bin/zorvik-agent --client examples/profile.yaml
