#!/usr/bin/env bash
# The helper's app archive reader (`app_zip_extract`: read whole, walk the
# central directory, inflate, CRC-32, write and flush every file) on a
# ~300 MiB app-like archive made with zip, beside `unzip -t` (inflate and
# CRC-32 only, nothing written) on the same archive, both on tmpfs. ROUNDS
# rounds (default 5) of hyperfine with RUNS runs (default 3) of each, so
# that the two take turns; medians over all runs and the ratio to unzip.
# Usage: bench/app_zip_extract.sh [bench build dir]   (default build-bench)
set -euo pipefail
BUILD=${1:-build-bench}
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-3}
work=$(mktemp -d /dev/shm/app-zip-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The bundle: an executable and frameworks that hardly compress, resources
# that compress well, and a couple of thousand small files.
python3 - "$work/src/Zorvik Lumbra.app/Contents" <<'PY'
import os, random, sys
base = sys.argv[1]
rng = random.Random(7)
def put(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
put(f"{base}/MacOS/ZorvikLumbraApp", os.urandom(60 << 20), 0o755)
for i in range(8):
    put(f"{base}/Frameworks/F{i}.framework/F{i}", os.urandom(20 << 20), 0o755)
letters = "abcdefghijklmnopqrstuvwxyz"
words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))).encode() for _ in range(5000)]
def text(size):
    # A page of words repeated with a varying cut, so it compresses about
    # as script and style sheets do.
    page = b" ".join(rng.choice(words) for _ in range(20000))
    out = bytearray()
    while len(out) < size:
        out += page[rng.randint(0, 1000):]
    return bytes(out[:size])
for i in range(16):
    put(f"{base}/Resources/web/chunk{i}.js", text(8 << 20))
for i in range(2000):
    put(f"{base}/Resources/icons/icon{i}.png", os.urandom(rng.randint(200, 20000)))
PY
(cd "$work/src" && zip -qr -X "$work/app.zip" "Zorvik Lumbra.app")
echo "archive: $(du -m "$work/app.zip" | cut -f1) MiB, $(unzip -Z1 "$work/app.zip" | wc -l) entries"
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir "$work/out"
"$BUILD/bench/app_zip_extract" "$work/app.zip" "$work/out"
cmp "$work/src/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp" "$work/out/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --runs "$RUNS" --export-json "$work/round-$r.json" \
    --prepare "rm -rf '$work/out' && mkdir '$work/out'" \
    -n extractLumbraApp "$BUILD/bench/app_zip_extract '$work/app.zip' '$work/out'" \
    -n "unzip -t" "unzip -tqq '$work/app.zip'" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "unzip -t"
