#!/usr/bin/env bash
# The codesign stand-in's `--verify --deep --strict` of a ~300 MiB app-like
# bundle on tmpfs (every entry listed, every file hashed, the sealed list
# compared and its Ed25519 signature checked) beside
# `find -type f -print0 | xargs -0 sha256sum` over the same bundle (the
# hashing alone). ROUNDS rounds (default 5) of hyperfine with RUNS runs
# (default 3) of each, so that the two take turns; medians over all runs and
# the ratio to the hashing alone. The bundle is signed with the build tree's
# test team key, so the build must be a test build.
# Usage: bench/codesign_standin.sh [build dir]   (default build)
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-3}
work=$(mktemp -d /dev/shm/codesign-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
app="$work/Zorvik Lumbra.app"
# An executable, frameworks, script-sized resources and a couple of
# thousand small files, as an app bundle holds them.
python3 - "$app/Contents" <<'PY'
import os, random, sys
base = sys.argv[1]
rng = random.Random(7)
def put(path, size, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    os.chmod(path, mode)
put(f"{base}/MacOS/ZorvikLumbraApp", 60 << 20, 0o755)
for i in range(8):
    put(f"{base}/Frameworks/F{i}.framework/F{i}", 20 << 20, 0o755)
for i in range(8):
    put(f"{base}/Resources/web/chunk{i}.js", 8 << 20)
for i in range(2000):
    put(f"{base}/Resources/icons/icon{i}.png", rng.randint(200, 40000))
PY
"$BUILD/bin/zorvik-codesign-sign" --key "$BUILD/codesign-keys/team-private.pem" "$app"
"$BUILD/bin/codesign" --verify --deep --strict "$app"
echo "bundle: $(du -sm "$app" | cut -f1) MiB, $(find "$app" | wc -l) entries"
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --runs "$RUNS" --warmup 1 --export-json "$work/round-$r.json" \
    -n "codesign --verify" "$BUILD/bin/codesign --verify --deep --strict '$app'" \
    -n "find | xargs sha256sum" "sh -c \"find '$app' -type f -print0 | xargs -0 sha256sum >/dev/null\"" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "find | xargs sha256sum"
