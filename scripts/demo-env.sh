# Sourced by scripts/run.sh and the demo commands beside it: where the
# running demonstration is. Environment: ZORVIK_ROOT (./run-root),
# ZORVIK_MQTT_PORT (else the port run.sh chose, else 18830), ZORVIK_DEVICE_ID
# (example-device), ZORVIK_ROOT_TOPIC (/zorvik/<device id>), ZORVIK_BIN_DIR
# (the programs; build/bin), ZORVIK_DEMO_KEY (the development signing key;
# demo/signing-key.pem in the build folder).
demo_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo_root=${ZORVIK_ROOT:-$demo_repo/run-root}
demo_bin=${ZORVIK_BIN_DIR:-$demo_repo/build/bin}
demo_key=${ZORVIK_DEMO_KEY:-$(dirname "$demo_bin")/demo/signing-key.pem}
demo_device=${ZORVIK_DEVICE_ID:-example-device}
demo_topic=${ZORVIK_ROOT_TOPIC:-/zorvik/$demo_device}
demo_port=${ZORVIK_MQTT_PORT:-}
if [[ -z $demo_port && -r $demo_root/mosquitto/port ]]; then demo_port=$(<"$demo_root/mosquitto/port"); fi
demo_port=${demo_port:-18830}
# What keeps the agent's inventory on this machine: no STUN question to a
# public server for the public address, and the software scan (project lock
# files and the like) walking the run root instead of the agent user's home.
# run.sh puts them in the agent's environment, which it reads while its
# profile is local; a managed agent reads only its managed configuration's
# inventory section, so send-config.sh adds them to a configuration that has
# none.
demo_public_ip_stun=off
demo_scan_roots=$demo_root

# The cloud side's tool, with the broker and topic of the demonstration.
demo_cloud() {
  if [[ ! -x $demo_bin/zorvik-demo-cloud ]]; then
    echo "$demo_bin/zorvik-demo-cloud is missing: start the agent with scripts/run.sh first" >&2
    return 1
  fi
  local command=$1
  shift
  "$demo_bin/zorvik-demo-cloud" "$command" --port "$demo_port" --root "$demo_topic" "$@"
}

# Run as root, the programs of a demonstration that refuse root run as an
# unprivileged user: ZORVIK_DEMO_USER, else zorvik-demo, made here as a system
# user when missing. Sets demo_user (the caller itself when not root) and
# demo_as_user, the command prefix that runs a program as that user (empty
# when not root). $1 names what runs as it, for the message.
demo_choose_user() {
  demo_user=$(id -un)
  demo_as_user=()
  if ((EUID == 0)); then
    demo_user=${ZORVIK_DEMO_USER:-zorvik-demo}
    if ! id "$demo_user" >/dev/null 2>&1; then
      echo "== making the system user $demo_user to run $1 as" >&2
      useradd --system --user-group --create-home --shell /usr/sbin/nologin "$demo_user"
    fi
    demo_as_user=(setpriv --reuid="$demo_user" --regid="$demo_user" --init-groups)
  fi
}
