#!/usr/bin/env bash
# Sets up what is missing, builds the package, the viewer and the examples and
# starts the viewer, which runs until its window is closed; arguments go to the
# viewer (see its --help).
# Without a display (a bare server, CI) it starts a private one with Xvfb.
set -euo pipefail
# The viewer runs in the caller's folder, so a relative --screenshot FILE
# lands there, not in the repository.
caller=$PWD
cd "$(dirname "$0")/.."
BUILD=$(realpath -m "${KELVORA_BUILD_DIR:-$PWD/build/viewer}")

bash scripts/install-deps.sh --run
# The viewer and the examples need only the Qt 6 package; the Qt 5 one is
# built by the full build (README, "Installing"), in a folder of its own.
source scripts/viewer-build.sh
cmake -S . -B "$BUILD" "${KELVORA_VIEWER_CMAKE_OPTIONS[@]}"
# All of this configuration (the Qt 6 package, the viewer, the examples), so that
# `cmake --install` can install from it. CMAKE_BUILD_PARALLEL_LEVEL, when
# set, limits the build's jobs.
cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  source scripts/xvfb.sh
  kelvora_start_xvfb
  trap kelvora_stop_xvfb EXIT
  echo "No display found: the viewer runs on a private, invisible Xvfb display ($DISPLAY)."
  # These options make the viewer quit by itself (see its --help).
  quits=
  for a in "$@"; do
    case "$a" in --screenshot | --quit-after | --help | -h | --version) quits=1 ;; esac
  done
  if [ -z "$quits" ]; then
    echo "It keeps running until stopped with Ctrl+C (or give it --screenshot FILE to save its picture and quit)."
  fi
fi
# Qt wants a private run-time folder and warns on every start without one.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="${TMPDIR:-/tmp}/runtime-$(id -u)"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
(cd "$caller" && "$BUILD/bin/kelvora-viewer" "$@")
