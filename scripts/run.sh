#!/usr/bin/env bash
# Installs what the project needs, builds it, starts a mosquitto broker on
# loopback and runs the agent in the foreground with
# examples/managed-profile.yaml, its state under ./run-root, as a managed
# device: the OTA engine takes signed plans, the bundled plug-ins are
# installed, the inventory is collected. The cloud's side is played by the
# commands beside this script (send-plan.sh, call-node.sh, show-inventory.sh,
# send-config.sh) with a development signing key made on the first run in the
# build folder. Ctrl-C stops the agent, then the broker.
# Environment: ZORVIK_MQTT_PORT (broker port; default the first free one from
# 18830), ZORVIK_DEVICE_ID (example-device), ZORVIK_ROOT (./run-root),
# ZORVIK_BIN_DIR (run the programs of an existing build instead of building
# build/; its plug-ins are in ../lib beside it), ZORVIK_DEMO_FILES (the folder
# the files plug-in may read; ~/zorvik-demo-files of the agent's user),
# ZORVIK_DEMO_USER (run as root, the user the agent runs as; zorvik-demo, made
# here as a system user when missing).
# The demonstration stays on this machine: the broker listens on loopback, the
# agent asks no STUN server for a public address and its software scan walks
# the run root, not a home folder (see demo-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [[ -z ${ZORVIK_BIN_DIR:-} ]]; then
  # The release preset (CMakePresets.json), in build/.
  cmake --preset release -B build >/dev/null
  cmake --build build
fi
source scripts/demo-env.sh
bin=$demo_bin
lib=$(dirname "$bin")/lib

export ZORVIK_ROOT=$demo_root
export ZORVIK_DEVICE_ID=$demo_device
root_topic=$demo_topic

# The plug-ins refuse to run as root: run as root, the agent runs as an
# unprivileged user of its own.
demo_choose_user "the agent"
agent_user=$demo_user
as_agent=("${demo_as_user[@]}")
if ((EUID == 0)); then
  if ! "${as_agent[@]}" test -x "$bin/zorvik-agent" -a -r "$PWD/examples/managed-profile.yaml"; then
    echo "user $agent_user cannot reach $bin/zorvik-agent or $PWD/examples: let it search the folders on the way (chmod o+x) or run this script as an ordinary user" >&2
    exit 1
  fi
fi
agent_home=$(getent passwd "$agent_user" | cut -d: -f6)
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

