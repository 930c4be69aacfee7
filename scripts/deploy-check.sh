#!/usr/bin/env bash
# The deploy build, end to end: configures the `deploy` preset with addresses
# on a loopback HTTPS server of this check and with key pairs made for it,
# builds the helper alone, signs the bundle's release receipt as the release
# pipeline would, then runs the built helper as the test user:
#  - `onboard` reaches the configured cloud (the server sees its sign-in
#    request), and
#  - `check-updates` takes a release feed signed with the configured release
#    key and refuses one signed with another key.
# The helper trusts the server's CA through SSL_CERT_FILE, the standard
# OpenSSL override its HTTP client reads; the deploy build has no trust of
# its own for tests.
#   bash scripts/deploy-check.sh <build with tests> [<deploy build folder>]
# The first folder holds the test server (tests/zorvik-test-https-files).
# Where the system allows it, the server and the helper run in a network
# namespace of their own, so the release host's port 443 is always free.
set -euo pipefail

if [ "${1:-}" = "--run" ]; then
  shift
  mode=run
else
  mode=all
fi

cd "$(dirname "$0")/.."
TEST_BUILD=${1:?the build with tests (its tests/zorvik-test-https-files)}
DEPLOY_DIR=${2:-build-deploy}
# Relative folders are the checkout's; absolute ones stand as given.
[[ $TEST_BUILD == /* ]] || TEST_BUILD=$PWD/$TEST_BUILD
[[ $DEPLOY_DIR == /* ]] || DEPLOY_DIR=$PWD/$DEPLOY_DIR
WORK="$DEPLOY_DIR/deploy-check"
SERVER="$TEST_BUILD/tests/zorvik-test-https-files"
HELPER="$DEPLOY_DIR/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper"
KEY_ID=lumbra-release-2026-01
FEED_VERSION=1.4.0

fail() {
  echo "deploy check: $*" >&2
  exit 1
}

# The raw 32 bytes of an Ed25519 key's public half, in Base64.
raw_public_key() {
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | openssl base64 -A
}

# A signed release envelope of the JSON payload in file $1, signed with key $2.
signed_envelope() {
  openssl pkeyutl -sign -rawin -inkey "$2" -in "$1" -out "$1.sig"
  printf '{"keyId":"%s","payload":"%s","signature":"%s"}' "$KEY_ID" "$(openssl base64 -A -in "$1")" \
    "$(openssl base64 -A -in "$1.sig")"
  rm -f "$1.sig"
}

helper_version() {
  sed -n 's/.*kHelperVersion = "\([^"]*\)".*/\1/p' helper/support/src/support/version.hpp
}

native_arch() {
  case "$(uname -m)" in
    x86_64) echo amd64 ;;
    aarch64) echo arm64 ;;
    *) fail "no release architecture for $(uname -m)" ;;
  esac
}

# A free loopback port (nothing answers a connection there).
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "no free port found"
}

configure_and_build() {
  [ -x "$SERVER" ] || fail "$SERVER is not built"
  # The key pairs are kept across runs: the same keys, the same objects.
  rm -rf "$WORK/feed" "$WORK/home"
  mkdir -p "$WORK/keys" "$WORK/feed/channels/alpha"
  for key in release other-release execution; do
    [ -f "$WORK/keys/$key.pem" ] || openssl genpkey -algorithm ed25519 -out "$WORK/keys/$key.pem"
  done
  local release_key execution_key port
  release_key=$(raw_public_key "$WORK/keys/release.pem")
  execution_key=$(raw_public_key "$WORK/keys/execution.pem" | tr '+/' '-_' | tr -d '=')
  port=$(free_port)
  echo "$port" >"$WORK/cloud-port"
  cmake --preset deploy -B "$DEPLOY_DIR" -DZORVIK_WERROR=ON \
    "-DZORVIK_LUMBRA_CLOUD_BASE_URL=https://localhost:$port" \
    "-DZORVIK_LUMBRA_EARLIER_CLOUD_BASE_URL=https://127.0.0.1:$port" \
    -DZORVIK_LUMBRA_RELEASE_HOST=localhost -DZORVIK_LUMBRA_RELEASE_ALTERNATE_HOST=127.0.0.1 \
    "-DZORVIK_LUMBRA_RELEASE_PUBLIC_KEY=$release_key" "-DZORVIK_LUMBRA_RELEASE_KEY_ID=$KEY_ID" \
    "-DZORVIK_EXECUTION_KEY=$execution_key" "-DZORVIK_UPDATE_BASE_URL=https://localhost:$port/updates" >/dev/null
  cmake --build "$DEPLOY_DIR" -j "${JOBS:-$(nproc)}" --target zorvik-lumbra-helper

  # What the release pipeline adds to a deploy build's bundle: the receipt of
  # the agent and launcher it carries, signed with the release key.
  local resources="$DEPLOY_DIR/Zorvik Lumbra.app/Contents/Resources"
  cmake "-DAGENT=$resources/zorvik-agent" "-DLAUNCHER=$resources/zorvik-launcher" \
    "-DOUTPUT=$resources/initial-release.json" "-DPRIVATE_KEY=$WORK/keys/release.pem" "-DKEY_ID=$KEY_ID" \
    -DOPENSSL="$(command -v openssl)" -DHOST=localhost \
    "-DVERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$DEPLOY_DIR/CMakeCache.txt")" \
    "-DMIN_HELPER=$(helper_version)" -P helper/release_receipt.cmake

  # The feed, once signed with the release key and once with another.
  local now arch
  now=$(date +%s)
  arch=$(native_arch)
  printf '%s' "{\"artifacts\":[{\"arch\":\"$arch\",\"component\":\"zorvik-lumbra-app\",\"minHelperVersion\":\"$(helper_version)\",\"platform\":\"macos\",\"sha256\":\"$(printf x | sha256sum | cut -c1-64)\",\"size\":1,\"url\":\"https://localhost/releases/$FEED_VERSION/macos-$arch/ZorvikLumbra.zip\",\"version\":\"$FEED_VERSION\"}],\"channel\":\"alpha\",\"expiresAt\":$((now + 86400)),\"issuedAt\":$now,\"schema\":1,\"sequence\":7}" \
    >"$WORK/feed.json"
  signed_envelope "$WORK/feed.json" "$WORK/keys/release.pem" >"$WORK/feed-signed.json"
  signed_envelope "$WORK/feed.json" "$WORK/keys/other-release.pem" >"$WORK/feed-foreign.json"
}

