#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: does nothing (and prints nothing) when everything is present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # the fuzz targets: clang 19, its libFuzzer and sanitizer runtimes, llvm-symbolizer
  clang-19 libclang-rt-19-dev llvm-19
  # libraries
  libsqlite3-dev sqlite3 nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libssl-dev openssl libcurl4-openssl-dev libcpp-httplib-dev libboost-dev
  libplist-dev libplist-utils libre2-dev libzstd-dev zlib1g-dev libarchive-dev libicu-dev
  # the screen host's kept captures are PNG files
  libpng-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-tools libyuv-dev gstreamer1.0-plugins-bad libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice
  tzdata
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine ripgrep socat nodejs jq
  mosquitto mosquitto-clients libmosquitto-dev mosquitto-dev curl tmux zstd strace iproute2 zip unzip
  # system tools the tests drive
  procps util-linux passwd e2fsprogs
  # a screen for the display count and the tests' display session: the X server, xrandr and the RandR library
  xvfb x11-xserver-utils libx11-dev libxrandr-dev
  # the screen host's captures: shared-memory grabs, off-screen window
  # pixmaps, the damaged parts of a streamed screen, the cursor image, and
  # JPEG through TurboJPEG; xwd, cjpeg and tjbench for the capture benchmarks
  libxext-dev libxcomposite-dev libxdamage-dev libxfixes-dev libturbojpeg0-dev x11-apps libjpeg-turbo-progs
  # the screen host's input and keyboard: XTest, the server's keymap through
  # libxkbcommon-x11; xdotool for the input benchmarks
  libxtst-dev libxkbcommon-x11-dev xdotool
  # the screen host's workspace and accessibility: AT-SPI and its bus
  # launcher, openbox as the tests' EWMH window manager; pyatspi and wmctrl
  # for the GUI benchmarks
  libatspi2.0-dev at-spi2-core openbox python3-pyatspi wmctrl
  # a private session bus for the desktop tests, and dbus-send to ask it
  dbus-daemon dbus-bin
  # the desktop app's shell: GTK 3 and WebKitGTK 4.1 (the tray item and its
  # menu are served over GLib's GDBus, which GTK brings)
  libgtk-3-dev libwebkit2gtk-4.1-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  # apt's own lines (each download, each package set up) show the progress
  # of what can take minutes on a fresh machine.
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
