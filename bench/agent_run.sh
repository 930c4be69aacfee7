#!/usr/bin/env bash
# The running agent as a whole process against a loopback mosquitto, with
# examples/profile.yaml over mqtt:// and SSL_CERT_FILE naming the system's
# root bundle (ROOTS, default /etc/ssl/certs/ca-certificates.crt):
#   - start to connected: from just before exec to the "mqtt session
#     established" log line (first start on a new state root, then RUNS starts
#     on the same root: min and median), each run followed by a peer's:
#     `mosquitto_sub -d` from just before exec to its "received CONNACK" line
#     (through `stdbuf -oL`, as it buffers its output on a pipe);
#   - SIGINT to exit: from kill -INT, 0.5 to 1 s after the connect, to the
#     process's end (min and median);
#   - idle: resident and proportional memory (RSS, PSS), CPU time and wake-ups
#     (context switches) of a connected agent over IDLE_SECONDS (default 60),
#     beside an idle `mosquitto_sub` with the same keep-alive connected to the
#     same broker over the same stretch.
# Usage: bench/agent_run.sh [zorvik-agent binary]   (default build-bench/bin/zorvik-agent)
# Environment: RUNS (default 20), IDLE_SECONDS (default 60), ROOTS, PROFILE
# (another profile in place of examples/profile.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."
AGENT=$(realpath "${1:-build-bench/bin/zorvik-agent}")
RUNS=${RUNS:-20}
IDLE_SECONDS=${IDLE_SECONDS:-60}
PROFILE=${PROFILE:-$PWD/examples/profile.yaml}

work=$(mktemp -d)
broker_pid=""
agent_pid=""
sub_pid=""
cleanup() {
  if [[ -n $agent_pid ]]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $sub_pid ]]; then kill -KILL "$sub_pid" 2>/dev/null || true; fi
  if [[ -n $broker_pid ]]; then { kill "$broker_pid" && wait "$broker_pid"; } 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- broker on a free loopback port ----------------------------------------------
BROKER_LOG_DEST=stderr source bench/loopback_broker.sh

# ---- agent environment ---------------------------------------------------------------
export ZORVIK_TRANSPORT=mqtt ZORVIK_SERVER_URL=mqtt://127.0.0.1:$port ZORVIK_DEVICE_ID=bench-device
export ZORVIK_CLIENT_CERT=$work/device.crt ZORVIK_CLIENT_KEY=$work/device.key
export NO_COLOR=1 SSL_CERT_FILE=${ROOTS:-/etc/ssl/certs/ca-certificates.crt}
unset ZORVIK_LOG_FILE ZORVIK_DATA_DIR
# Long-lived, so that no certificate renewal starts: a renewal nobody
# answers holds up the agent's shutdown. The platform id (serialNumber) and
# organisation (O) are there for a PROFILE whose sections start the modules.
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/serialNumber=$(cat /proc/sys/kernel/random/uuid)/O=bench/CN=bench-device" -keyout "$ZORVIK_CLIENT_KEY" -out "$ZORVIK_CLIENT_CERT" 2>/dev/null)

unclean=0

# Starts the agent with its standard error on fd 3 and waits for the
# connected line; sets agent_pid and connect_us.
start_agent() {
  local t0=${EPOCHREALTIME/./} line
  exec 3< <(exec "$AGENT" --client "$PROFILE" 2>&1 >/dev/null)
  agent_pid=$!
  while IFS= read -r line <&3; do
    if [[ $line == *"mqtt session established"* ]]; then
      connect_us=$((${EPOCHREALTIME/./} - t0))
      return 0
    fi
  done
  echo "the agent ended before connecting" >&2
  exit 1
}

# Sends SIGINT and waits for the end of the agent's output, which comes when
# the process exits; sets stop_us.
stop_agent() {
  local t0=${EPOCHREALTIME/./} line rest=""
  kill -INT "$agent_pid"
  while IFS= read -r line <&3; do rest+=$line$'\n'; done
  stop_us=$((${EPOCHREALTIME/./} - t0))
  exec 3<&-
  if [[ $rest == *"exiting anyway"* || $rest == *"forced exit"* ]]; then
    unclean=$((unclean + 1))
    echo "a stop ended through the shutdown watchdog:" >&2
    printf '%s' "$rest" >&2
  fi
  agent_pid=""
}

# Starts `mosquitto_sub -d` and waits for its CONNACK line; sets peer_us.
peer_connect() {
  local t0=${EPOCHREALTIME/./} line pid
  exec 4< <(exec stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p "$port" -i bench-peer -t bench/peer 2>&1)
  pid=$!
  while IFS= read -r line <&4; do
    if [[ $line == *"received CONNACK"* ]]; then
      peer_us=$((${EPOCHREALTIME/./} - t0))
      kill "$pid" 2>/dev/null || true
      exec 4<&-
      return 0
    fi
  done
  echo "mosquitto_sub ended before its CONNACK" >&2
  exit 1
}

