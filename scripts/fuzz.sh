#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang 19 in a build folder of their
# own and runs each over its seed corpus, fuzz/corpus/<target>/. Any finding
# (crash, sanitizer report, broken property, leak, slow input) fails the run
# and leaves the input in <build folder>/fuzz-findings/.
#
#   bash scripts/fuzz.sh                  # every target, FUZZ_RUNS inputs each (the test command)
#   FUZZ_TIME=300 bash scripts/fuzz.sh    # every target for 5 minutes each
#   bash scripts/fuzz.sh json envelope    # only these targets
#
# New inputs found on the way go to <build folder>/fuzz-work/<target>/ (kept
# between timed runs), never into the tree; fuzz/README.md says which to keep.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
FUZZ_RUNS=${FUZZ_RUNS:-10000}
FUZZ_TIME=${FUZZ_TIME:-}

cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DZORVIK_BUILD_TESTS=OFF -DZORVIK_BUILD_FUZZ=ON >/dev/null
cmake --build "$FUZZ_BUILD_DIR" --target zorvik_fuzz -j "$JOBS"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

if [[ -n $FUZZ_TIME ]]; then
  budget=(-max_total_time="$FUZZ_TIME")
else
  budget=(-runs="$FUZZ_RUNS")
fi

findings="$FUZZ_BUILD_DIR/fuzz-findings"
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  work="$FUZZ_BUILD_DIR/fuzz-work/$t"
  log="$FUZZ_BUILD_DIR/fuzz-work/$t.log"
  # A fixed-length run starts from the seeds alone, so that it does the same every time.
  [[ -n $FUZZ_TIME ]] || rm -rf "$work"
  mkdir -p "$work"
  start=$SECONDS
  # The scratch folder comes first: libFuzzer writes what it finds there.
  if "$FUZZ_BUILD_DIR/fuzz/$t" "${budget[@]}" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs," \
      "no finding ($((SECONDS - start)) s)"
  else
    echo "fuzz $t: FINDING, log $log; the input is in $findings/" >&2
    grep -E -A40 'ERROR: |runtime error|property broken|Test unit written' "$log" | head -80 >&2 || tail -40 "$log" >&2
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
