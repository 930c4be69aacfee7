# Sourced by the helper's whole-process benchmarks: the build folder from the
# first argument (default build-bench), the rounds, the unprivileged test user
# the helper runs as, and a work folder under /srv (removed on exit) holding
# bin/ with the helper, the agent, the launchctl stand-in and the round-trip
# tool, the user's home, rounds/ for hyperfine and standins/ for the
# stand-in's state; then an enrolled install made by the round-trip tool's
# setup with the built agent selected. Sets BUILD, USER_NAME, ROUNDS, RUNS,
# work, helper, root and as_user; exports HOME, PATH and
# ZORVIK_STANDIN_STATE_DIR.
BUILD=$(cd "${1:-build-bench}" && pwd)
USER_NAME=${BENCH_USER:-zorvik-test}
ROUNDS=${ROUNDS:-10}
RUNS=${RUNS:-30}
as_user() { setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --clear-groups "$@"; }

work=$(mktemp -d /srv/zorvik-lumbra-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/bin" "$work/home/Library/Application Support" "$work/rounds" "$work/standins"
cp "$BUILD/bin/zorvik-lumbra-helper" "$BUILD/bin/zorvik-agent" "$BUILD/bin/launchctl" \
  "$BUILD/bench/lumbra_consent_round_trip" "$work/bin/"
chmod -R 755 "$work/bin"
chown -R "$USER_NAME:" "$work/home" "$work/rounds" "$work/standins"
chmod -R 700 "$work/home" "$work/standins"
export HOME="$work/home" PATH=/usr/bin:/bin ZORVIK_STANDIN_STATE_DIR="$work/standins"
helper="$work/bin/zorvik-lumbra-helper"
root="$HOME/Library/Application Support/ZorvikLumbra"
as_user "$work/bin/lumbra_consent_round_trip" setup "$work/bin/zorvik-agent"
