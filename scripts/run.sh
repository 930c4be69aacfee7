#!/usr/bin/env bash
# Installs what the project needs, builds it, starts a mosquitto broker on
# loopback and runs the agent in the foreground with examples/profile.yaml,
# its state under ./run-root. Ctrl-C stops the agent, then the broker.
# Environment: ZORVIK_MQTT_PORT (broker port; default the first free one from
# 18830), ZORVIK_DEVICE_ID (example-device), ZORVIK_ROOT (./run-root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_BUILD_TESTS=OFF >/dev/null
cmake --build build

export ZORVIK_ROOT=${ZORVIK_ROOT:-$PWD/run-root}
export ZORVIK_DEVICE_ID=${ZORVIK_DEVICE_ID:-example-device}
root_topic=/zorvik/$ZORVIK_DEVICE_ID
mkdir -p "$ZORVIK_ROOT/mosquitto" "$ZORVIK_ROOT/config/certs"
chmod 700 "$ZORVIK_ROOT" "$ZORVIK_ROOT/config" "$ZORVIK_ROOT/config/certs"

# ---- broker -------------------------------------------------------------------
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [[ -n ${ZORVIK_MQTT_PORT:-} ]]; then
  port=$ZORVIK_MQTT_PORT
  if listening "$port"; then
    echo "port $port on 127.0.0.1 is taken; choose another ZORVIK_MQTT_PORT" >&2
    exit 1
  fi
else
  port=18830
  while listening "$port"; do
    ((++port < 18850)) || { echo "no free port in 18830-18849; set ZORVIK_MQTT_PORT" >&2; exit 1; }
  done
fi

broker_dir=$ZORVIK_ROOT/mosquitto
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  echo "log_dest stderr"
  echo "log_type error"
  echo "log_type warning"
  echo "log_type notice"
  echo "log_type information"
  # Run as root, mosquitto would otherwise switch to its own user.
  if ((EUID == 0)); then echo "user root"; fi
} >"$broker_dir/mosquitto.conf"
echo "$port" >"$broker_dir/port"

# In a session of its own, so that Ctrl-C reaches the agent only and the
# broker is still there for its DISCONNECT.
setsid mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 &
broker_pid=$!
trap '{ kill "$broker_pid" && wait "$broker_pid"; } 2>/dev/null || true; rm -f "$broker_dir/port"' EXIT
for ((i = 0; i < 100; i++)); do
  listening "$port" && break
  if ! kill -0 "$broker_pid" 2>/dev/null; then
    echo "mosquitto did not start:" >&2
    cat "$broker_dir/mosquitto.log" >&2
    exit 1
  fi
  sleep 0.05
done
listening "$port" || { echo "mosquitto is not listening on 127.0.0.1:$port" >&2; exit 1; }

# ---- device certificate ----------------------------------------------------------
# The MQTT transport presents a client certificate even over plain mqtt://;
# a self-signed EC P-256 one does for the loopback broker. The OTA side reads
# the device's platform id (Subject serialNumber) and organisation (Subject O)
# from it, so a certificate without them is made again.
export ZORVIK_CLIENT_CERT=$ZORVIK_ROOT/config/certs/device.crt
export ZORVIK_CLIENT_KEY=$ZORVIK_ROOT/config/certs/device.key
if [[ ! -s $ZORVIK_CLIENT_CERT || ! -s $ZORVIK_CLIENT_KEY ]] ||
  ! openssl x509 -in "$ZORVIK_CLIENT_CERT" -noout -subject 2>/dev/null | grep -q serialNumber; then
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/serialNumber=$(cat /proc/sys/kernel/random/uuid)/O=zorvik-local/CN=$ZORVIK_DEVICE_ID" \
      -keyout "$ZORVIK_CLIENT_KEY" -out "$ZORVIK_CLIENT_CERT" 2>/dev/null
  )
fi
chmod 600 "$ZORVIK_CLIENT_KEY"

# ---- agent -------------------------------------------------------------------------
export ZORVIK_TRANSPORT=mqtt
export ZORVIK_SERVER_URL=mqtt://127.0.0.1:$port

echo "== zorvik-agent --validate --client examples/profile.yaml" >&2
build/bin/zorvik-agent --validate --client examples/profile.yaml

sample='{"name":"managed"}'
helper_env=""
[[ $port == 18830 ]] || helper_env+="ZORVIK_MQTT_PORT=$port "
[[ $ZORVIK_DEVICE_ID == example-device ]] || helper_env+="ZORVIK_DEVICE_ID=$ZORVIK_DEVICE_ID "
hash=$(printf '%s' "$sample" | sha256sum)
hash=${hash%% *}
cat >&2 <<EOF
== mosquitto on 127.0.0.1:$port (log: $broker_dir/mosquitto.log)
Watch what the agent publishes:
  mosquitto_sub -h 127.0.0.1 -p $port -v -t '$root_topic/#'
Send it a managed configuration (each one needs a higher generation):
  mosquitto_pub -h 127.0.0.1 -p $port -q 1 -t '$root_topic/config/desired' -m '{"format_version":1,"generation":$(date +%s),"policy_id":"p","policy_revision":1,"assignment_id":"a","content_hash":"$hash","profile_json":"{\"name\":\"managed\"}","disabled":false}'
or with the helper (computes the hash):
  ${helper_env}bash scripts/send-config.sh \$(date +%s) '{"name":"managed-2"}'
Ctrl-C stops the agent (a second Ctrl-C at once) and the broker.
== zorvik-agent --client examples/profile.yaml
EOF
build/bin/zorvik-agent --client examples/profile.yaml
