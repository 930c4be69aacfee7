#!/usr/bin/env bash
# One consent command's JSON-line round trip as the desktop app makes it:
# `zorvik-lumbra-helper set-screen --json` started on three pipes, its
# request written, its status line read, its exit waited for, on an enrolled
# install with the built agent selected and a node registry; beside the same
# posix_spawn, pipes and wait of /bin/true. Beside them, `set-full-access`
# (which runs the agent's node listing in a scratch folder) and that listing
# child alone (`zorvik-agent nodes --json --root`), for the share the listing
# takes. ROUNDS rounds (default 10) of RUNS runs (default 30) taking turns,
# as the unprivileged test user (the helper refuses root); medians.
# Usage: bench/lumbra_consent_round_trip.sh [bench build dir]   (default
# build-bench; run as root; needs zorvik-lumbra-helper, zorvik-agent,
# launchctl and lumbra_consent_round_trip)
set -euo pipefail
. "$(dirname "$0")/lumbra_installed_root.sh"
trip="$work/bin/lumbra_consent_round_trip"
out=$(as_user "$helper" set-screen --json <<<'{"enabled":true}')
case "$out" in *'"event":"status"'*) ;; *) echo "no status line: $out" >&2; exit 1 ;; esac
as_user "$helper" set-full-access --json <<<'{"enabled":true}' >/dev/null

echo "nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
screen="$trip run '{\"enabled\":true}' $helper set-screen --json"
full="$trip run '{\"enabled\":true}' $helper set-full-access --json"
listing="$trip run '' $work/bin/zorvik-agent nodes --json --root '$root'"
peer="$trip run '{\"enabled\":true}' /bin/true"
for ((r = 0; r < ROUNDS; r++)); do
  as_user hyperfine -N --style none --warmup 3 --runs "$RUNS" --export-json "$work/rounds/round-$r.json" \
    -n "set-screen round trip" "$screen" -n "set-full-access round trip" "$full" \
    -n "nodes --json child" "$listing" -n "posix_spawn /bin/true" "$peer" >/dev/null 2>&1
done
python3 "$(dirname "$0")/hyperfine_medians.py" "$work/rounds" "posix_spawn /bin/true"
