#!/usr/bin/env bash
# The helper's `chrome-profiles --json` with no install root, on a "Local
# State" of exactly 4 MiB (40 profiles and the bulk of Chrome's other
# members), beside `jq '.profile.info_cache | keys'` on the same file.
# ROUNDS rounds (default 10) of hyperfine with RUNS runs (default 30) of each
# command, so that the two take turns; medians over all runs and the ratio
# to jq.
# Usage: bench/chrome_profiles.sh [bench build dir]   (default build-bench)
set -euo pipefail
BUILD=${1:-build-bench}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chrome="$work/home/Library/Application Support/Google/Chrome"
mkdir -p "$chrome"
chmod -R 0700 "$work/home"
python3 - "$chrome/Local State" <<'PY'
import json, sys
size = 4 * 1024 * 1024
info = {}
for i in range(40):
    key = "Default" if i == 0 else f"Profile {i}"
    info[key] = {"name": f"Person {i}", "active_time": 1.7e9 + i, "avatar_icon": "chrome://theme/IDR_PROFILE_AVATAR_26",
                 "gaia_id": str(10 ** 20 + i), "user_name": f"person{i}@example.com", "is_ephemeral": False,
                 "metrics_bucket_index": i, "background_apps": False, "managed_user_id": ""}
doc = {"browser": {"enabled_labs_experiments": [], "last_redirect_origin": ""},
       "profile": {"info_cache": info, "last_used": "Default", "profiles_order": list(info)},
       "variations": {}}
# Chrome's bulk: many small records, then padding to the exact size.
n, grown = 0, len(json.dumps(doc, separators=(",", ":")))
while grown < size - 4096:
    record = {"group": f"Group{n % 7}", "enabled": n % 2 == 0, "weights": [n, n + 1, n + 2], "start": 1.7e9 + n,
              "note": "x" * (n % 40)}
    doc["variations"][f"study_{n}"] = record
    grown += len(json.dumps({f"study_{n}": record}, separators=(",", ":")))
    n += 1
text = json.dumps(doc, separators=(",", ":"))
doc["browser"]["last_redirect_origin"] = "y" * (size - len(text))
text = json.dumps(doc, separators=(",", ":"))
assert len(text) == size, len(text)
open(sys.argv[1], "w").write(text)
PY
export HOME="$work/home"
helper="$BUILD/bin/zorvik-lumbra-helper"
"$helper" chrome-profiles --json </dev/null | grep -q '"chromeProfileDiscovery":"ready"'
echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  file: $(stat -c %s "$chrome/Local State") bytes"
peer="jq '.profile.info_cache | keys' '$chrome/Local State'"
for ((r = 0; r < ROUNDS; r++)); do
  hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/round-$r.json" \
    -n "chrome-profiles --json" "$helper chrome-profiles --json" -n "jq keys" "$peer" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work" "jq keys"
