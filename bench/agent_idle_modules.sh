#!/usr/bin/env bash
# Memory of an idle agent that runs its modules (examples/managed-profile.yaml:
# the OTA engine, node host, inventory and the service-runtime module) against
# a loopback mosquitto: RSS and PSS from /proc/<pid>/smaps_rollup once the
# session is up and before the inventory's boot sweeps have pushed anything,
# then SETTLE_SECONDS (default 20) after the last sweep's report, with the
# mappings summed by kind and whether libcurl or GnuTLS is mapped.
# Usage: bench/agent_idle_modules.sh [build folder]   (default build-bench;
# needs the targets zorvik-agent and zorvik-demo-cloud)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build-bench}" && pwd)
SETTLE_SECONDS=${SETTLE_SECONDS:-20}
AGENT=$BUILD/bin/zorvik-agent
work=$(mktemp -d)
chmod 755 "$work"
broker_pid=""
agent_pid=""
sub_pid=""
cleanup() {
  if [[ -n $agent_pid ]]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $sub_pid ]]; then kill "$sub_pid" 2>/dev/null || true; fi
  if [[ -n $broker_pid ]]; then { kill "$broker_pid" && wait "$broker_pid"; } 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

BROKER_LOG_DEST=stderr source bench/loopback_broker.sh

export ZORVIK_ROOT=$work/root ZORVIK_CERT_DIR=$work/certs
export ZORVIK_TRANSPORT=mqtt ZORVIK_SERVER_URL=mqtt://127.0.0.1:$port ZORVIK_DEVICE_ID=bench-device
export ZORVIK_CLIENT_CERT=$ZORVIK_CERT_DIR/device.crt ZORVIK_CLIENT_KEY=$ZORVIK_CERT_DIR/device.key
export ZORVIK_PUBLIC_IP_STUN=off ZORVIK_SBOM_SCAN_ROOTS=$work/scan NO_COLOR=1
unset ZORVIK_LOG_FILE ZORVIK_DATA_DIR
mkdir -p "$ZORVIK_ROOT" "$ZORVIK_CERT_DIR" "$work/scan"
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/serialNumber=$(cat /proc/sys/kernel/random/uuid)/O=zorvik-local/CN=bench-device" \
  -keyout "$ZORVIK_CLIENT_KEY" -out "$ZORVIK_CLIENT_CERT" 2>/dev/null)
"$BUILD/bin/zorvik-demo-cloud" key "$work/signing-key.pem" >/dev/null
"$BUILD/bin/zorvik-demo-cloud" metadata "$work/signing-key.pem" zorvik-local "$ZORVIK_CERT_DIR/metadata.json" >/dev/null

# The sweeps' reports on the broker, seen from outside the agent.
mosquitto_sub -h 127.0.0.1 -p "$port" -t '#' -F '%t' >"$work/topics" 2>/dev/null &
sub_pid=$!

memory() { # <label>: RSS, PSS and anonymous memory, then the resident memory of each mapped file
  local pid=$agent_pid
  awk -v label="$1" '$1 == "Rss:" {r = $2} $1 == "Pss:" {p = $2} $1 == "Anonymous:" {a = $2}
    END {printf "%s: RSS %.1f MiB  PSS %.1f MiB  anonymous %.1f MiB\n", label, r / 1024, p / 1024, a / 1024}' \
    "/proc/$pid/smaps_rollup"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6; if (name == "") name = "[anon]"; next}
    $1 == "Rss:" {rss[name] += $2}
    END {for (n in rss) if (rss[n] >= 256) printf "    %6.1f MiB  %s\n", rss[n] / 1024, n}' \
    "/proc/$pid/smaps" | sort -rn
  if grep -qE 'libcurl|libgnutls' "/proc/$pid/maps"; then echo "    libcurl or GnuTLS mapped"; else echo "    neither libcurl nor GnuTLS mapped"; fi
}

echo "agent: $AGENT  nproc: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
exec 3< <(exec "$AGENT" --client examples/managed-profile.yaml 2>&1 >/dev/null)
agent_pid=$!
while IFS= read -r line <&3; do
  [[ $line == *"mqtt session established"* ]] && break
done
cat <&3 >"$work/agent.log" &
memory "connected"
# The boot sweeps end with the software, hardware and process reports.
for ((i = 0; i < 600; i++)); do
  n=$(grep -c 'inventory' "$work/topics" || true)
  ((n >= 3)) && break
  sleep 0.1
done
last=$n
while sleep 2; do
  n=$(grep -c 'inventory' "$work/topics" || true)
  ((n == last)) && break
  last=$n
done
echo "inventory messages seen: $n"
sleep "$SETTLE_SECONDS"
memory "after the boot sweeps, ${SETTLE_SECONDS} s idle"
awk '$1 == "VmHWM:" {printf "peak RSS (VmHWM) %.1f MiB\n", $2 / 1024}' "/proc/$agent_pid/status"
