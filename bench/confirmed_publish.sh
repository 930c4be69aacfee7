#!/usr/bin/env bash
# Confirmed QoS 1 publishes one at a time as whole processes, against one
# loopback mosquitto: build/bench/confirmed_publish_run (the MQTT transport)
# beside `mosquitto_pub -q 1 -M 1 -f FILE --repeat COUNT`, which also waits
# for each PUBACK before the next publish. Runs alternate between the two,
# ROUNDS times for each payload size; printed are the medians of wall time,
# CPU time (user + system) and peak resident memory (/usr/bin/time), and the
# transport's figures as ratios of mosquitto_pub's.
# Usage: bench/confirmed_publish.sh [build folder]   (default build-bench)
# Environment: COUNT (default 10000), ROUNDS (default 5), SIZES (default "100 65536").
set -euo pipefail
cd "$(dirname "$0")/.."
RUN=$(realpath "${1:-build-bench}/bench/confirmed_publish_run")
COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-5}
SIZES=${SIZES:-100 65536}

work=$(mktemp -d)
broker_pid=""
cleanup() {
  if [[ -n $broker_pid ]]; then { kill "$broker_pid" && wait "$broker_pid"; } 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source bench/loopback_broker.sh

echo "broker 127.0.0.1:$port  count $COUNT  rounds $ROUNDS  nproc $(nproc)  load $(cut -d' ' -f1-3 /proc/loadavg)"

# Runs a command under /usr/bin/time; appends "wall cpu maxrss_kib" to $1.
measure() {
  local out=$1
  shift
  /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time" >>"$out"
}

median() { # column $1 of file $2
  awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

for size in $SIZES; do
  head -c "$size" /dev/zero | tr '\0' p >"$work/payload"
  : >"$work/ours" && : >"$work/peer"
  for ((r = 0; r < ROUNDS; r++)); do
    measure "$work/ours" "$RUN" "tcp://127.0.0.1:$port" "$COUNT" "$size"
    measure "$work/peer" mosquitto_pub -h 127.0.0.1 -p "$port" -i bench-confirmed-peer -q 1 -M 1 -t bench/confirmed \
      -f "$work/payload" --repeat "$COUNT" --repeat-delay 0
  done
  for who in ours peer; do
    read -r "${who}_wall" "${who}_cpu" "${who}_rss" <<<"$(median 1 "$work/$who") $(median 2 "$work/$who") $(median 3 "$work/$who")"
  done
  awk -v size="$size" -v n="$COUNT" -v ow="$ours_wall" -v oc="$ours_cpu" -v orss="$ours_rss" \
    -v pw="$peer_wall" -v pc="$peer_cpu" -v prss="$peer_rss" 'BEGIN {
    printf "%6d B  transport:     %6.0f msg/s  CPU %5.2f s  peak RSS %5.1f MiB\n", size, n / ow, oc, orss / 1024
    printf "%6d B  mosquitto_pub: %6.0f msg/s  CPU %5.2f s  peak RSS %5.1f MiB\n", size, n / pw, pc, prss / 1024
    printf "%6d B  ratio: rate %.2fx  CPU %.2fx  peak RSS %.2fx\n", size, pw / ow, (pc > 0 ? oc / pc : 0), orss / prss }'
done