stats() { # prints "min … median …" of microsecond values, as milliseconds
  sort -n | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "min %.1f ms  median %.1f ms  max %.1f ms  (n=%d)\n", v[1] / 1000, m / 1000, v[NR] / 1000, NR }'
}

export ZORVIK_ROOT=$work/root
echo "agent: $AGENT  broker: 127.0.0.1:$port  nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"

start_agent
first_connect=$connect_us
stop_agent
awk -v us="$first_connect" 'BEGIN {printf "first start (new state root) to connected: %.1f ms\n", us / 1000}'

connects=() stops=() peers=()
for ((r = 0; r < RUNS; r++)); do
  start_agent
  connects+=("$connect_us")
  # Settled, and at a random point of the main loop's 250 ms turn.
  sleep "0.$((500 + RANDOM % 500))"
  stop_agent
  stops+=("$stop_us")
  peer_connect
  peers+=("$peer_us")
done
echo -n "start to connected: " && printf '%s\n' "${connects[@]}" | stats
echo -n "mosquitto_sub -d:   " && printf '%s\n' "${peers[@]}" | stats
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
awk -v a="$(printf '%s\n' "${connects[@]}" | median)" -v p="$(printf '%s\n' "${peers[@]}" | median)" \
  'BEGIN {printf "start to connected / mosquitto_sub to CONNACK (medians): %.2fx\n", a / p}'
echo -n "SIGINT to exit:     " && printf '%s\n' "${stops[@]}" | stats
if ((unclean)); then echo "stops that needed the shutdown watchdog: $unclean of $((RUNS + 1))"; fi

# ---- idle ---------------------------------------------------------------------------------
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent_pid/status"; }
cpu_ns() { # time on a CPU over all threads of process $1, in nanoseconds (schedstat: finer than clock ticks)
  cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%d\n", n}'
}
switches() { # voluntary + involuntary context switches over all threads of process $1: wake-ups
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'
}

# The peer: a subscriber that does nothing but keep its session, with the
# agent's keep-alive (examples/profile.yaml: 30 s).
mosquitto_sub -h 127.0.0.1 -p "$port" -i bench-idle-peer -k 30 -q 1 -t bench/idle >/dev/null &
sub_pid=$!
start_agent
# Drain the agent's output in the background so it never blocks on a full pipe.
cat <&3 >"$work/idle.log" &
drain_pid=$!
sleep 1
rss0=$(status_kib VmRSS) cpu0=$(cpu_ns "$agent_pid") sw0=$(switches "$agent_pid")
sub_cpu0=$(cpu_ns "$sub_pid") sub_sw0=$(switches "$sub_pid")
sleep "$IDLE_SECONDS"
rss1=$(status_kib VmRSS) hwm=$(status_kib VmHWM) cpu1=$(cpu_ns "$agent_pid") sw1=$(switches "$agent_pid")
sub_cpu1=$(cpu_ns "$sub_pid") sub_sw1=$(switches "$sub_pid")
anon=$(status_kib RssAnon) file=$(status_kib RssFile)
pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$agent_pid/smaps_rollup")
threads=$(status_kib Threads)
awk -v secs="$IDLE_SECONDS" -v pss="$pss" -v rss0="$rss0" -v rss1="$rss1" -v hwm="$hwm" -v threads="$threads" -v anon="$anon" -v file="$file" \
  -v ns="$((cpu1 - cpu0))" -v sw="$((sw1 - sw0))" -v sub_ns="$((sub_cpu1 - sub_cpu0))" -v sub_sw="$((sub_sw1 - sub_sw0))" 'BEGIN {
  printf "idle %d s, connected (from 1 s after the connect): RSS %.1f MiB -> %.1f MiB (%.1f MB; anonymous %.1f, files %.1f), PSS %.1f MiB (%.1f MB), peak (VmHWM) %.1f MiB, %d threads\n",
    secs, rss0 / 1024, rss1 / 1024, rss1 * 1.024 / 1000, anon / 1024, file / 1024, pss / 1024, pss * 1.024 / 1000, hwm / 1024, threads
  printf "idle CPU: agent %.1f ms in %d s (%.4f%% of one core), %d context switches (%.2f/s)\n",
    ns / 1e6, secs, 100 * ns / 1e9 / secs, sw, sw / secs
  printf "idle CPU: mosquitto_sub %.1f ms, %d context switches (%.2f/s); agent/mosquitto_sub CPU %.1fx\n",
    sub_ns / 1e6, sub_sw, sub_sw / secs, (sub_ns > 0 ? ns / sub_ns : 0) }'
kill "$sub_pid"
wait "$sub_pid" 2>/dev/null || true
sub_pid=""
kill -INT "$agent_pid"
wait "$drain_pid" || true
exec 3<&-
agent_pid=""
