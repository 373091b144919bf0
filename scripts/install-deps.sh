#!/usr/bin/env bash
# Installs, with apt, only the Debian 12 packages that are missing, so a warm machine pays nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # the thread-sanitizer build of the tests and the fuzz targets: clang with
  # libFuzzer and its sanitizer run-times
  clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the YUV benchmark runs FFmpeg's swscale beside our converters
  libswscale-dev
  # UI framework layer: both Qt generations
  qtbase5-dev qt6-base-dev libgl-dev
  # image coders and compression (libjpeg is loaded at run time; the -dev package gives its header)
  zlib1g-dev libjpeg62-turbo libjpeg62-turbo-dev
  # screen and windows
  libx11-dev libxext-dev libxcb1-dev xvfb x11-utils xauth
  # sound
  libasound2-dev
  # a font for text rendering (no Tahoma on Linux)
  fonts-dejavu-core
  # real peers of the network tests (started by tests/peers on 127.0.0.1)
  lighttpd tinyproxy iproute2 ffmpeg
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-rtsp
  # the GStreamer engine: its headers at build time only; decoders, the window
  # sink, sdpdemux, and gst-launch-1.0 for its benchmark
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-libav gstreamer1.0-x
  gstreamer1.0-plugins-bad gstreamer1.0-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
