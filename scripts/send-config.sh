#!/usr/bin/env bash
# Publishes a managed configuration to the agent that scripts/run.sh runs.
# Usage: scripts/send-config.sh <generation> [profile_json]
#   generation    must be higher than the last one the agent took
#   profile_json  the managed profile as JSON text (default {"name":"managed"})
# A profile without an "inventory" section gets the demonstration's (no STUN
# question to a public server, the software scan inside the run root; see
# demo-env.sh), since a managed agent takes its collector settings from there
# alone. The content hash is the SHA-256 of the profile text as sent.
# Environment: see scripts/demo-env.sh.
set -euo pipefail
source "$(dirname "$0")/demo-env.sh"

if (($# < 1 || $# > 2)) || [[ ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <generation> [profile_json]" >&2
  exit 2
fi
generation=$1
profile=${2-'{"name":"managed"}'}

port=$demo_port
root=$demo_topic

LC_ALL=C  # byte-wise: UTF-8 text passes as it is
rest=${profile//[$'\n\r\t']/}
if [[ $rest == *[[:cntrl:]]* ]]; then
  echo "profile_json holds a control character this script does not escape" >&2
  exit 2
fi

# `text` as the body of a JSON string.
json_text() {
  local t=${1//\\/\\\\}
  t=${t//\"/\\\"}
  t=${t//$'\n'/\\n}
  t=${t//$'\r'/\\r}
  printf '%s' "${t//$'\t'/\\t}"
}

if [[ $profile != *'"inventory"'* ]]; then
  inventory='"inventory":{"public_ip_stun":"'$(json_text "$demo_public_ip_stun")'","sbom_scan_roots":["'$(json_text "$demo_scan_roots")'"]}'
  body=${profile%"${profile##*[![:space:]]}"}
  body=${body#"${body%%[![:space:]]*}"}
  if [[ $body == '{'*'}' ]]; then
    inner=${body:1:${#body}-2}
    if [[ -z ${inner//[[:space:]]/} ]]; then
      profile="{$inventory}"
    else
      profile="${body%\}},$inventory}"
    fi
  fi
fi

# The profile text as a JSON string; it must read back byte for byte.
escaped=$(json_text "$profile")

hash=$(printf '%s' "$profile" | sha256sum)
hash=${hash%% *}

envelope='{"format_version":1,"generation":'$generation',"policy_id":"p","policy_revision":1,"assignment_id":"a","content_hash":"'$hash'","profile_json":"'$escaped'","disabled":false}'
echo "publishing to $root/config/desired on 127.0.0.1:$port:" >&2
echo "$envelope" >&2
exec mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$root/config/desired" -m "$envelope"
