#!/usr/bin/env bash
# Runs a program against a local MJPEG camera: starts clip_server, puts its
# URL in place of every @URL@ argument, runs the program and returns its
# status; the camera is stopped whatever happens.
#   run_with_clip.sh CLIP_SERVER PROGRAM ARGS...
set -euo pipefail
server=$1
shift
dir=$(mktemp -d)
setsid "$server" >"$dir/url" 2>"$dir/err" </dev/null &
pgid=$!
cleanup() {
  kill -TERM -- "-$pgid" 2>/dev/null || true
  wait "$pgid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# The URL line is printed once the port listens.
for _ in $(seq 1 400); do
  [ -s "$dir/url" ] && break
  kill -0 "$pgid" 2>/dev/null || { cat "$dir/err" >&2; exit 1; }
  sleep 0.05
done
url=$(head -n1 "$dir/url")
[ -n "$url" ] || { echo "run_with_clip: the camera did not start" >&2; cat "$dir/err" >&2; exit 1; }
args=()
for a in "$@"; do args+=("${a//@URL@/$url}"); done
"${args[@]}"
