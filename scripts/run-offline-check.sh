#!/usr/bin/env bash
# Runs the demonstration of scripts/run.sh where only loopback exists (a
# network namespace of its own) with every connect and send of its processes
# recorded by strace, and fails unless the agent logs "mqtt session
# established", the commands beside run.sh succeed before and after a managed
# configuration, Ctrl-C ends the run, and no process tried an address outside
# the machine (nor a name server). Needs root (for the namespace) and strace;
# the packages are installed first, outside the namespace.
# Environment: ZORVIK_BIN_DIR (the programs of an existing build, as for
# run.sh; else run.sh builds build/ inside the namespace), CHECK_DIR (where
# the run's root, output and trace are kept; a new folder under /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} != --inside ]]; then
  if ((EUID != 0)); then
    echo "$0: a network namespace needs root" >&2
    exit 1
  fi
  bash scripts/install-deps.sh
  command -v strace >/dev/null || {
    echo "$0: strace is missing" >&2
    exit 1
  }
  # A process namespace as well: whatever the run leaves (a broker, a
  # plug-in's child) ends with the check.
  exec unshare --net --pid --fork --mount-proc -- bash "$0" --inside
fi

ip link set lo up
dir=${CHECK_DIR:-$(mktemp -d /tmp/zorvik-offline-check.XXXXXX)}
mkdir -p "$dir"
# The agent's user must reach its root.
chmod 755 "$dir"
export ZORVIK_ROOT=$dir/root NO_COLOR=1
unset ZORVIK_MQTT_PORT
source scripts/demo-env.sh
echo "== offline check in $dir" >&2

fail() {
  echo "offline check FAILED: $*" >&2
  tail -5 "$dir/run.err" >&2
  echo "(run.sh's output: $dir/run.err; the traces: $dir/net.trace.*)" >&2
  exit 1
}

tracer=
run_pid=
# Starts run.sh in the background, each connect and send of it and of every
# process it starts recorded in net.trace.<n>.
runs=0
start_run() {
  runs=$((runs + 1))
  : >"$dir/run.err"
  strace -f -qq --seccomp-bpf -e trace=connect,sendto,sendmsg,sendmmsg -e signal=none -o "$dir/net.trace.$runs" \
    setsid bash scripts/run.sh >>"$dir/run.out" 2>"$dir/run.err" &
  tracer=$!
  # A build from nothing may come first: no time limit until the agent starts.
  wait_for "^== zorvik-agent --client" 1 86400
  run_pid=$(ps -o pid= --ppid "$tracer" | head -1 | tr -d ' ')
  [[ -n $run_pid ]] || fail "run.sh's process is not found"
  wait_for "mqtt session established" 1 120
}
# Ctrl-C, as in run.sh's terminal; run.sh must end, its broker with it.
stop_run() {
  echo "== Ctrl-C" >&2
  kill -INT -- "-$run_pid"
  for ((i = 0; i < 120; i++)); do
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.5
  done
  kill -0 "$tracer" 2>/dev/null && fail "run.sh still runs 60 s after Ctrl-C"
  cat "$dir/run.err" >>"$dir/run.err.all"
  run_pid=
}

# Waits until run.sh's standard error holds `count` lines matching `pattern`.
wait_for() {
  local pattern=$1 count=$2 seconds=$3
  local end=$((SECONDS + seconds))
  while (($(grep -c -- "$pattern" "$dir/run.err" || true) < count)); do
    kill -0 "$tracer" 2>/dev/null || fail "run.sh ended before \"$pattern\""
    ((SECONDS < end)) || fail "no \"$pattern\" (x$count) within $seconds s"
    sleep 0.5
  done
}

# Runs a command beside run.sh; its output must hold `expected`.
demo() {
  local expected=$1
  shift
  echo "== $*" >&2
  local out
  out=$("$@" 2>&1) || fail "$* ended with status $?: $out"
  [[ $out == *"$expected"* ]] || fail "$* printed no \"$expected\": $out"
}

# The inventory's sweep at start (within 30 s, then the collectors' own
# time): its hardware part asks for the public address, its software part
# walks the scan roots.
wait_for_sweeps() {
  wait_for "inventory report store status kind=policy" 1 300
}

start_run
shopt -s nullglob
plugins=("$(dirname "$demo_bin")"/lib/liblumbra_*.so)
shopt -u nullglob
wait_for "bundled node installed" "${#plugins[@]}" 180
port=$(<"$ZORVIK_ROOT/mosquitto/port")
demo '"status":"installed"' bash scripts/send-plan.sh
demo "return_code 0" bash scripts/call-node.sh
demo "hardware " bash scripts/show-inventory.sh

# A managed configuration, as the README shows it.
mosquitto_sub -h 127.0.0.1 -p "$port" -t "$demo_topic/config/reported" >"$dir/reported.txt" 2>&1 &
sub=$!
sleep 1
demo "publishing" bash scripts/send-config.sh "$(date +%s)" '{"name":"managed-2"}'
for ((i = 0; i < 240; i++)); do
  grep -q '"state":"applied"' "$dir/reported.txt" && break
  sleep 0.5
done
kill "$sub" 2>/dev/null || true
grep -q '"state":"applied"' "$dir/reported.txt" || fail "the managed configuration was not applied: $(cat "$dir/reported.txt")"
wait_for_sweeps
stop_run

# Started again, the agent runs under the managed configuration it keeps,
# whose inventory section alone says what its collectors do.
start_run
demo "hardware " bash scripts/show-inventory.sh
demo '"status":"installed"' bash scripts/send-plan.sh
wait_for_sweeps
stop_run

# Every address a process of the run connected or sent to: loopback only,
# and no name server (a lookup would leave the machine).
addresses=$(grep -hoE 'sin_port=htons\([0-9]+\), sin_addr=inet_addr\("[^"]*"\)|sin6_port=htons\([0-9]+\), [^)]*\), inet_pton\(AF_INET6, "[^"]*"' \
  "$dir"/net.trace.* | sed -E 's/^sin6?_port=htons\(([0-9]+)\).*"([^"]*)"\)?$/\2 \1/' | sort | uniq -c)
echo "== addresses the run's processes connected or sent to (count, address, port):" >&2
echo "$addresses" >&2
outside=$(awk '$2 !~ /^(127\.|::1$|::ffff:127\.)/ || $3 == 53' <<<"$addresses")
[[ -z $outside ]] || fail "the run tried addresses outside the machine: $outside"
grep -qE "^ *[0-9]+ 127\.0\.0\.1 $port\$" <<<"$addresses" || fail "the trace shows no connection to the broker on 127.0.0.1:$port"
echo "offline check passed: the agent connected, the demonstration completed, nothing left the machine" >&2
