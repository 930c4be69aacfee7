#!/usr/bin/env bash
# The agent replicating one SQLite source: a burst of 10,000 rows committed
# in one transaction (by the sqlite3 tool), from the commit's return to the
# arrival, at a subscriber on the same loopback mosquitto, of the batch that
# carries the burst's last row (the broker has acknowledged the agent's
# publish by then; mosquitto_sub stamps each message as it takes it, %U).
# RUNS bursts (default 11) after one to warm up, each at a random point of a
# second: min, median and max, beside the flush interval (FLUSH_INTERVAL,
# default 1s; the worst case is one interval and the work itself). The profile raises the
# payload limit to 4 MiB so that 4,096-row batches go out as messages rather
# than as granted uploads.
# Usage: bench/replication_burst.sh [zorvik-agent binary]   (default build-bench/bin/zorvik-agent)
set -euo pipefail
cd "$(dirname "$0")/.."
AGENT=$(realpath "${1:-build-bench/bin/zorvik-agent}")
RUNS=${RUNS:-11}
FLUSH_INTERVAL=${FLUSH_INTERVAL:-1s}
BURST=10000

work=$(mktemp -d)
broker_pid=""
agent_pid=""
sub_pid=""
cleanup() {
  if [[ -n $agent_pid ]]; then kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $sub_pid ]]; then kill "$sub_pid" 2>/dev/null || true; fi
  exec 4<&- 2>/dev/null || true
  if [[ -n $broker_pid ]]; then { kill "$broker_pid" && wait "$broker_pid"; } 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source bench/loopback_broker.sh

export ZORVIK_TRANSPORT=mqtt ZORVIK_SERVER_URL=mqtt://127.0.0.1:$port ZORVIK_DEVICE_ID=bench-device
export ZORVIK_CLIENT_CERT=$work/device.crt ZORVIK_CLIENT_KEY=$work/device.key
export ZORVIK_ROOT=$work/root NO_COLOR=1
unset ZORVIK_LOG_FILE ZORVIK_DATA_DIR
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/serialNumber=$(cat /proc/sys/kernel/random/uuid)/O=bench/CN=bench-device" -keyout "$ZORVIK_CLIENT_KEY" -out "$ZORVIK_CLIENT_CERT" 2>/dev/null)

db=$work/app.db
sqlite3 "$db" "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT NOT NULL, n REAL NOT NULL)"
{
  cat examples/profile.yaml
  printf 'security:\n  max_payload_bytes: 4194304\n'
  printf 'sqlite-replication:\n  source_db_path: %s\n  flush_interval: %s\n' "$db" "$FLUSH_INTERVAL"
} >"$work/profile.yaml"

# One line per batch, the time mosquitto_sub took it; one process, so that
# the cleanup ends it.
exec 4< <(exec stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -F '%U' -t /zorvik/bench-device/sync/rows/batch)
sub_pid=$!
"$AGENT" --client "$work/profile.yaml" >"$work/agent.log" 2>&1 &
agent_pid=$!

next_id=1
# A burst is one transaction, so its journal rows go out as whole batches of
# at most 4,096 rows: the last of ceil(BURST / 4096) batches carries its last row.
batches=$(((BURST + 4095) / 4096))
burst() { # commits one burst, then waits for its last batch; sets latency_us
  local first=$next_id last=$((next_id + BURST - 1)) t0 stamp n
  next_id=$((last + 1))
  sqlite3 -cmd ".timeout 5000" "$db" "WITH RECURSIVE s(i) AS (SELECT $first UNION ALL SELECT i + 1 FROM s WHERE i < $last)
    INSERT INTO items SELECT i, 'row ' || i, i * 0.5 FROM s"
  t0=${EPOCHREALTIME/./}
  for ((n = 0; n < batches; n++)); do
    if ! IFS= read -r -t 120 stamp <&4; then
      echo "batch $((n + 1)) of $batches did not come within 120 s" >&2
      exit 1
    fi
  done
  latency_us=$(awk -v s="$stamp" -v t0="$t0" 'BEGIN {printf "%d\n", s * 1e6 - t0}')
}

# The capture is installed at the agent's start: wait for it before the first burst.
for ((i = 0; ; i++)); do
  [[ $(sqlite3 "$db" "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'") == 3 ]] && break
  if ((i == 600)) || ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "the agent did not set up the capture:" >&2
    cat "$work/agent.log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "agent: $AGENT  broker: 127.0.0.1:$port  flush interval: $FLUSH_INTERVAL  nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
burst
lat=()
for ((r = 0; r < RUNS; r++)); do
  # At a random point of the worker's turn (of the default 1 s).
  sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
  burst
  lat+=("$latency_us")
done
printf '%s\n' "${lat[@]}" | sort -n | awk -v n="$BURST" '{v[NR] = $1} END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%d-row burst, commit to its last batch at the broker: min %.1f ms  median %.1f ms  max %.1f ms  (n=%d)\n",
    n, v[1] / 1000, m / 1000, v[NR] / 1000, NR }'