# ---- the cloud's side: trust, bundled plug-ins, consent ----------------------------
# The enrolment record gives the agent the development key as its first
# signing trust, as the cloud's answer to an enrolment would; the bundled
# plug-ins are handed over signed with it, and the agent installs them itself.
export ZORVIK_CERT_DIR=$ZORVIK_ROOT/config/certs
"$bin/zorvik-demo-cloud" metadata "$demo_key" zorvik-local "$ZORVIK_CERT_DIR/metadata.json"
version=$("$bin/zorvik-agent" --version | cut -d' ' -f2)
shopt -s nullglob
plugins=("$lib"/liblumbra_*.so)
shopt -u nullglob
if ((${#plugins[@]})); then
  # A rebuilt plug-in gets a later build stamp, so that it replaces the one
  # installed before.
  stamp=$(stat -c %Y "${plugins[@]}" | sort -n | tail -1)
  echo "== bundled plug-ins, signed with $demo_key" >&2
  "$bin/zorvik-demo-cloud" bundle "$demo_key" "$bin/zorvik-agent" "$version+$stamp" \
    "$ZORVIK_ROOT/bundled-nodes" "${plugins[@]}" >&2
else
  echo "no plug-ins in $lib: the agent runs without bundled plug-ins" >&2
fi

# The reading consent the desktop helper would write: one folder the files
# plug-in may read, with a file or two in it.
demo_files=${ZORVIK_DEMO_FILES:-$agent_home/zorvik-demo-files}
mkdir -p "$demo_files/notes"
[[ -e $demo_files/README.txt ]] || echo "A folder the agent's files plug-in may read." >"$demo_files/README.txt"
[[ -e $demo_files/notes/hello.txt ]] || echo "hello" >"$demo_files/notes/hello.txt"
(
  umask 077
  printf '{"approvedRoots":["%s"],"bindingId":"demo","readApproved":true,"schema":1,"shellEnabled":false}\n' \
    "$demo_files" >"$ZORVIK_ROOT/config/lumbra-read-policy.json"
)
# An application's database for the replication module, as the application
# would keep it; its rows go out as batches on <root>/sync/rows/batch.
export ZORVIK_EXAMPLE_DB=$ZORVIK_ROOT/example-app.db
if [[ ! -s $ZORVIK_EXAMPLE_DB ]]; then
  sqlite3 "$ZORVIK_EXAMPLE_DB" "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL, at TEXT NOT NULL)"
fi

if ((EUID == 0)); then
  chown -R "$agent_user:" "$ZORVIK_ROOT" "$demo_files"
  chown -R root: "$broker_dir"
fi

# ---- agent -------------------------------------------------------------------------
export ZORVIK_TRANSPORT=mqtt
export ZORVIK_SERVER_URL=mqtt://127.0.0.1:$port
# Read while the profile is local; a managed configuration carries its own
# (send-config.sh adds these).
export ZORVIK_PUBLIC_IP_STUN=$demo_public_ip_stun
export ZORVIK_SBOM_SCAN_ROOTS=$demo_scan_roots
export HOME=$agent_home USER=$agent_user LOGNAME=$agent_user
profile=$PWD/examples/managed-profile.yaml

echo "== zorvik-agent --validate --client examples/managed-profile.yaml" >&2
"${as_agent[@]}" "$bin/zorvik-agent" --validate --client "$profile"

cmd_env=""
[[ $port == 18830 ]] || cmd_env+="ZORVIK_MQTT_PORT=$port "
[[ $ZORVIK_DEVICE_ID == example-device ]] || cmd_env+="ZORVIK_DEVICE_ID=$ZORVIK_DEVICE_ID "
[[ $ZORVIK_ROOT == "$PWD/run-root" ]] || cmd_env+="ZORVIK_ROOT=$ZORVIK_ROOT "
[[ -z ${ZORVIK_BIN_DIR:-} ]] || cmd_env+="ZORVIK_BIN_DIR=$ZORVIK_BIN_DIR "
# Rows are written as the application would, as the agent's user.
as_app=""
((EUID == 0)) && as_app="runuser -u $agent_user -- "
cat >&2 <<EOF
== mosquitto on 127.0.0.1:$port (log: $broker_dir/mosquitto.log)
In a second terminal, play the cloud:
  ${cmd_env}bash scripts/send-plan.sh         # a signed one-step plan, and its reports
  ${cmd_env}bash scripts/call-node.sh         # the files plug-in lists $demo_files
  ${cmd_env}bash scripts/show-inventory.sh    # the inventories: digests, rows by kind, first rows
  ${cmd_env}bash scripts/send-config.sh \$(date +%s) '{"name":"managed-2"}'   # a managed configuration
Watch everything the agent publishes:
  mosquitto_sub -h 127.0.0.1 -p $port -v -t '$root_topic/#'
Replicate a row of the example database and watch its batch:
  ${as_app}sqlite3 $ZORVIK_EXAMPLE_DB "INSERT INTO notes(body, at) VALUES('hello', datetime('now'))"
  mosquitto_sub -h 127.0.0.1 -p $port -v -t '$root_topic/sync/#'
Ctrl-C stops the agent (a second Ctrl-C at once) and the broker.
== zorvik-agent --client examples/managed-profile.yaml, as $agent_user
EOF
"${as_agent[@]}" "$bin/zorvik-agent" --client "$profile"
