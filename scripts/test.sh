#!/usr/bin/env bash
# Installs what the project needs and the tests' unprivileged users, builds it (warnings as
# errors) with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test, then builds the
# fuzz targets with clang and runs each for a short fixed number of inputs over its seed corpus
# (scripts/fuzz.sh). Last, it builds the agent and a plug-in as a distribution would ship them
# (optimised) and checks their hardening, and builds the helper of a deploy build whose cloud
# and release feed are a loopback server of the check (scripts/deploy-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-test-users.sh
# A clone elsewhere reuses what another clone compiled (see CMakeLists.txt):
# the cache must hold a whole sanitizer build besides the others.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
BUILD_DIR=${BUILD_DIR:-build-sanitize}
JOBS=${JOBS:-$(nproc)}
# The presets of CMakePresets.json: `test` (sanitizers, tests, warnings as
# errors), then `release` with warnings as errors.
cmake --preset test -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt}
# The unprivileged test user must be able to reach the build's programs.
chmod o+x "$PWD" "$PWD/$BUILD_DIR" 2>/dev/null || true
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600
bash scripts/fuzz.sh
RELEASE_DIR=${RELEASE_DIR:-build-release}
cmake --preset release -B "$RELEASE_DIR" -DZORVIK_WERROR=ON >/dev/null
cmake --build "$RELEASE_DIR" -j "$JOBS" --target zorvik-agent lumbra_files zorvik-screen-source-probe
# The screen source maps GStreamer only once it streams, and never the
# shared C++ runtime into a program of the agent's static one.
probe=$("$RELEASE_DIR/bin/zorvik-screen-source-probe")
if [ "$probe" != "$(printf 'before gstreamer=0 libstdc++=0\nafter gstreamer=1 libstdc++=0')" ]; then
  echo "screen source probe: $probe" >&2
  exit 1
fi
cmake -DFORTIFY=ON -DFILES="$RELEASE_DIR/bin/zorvik-agent;$RELEASE_DIR/lib/liblumbra_files.so" \
  -P cmake/hardening_check.cmake
# The deploy preset with test addresses and keys: its helper reaches the
# configured cloud and verifies releases against the configured key.
DEPLOY_DIR=${DEPLOY_DIR:-build-deploy}
bash scripts/deploy-check.sh "$BUILD_DIR" "$DEPLOY_DIR"
