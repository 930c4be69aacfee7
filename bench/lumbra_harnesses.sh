#!/usr/bin/env bash
# The helper's coding-tool discovery as the desktop app runs it:
# `zorvik-lumbra-helper harnesses --json` as a whole process over the default
# folders, on a fixture home holding programs in .local/bin, bin and two
# node versions below .nvm, a configuration file per tool and a PATH of ten
# folders; beside a bare posix_spawn and wait of /bin/true, and the helper's
# own start alone (a refused command line: the production environment, one
# error line, exit 1). All are started and waited for by hyperfine itself
# (-N, no shell). ROUNDS rounds (default
# 10) of RUNS runs (default 30) taking turns; medians.
# Usage: bench/lumbra_harnesses.sh [bench build dir]   (default build-bench;
# needs zorvik-lumbra-helper)
set -euo pipefail
BUILD=$(cd "${1:-build-bench}" && pwd)
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}

work=$(mktemp -d /tmp/zorvik-harnesses-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.local/bin" "$home/bin" "$home/.codex" "$home/.claude" "$home/.cursor" "$home/.pi/agent" \
  "$home/.nvm/versions/node/v20.11.1/bin" "$home/.nvm/versions/node/v22.3.0/bin" "$home/.nvm/versions/node/system"
for p in "$home/.local/bin/claude" "$home/bin/cursor-agent" "$home/.nvm/versions/node/v22.3.0/bin/codex"; do
  printf '#!/bin/sh\n' >"$p"
  chmod 755 "$p"
done
touch "$home/.codex/config.toml" "$home/.claude/settings.json" "$home/.cursor/cli-config.json" \
  "$home/.pi/agent/settings.json"
path=/usr/bin:/bin
for i in $(seq 1 8); do
  mkdir -p "$work/path$i"
  path="$path:$work/path$i"
done
helper="$BUILD/bin/zorvik-lumbra-helper"
out=$(env -i HOME="$home" PATH="$path" "$helper" harnesses --json </dev/null)
case "$out" in *'"id":"codex"'*'"executable":"found"'*) ;; *) echo "unexpected line: $out" >&2; exit 1 ;; esac

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/rounds"
for ((r = 0; r < ROUNDS; r++)); do
  env -i HOME="$home" PATH="$path" hyperfine -N -i --style none --warmup 3 --runs "$RUNS" \
    --export-json "$work/rounds/round-$r.json" -n "harnesses --json" "$helper harnesses --json" \
    -n "helper start alone" "$helper none --json" -n "posix_spawn /bin/true" "/bin/true" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" "posix_spawn /bin/true"
