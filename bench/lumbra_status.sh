#!/usr/bin/env bash
# The helper's `status --json` as the desktop app starts it, on an enrolled
# install with the built agent selected (the consent round trip's setup), the
# agent job stopped by the user, beside a shell script that runs the same
# outside programs in the same order: the `launchctl print` probes of the
# agent and browser jobs (the launchctl stand-in) and `zorvik-agent version`
# in a fresh scratch root, then the agent's node listing. ROUNDS rounds
# (default 10) of RUNS runs (default 30) taking turns, as the unprivileged
# test user (the helper refuses root); medians and the ratio to the script.
# Usage: bench/lumbra_status.sh [bench build dir]   (default build-bench; run
# as root; needs zorvik-lumbra-helper, zorvik-agent, launchctl and
# lumbra_consent_round_trip)
set -euo pipefail
. "$(dirname "$0")/lumbra_installed_root.sh"
out=$(as_user "$helper" status --json </dev/null)
case "$out" in *'"installed":true'*) ;; *) echo "not a complete install: $out" >&2; exit 1 ;; esac

uid=$(id -u "$USER_NAME")
agent="$root/slots/a/zorvik-agent"
cat >"$work/bin/peer.sh" <<EOF
#!/bin/sh
set -e
launchctl=$work/bin/launchctl
\$launchctl print gui/$uid/com.zorvik.lumbra.agent >/dev/null 2>&1 || true
\$launchctl print gui/$uid/com.zorvik.lumbra.agent >/dev/null 2>&1 || true
d=\$(mktemp -d /tmp/zorvik-peer.XXXXXX)
(cd "\$d" && ZORVIK_ROOT="\$d" "$agent" version >/dev/null)
rm -rf "\$d"
\$launchctl print gui/$uid/com.zorvik.lumbra.browser >/dev/null 2>&1 || true
d=\$(mktemp -d /tmp/zorvik-peer.XXXXXX)
(cd "\$d" && "$agent" nodes --json --root "$root" >/dev/null)
rm -rf "\$d"
EOF
chmod 755 "$work/bin/peer.sh"

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < ROUNDS; r++)); do
  as_user hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/rounds/round-$r.json" \
    -n "status --json" "$helper status --json" -n "probes, version and listing script" "$work/bin/peer.sh" \
    >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" "probes, version and listing script"
