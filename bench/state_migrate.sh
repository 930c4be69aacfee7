#!/usr/bin/env bash
# Whole-process comparison: a new state.db migrated to the current version by
# the store (zorvik-state-probe open) and by the sqlite3 tool running the same
# statements (zorvik-state-probe sql).
#   bench/state_migrate.sh [build-folder]     (default: build-bench)
set -euo pipefail
build=${1:-build-bench}
probe="$build/bin/zorvik-state-probe"
[[ -x $probe ]] || { echo "build $probe first (-DZORVIK_BUILD_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ echo "PRAGMA journal_mode = WAL;"; "$probe" sql; } >"$work/migrate.sql"
hyperfine --warmup 3 -N \
  --prepare "rm -f $work/a.db $work/a.db-wal $work/a.db-shm" "$probe open $work/a.db" \
  --prepare "rm -f $work/b.db $work/b.db-wal $work/b.db-shm" "sqlite3 $work/b.db -init $work/migrate.sql .quit"