# Runs the built helper's command $1 as the test user with the request $2;
# its output lands in $WORK/$1.out. The helper's own status is kept in
# $WORK/$1.status.
run_helper() {
  local status=0
  printf '%s' "$2" | setpriv --reuid=zorvik-test --regid=zorvik-test --init-groups \
    env -i HOME="$WORK/home" PATH=/usr/bin:/bin SSL_CERT_FILE="$WORK/ca.pem" "$HELPER" "$1" --json \
    >"$WORK/$1.out" 2>"$WORK/$1.err" || status=$?
  echo "$status" >"$WORK/$1.status"
}

# Waits for the server's line $1, reading its output as it comes.
wait_for_line() {
  local line
  while IFS= read -r -t 30 line <&"${SERVER_PROC[0]}"; do
    echo "$line" >>"$WORK/server.log"
    [ "$line" = "$1" ] && return 0
  done
  fail "the server never printed '$1' (its log: $(cat "$WORK/server.log" 2>/dev/null))"
}

run_checks() {
  local port
  port=$(cat "$WORK/cloud-port")
  [ "$(id -u)" = 0 ] && ip link set lo up 2>/dev/null || true
  rm -rf "$WORK/home" "$WORK/server.log"
  # A user's home as the helper finds one, with Library/Application Support.
  install -d -m 0700 -o zorvik-test -g zorvik-test "$WORK/home" "$WORK/home/Library" \
    "$WORK/home/Library/Application Support"
  chmod o+x "$PWD" "$DEPLOY_DIR" "$WORK"
  cp "$WORK/feed-signed.json" "$WORK/feed/channels/alpha/manifest.json"
  coproc SERVER_PROC { exec "$SERVER" "$WORK/ca.pem" "$WORK/feed" 443 "$port"; }
  wait_for_line ready

  run_helper onboard '{"deviceName":"Deploy Check","approvedRoots":[],"consent":{"readFiles":false,"shell":false,"privileged":false,"startAtLogin":false,"automaticUpdates":false}}'
  wait_for_line "$port POST /oauth/device_authorization"
  # The server answers 404: the helper read the cloud's answer (no network
  # or certificate failure) and stops before any sign-in.
  if [ "$(cat "$WORK/onboard.status")" != 1 ] || ! grep -q '"code":"OAUTH_FAILED"' "$WORK/onboard.out"; then
    fail "onboard did not end with the cloud's refusal: $(cat "$WORK/onboard.out" "$WORK/onboard.err")"
  fi

  run_helper check-updates ''
  wait_for_line "443 GET /channels/alpha/manifest.json"
  grep -q "\"event\":\"update\".*\"state\":\"available\",\"version\":\"$FEED_VERSION\"" "$WORK/check-updates.out" ||
    fail "a feed signed with the release key was not taken: $(cat "$WORK/check-updates.out" "$WORK/check-updates.err")"

  cp "$WORK/feed-foreign.json" "$WORK/feed/channels/alpha/manifest.json"
  run_helper check-updates ''
  wait_for_line "443 GET /channels/alpha/manifest.json"
  grep -q '"code":"SIGNATURE_INVALID"' "$WORK/check-updates.out" ||
    fail "a feed signed with another key was not refused: $(cat "$WORK/check-updates.out" "$WORK/check-updates.err")"

  exec {SERVER_PROC[1]}>&-
  wait "$SERVER_PROC_PID" || fail "the server ended with status $?"
  echo "deploy check: onboard reached https://localhost:$port, check-updates verified the feed against the configured key"
}

if [ "$mode" = run ]; then
  run_checks
  exit 0
fi
configure_and_build
if unshare --net true 2>/dev/null; then
  exec unshare --net bash "$0" --run "$TEST_BUILD" "$DEPLOY_DIR"
fi
run_checks
