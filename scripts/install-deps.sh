#!/usr/bin/env bash
# Installs, with apt, only the Debian 12 packages that are missing, so a warm machine pays nothing.
#   install-deps.sh          everything: building both packages, the tests, fuzzing, benchmarks
#   install-deps.sh --run    only what scripts/run.sh needs to build and show the viewer
#   ... --list               prints the packages instead (one a line), installs nothing
set -euo pipefail

# What scripts/run.sh needs: the toolchain, the Qt 6 package's build
# dependencies and what the viewer loads at run time (also part of the full
# list). scripts/check-run-deps.py (run by scripts/test.sh) fails when the
# viewer's build uses a package this list does not bring in.
RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  # capture devices and the media player: Qt 6 Multimedia
  qt6-multimedia-dev
  # the engines' headers: their types and record layouts at build time (the
  # libraries themselves are loaded on first use, never linked)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  zlib1g-dev libjpeg62-turbo libjpeg62-turbo-dev
  libx11-dev libxext-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev xvfb x11-utils xauth
  libasound2-dev
  fonts-dejavu-core
)

PACKAGES=(
  # toolchain, and python3 for the run-list check (scripts/check-run-deps.py)
  g++ cmake ninja-build pkg-config git python3
  # the thread-sanitizer build of the tests and the fuzz targets: clang with
  # libFuzzer and its sanitizer run-times; lld links the clang builds of scripts/test.sh
  clang libclang-rt-14-dev lld
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the YUV benchmark runs FFmpeg's swscale beside our converters
  libswscale-dev
  # the FFmpeg binding reads the 5.x records through their headers (the libraries load at run time)
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  # UI framework layer: both Qt generations
  qtbase5-dev qt6-base-dev libgl-dev
  # capture devices and the media player: Qt Multimedia of both generations
  qt6-multimedia-dev qtmultimedia5-dev libqt5multimedia5-plugins
  # image coders and compression (libjpeg is loaded at run time; the -dev package gives its header)
  zlib1g-dev libjpeg62-turbo libjpeg62-turbo-dev
  # screen and windows
  libx11-dev libxext-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev xvfb x11-utils xauth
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
  # the FFmpeg roads' frame-size tests run under valgrind's memcheck (scripts/test.sh)
  valgrind
  # the sound tests' timed device (a PulseAudio null sink through ALSA's "pulse" device) and their WAV maker
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox
)

LIST=0
for arg in "$@"; do
  case "$arg" in
    --run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
    --list) LIST=1 ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
if [ $LIST = 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

# One dpkg-query for the whole list; apt runs only when something is missing.
declare -A installed=()
while read -r name state; do
  [ "$state" = "installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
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
