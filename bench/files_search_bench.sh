#!/usr/bin/env bash
# A content search of the files plug-in as the cloud asks for one, beside
# ripgrep on the same tree and query: `zorvik-agent __invoke-node` reading a
# `search` command from standard input, finding liblumbra_files in
# registry.db, hashing it against its install record, loading it and walking
# a generated tree of 4,840 entries (40 folders of 120 files, no folder the
# plug-in skips, no file it refuses); against `rg -j1 --hidden --no-ignore`.
# Once with a fixed string, once with a regular expression; both match a few
# lines only, so neither side stops early. Everything runs as the test user
# (the plug-in refuses root), ROUNDS rounds (default 5) of RUNS runs (default
# 20) so that the commands take turns; medians over all runs and the ratio to
# ripgrep's. Beside them the floor: the same node call with nothing to walk
# (a `get_status` of the plug-in: the child, the plug-in's digest and load,
# the policy) against ripgrep on an empty folder. SCALE (default 1)
# multiplies the lines of every file: SCALE=10 gives the same tree with ten
# times the content (188 MB, files of about 39 KB).
# Usage: bench/files_search_bench.sh [build dir]   (default build, a Release
# build; needs the targets zorvik-agent and lumbra_files; run as root with
# the user zorvik-test present)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-20}
SCALE=${SCALE:-1}
USER_NAME=${BENCH_USER:-zorvik-test}
agent=$BUILD/bin/zorvik-agent
plugin=$BUILD/lib/liblumbra_files.so
for f in "$agent" "$plugin"; do
  [[ -r $f ]] || { echo "missing $f" >&2; exit 1; }
done
command -v rg >/dev/null || { echo "ripgrep (rg) is not installed" >&2; exit 1; }
# Approved folders may not lie under /tmp, /var, /opt or /run.
source "$(dirname "$0")/files_plugin_root.sh"

# 40 folders of 120 source-like files of 60 lines each (about 2.4 KiB, or
# SCALE times that); one
# line in 200 files carries the fixed string, one in 150 the expression's
# match.
python3 - "$tree" "$SCALE" <<'EOF'
import os, sys
tree = sys.argv[1]
scale = int(sys.argv[2])
words = ["alpha", "beta", "gamma", "delta", "omega", "value", "count", "index", "buffer", "result"]
n = 0
for d in range(40):
    folder = os.path.join(tree, f"pkg{d:02d}")
    os.mkdir(folder)
    for f in range(120):
        lines = []
        for i in range(60 * scale):
            a, b = words[(n + i) % 10], words[(n * 7 + i) % 10]
            lines.append(f"    let {a}_{i} = compute_{b}({a}, {i * n % 997}); // {b} of {a}")
        if n % 200 == 0:
            lines[17] = "    // NEEDLE_MARKER: keep this in sync"
        if n % 150 == 7:
            lines[33] = f"fn handler_{n % 1000:03d}(request: Request) -> Response {{"
        with open(os.path.join(folder, f"file{f:03d}.rs"), "w") as out:
            out.write("\n".join(lines) + "\n")
        n += 1
EOF

chown -R "$USER_NAME:" "$work"

fixed='NEEDLE_MARKER'
regex='fn handler_[0-9]+\(request'
command_for() {  # <query JSON text> <regex true|false>
  printf '%s\n' "{\"protocol_version\":1,\"request_id\":\"bench-1\",\"domain\":\"lumbra-files\",\"op\":\"search\",\"params\":{\"query\":$1,\"regex\":$2,\"max_results\":100},\"context\":{\"source\":\"control\"}}"
}
command_for '"NEEDLE_MARKER"' false >"$work/fixed.json"
printf '%s\n' '{"protocol_version":1,"request_id":"bench-1","domain":"lumbra-files","op":"get_status","params":{},"context":{"source":"control"}}' >"$work/floor.json"
mkdir "$work/empty"
command_for '"fn handler_[0-9]+\\(request"' true >"$work/regex.json"

# A first run creates registry.db (no row yet); then the node and its
# install record are written as an installer writes them.
as_user "$agent" __invoke-node <"$work/fixed.json" >/dev/null
register_node lumbra-files "$root/nodes/lumbra-files.so"

# Both sides must find the same lines, and the walk must not stop early.
check() {  # <command file> <rg arguments>...
  local cmd=$1 out matches expected
  shift
  out=$(as_user "$agent" __invoke-node <"$cmd" 2>/dev/null)
  matches=$(python3 -c '
import json, sys
line = json.loads(sys.argv[1])
assert line["return_code"] == 0, line
r = json.loads(line["return_message"])
assert not r["truncated"] and r["skipped"] == 0, r
print(len(r["results"]), r["entries_scanned"])' "$out")
  expected=$(as_user rg -j1 --hidden --no-ignore --count-matches "$@" "$tree" | awk -F: '{s += $NF} END {print s}')
  echo "$(basename "$cmd" .json): plug-in $matches (matches, entries scanned), ripgrep $expected matches"
  [[ ${matches% *} == "$expected" ]] || { echo "the two disagree" >&2; exit 1; }
}
check "$work/fixed.json" -F "$fixed"
check "$work/regex.json" -e "$regex"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in fixed regex floor; do
  case $kind in
    fixed) rg_cmd="rg -j1 --hidden --no-ignore -F $fixed $tree" ;;
    regex) rg_cmd="rg -j1 --hidden --no-ignore -e '$regex' $tree" ;;
    floor) rg_cmd="rg -j1 --hidden --no-ignore -F $fixed $work/empty" ;;
  esac
  mkdir -p "$work/$kind"
  chown "$USER_NAME:" "$work/$kind"
  for ((r = 0; r < ROUNDS; r++)); do
    as_user hyperfine -i --style none --warmup 3 --runs "$RUNS" --export-json "$work/$kind/round-$r.json" \
      "$rg_cmd" "$agent __invoke-node < $work/$kind.json" >/dev/null 2>&1
  done
  echo "-- $kind"
  python3 "$(dirname "$0")/hyperfine_medians.py" "$work/$kind" "$rg_cmd" "$BUILD/bin/"
done
