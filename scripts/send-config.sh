#!/usr/bin/env bash
# Publishes a managed configuration to the agent that scripts/run.sh runs.
# Usage: scripts/send-config.sh <generation> [profile_json]
#   generation    must be higher than the last one the agent took
#   profile_json  the managed profile as JSON text (default {"name":"managed"})
# The content hash is the SHA-256 of the profile text exactly as given.
# Environment: ZORVIK_MQTT_PORT (else the port run.sh chose, else 18830),
# ZORVIK_DEVICE_ID (example-device), ZORVIK_ROOT_TOPIC (/zorvik/<device id>).
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 1 || $# > 2)) || [[ ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <generation> [profile_json]" >&2
  exit 2
fi
generation=$1
profile=${2-'{"name":"managed"}'}

port=${ZORVIK_MQTT_PORT:-}
port_file=${ZORVIK_ROOT:-$PWD/run-root}/mosquitto/port
if [[ -z $port && -r $port_file ]]; then port=$(<"$port_file"); fi
port=${port:-18830}
device=${ZORVIK_DEVICE_ID:-example-device}
root=${ZORVIK_ROOT_TOPIC:-/zorvik/$device}

# The profile text as a JSON string; it must read back byte for byte.
LC_ALL=C  # byte-wise: UTF-8 text passes as it is
rest=${profile//[$'\n\r\t']/}
if [[ $rest == *[[:cntrl:]]* ]]; then
  echo "profile_json holds a control character this script does not escape" >&2
  exit 2
fi
escaped=${profile//\\/\\\\}
escaped=${escaped//\"/\\\"}
escaped=${escaped//$'\n'/\\n}
escaped=${escaped//$'\r'/\\r}
escaped=${escaped//$'\t'/\\t}

hash=$(printf '%s' "$profile" | sha256sum)
hash=${hash%% *}

envelope='{"format_version":1,"generation":'$generation',"policy_id":"p","policy_revision":1,"assignment_id":"a","content_hash":"'$hash'","profile_json":"'$escaped'","disabled":false}'
echo "publishing to $root/config/desired on 127.0.0.1:$port:" >&2
echo "$envelope" >&2
exec mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$root/config/desired" -m "$envelope"
