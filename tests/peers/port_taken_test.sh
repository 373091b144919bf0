#!/usr/bin/env bash
# Each peer script on a port another process already listens on must fail,
# not report the other listener as its own; on a free port it must start.
# A peer that is not installed (its script exits 3) is left out; exits 77
# (skipped) when none is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d)
holder=
cleanup() {
  for peer in lighttpd tinyproxy ffmpeg_mjpeg rtsp; do
    bash "$here/$peer.sh" stop "$top/$peer" 2>/dev/null || true
  done
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
fail() {
  echo "port_taken_test: $*" >&2
  exit 1
}

# Another process holding a port: it listens and never answers.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
while True:
    time.sleep(3600)
' >"$top/held" &
holder=$!
for _ in $(seq 1 400); do
  [ -s "$top/held" ] && break
  kill -0 "$holder" 2>/dev/null || fail "the holder did not start"
  sleep 0.05
done
held=$(cat "$top/held")
[ -n "$held" ] || fail "the holder gave no port"

tried=0
for peer in lighttpd tinyproxy ffmpeg_mjpeg rtsp; do
  code=0
  bash "$here/$peer.sh" start "$top/$peer" "$held" >/dev/null 2>"$top/$peer.err" || code=$?
  [ "$code" -eq 3 ] && { echo "port_taken_test: $peer is not installed; left out" >&2; continue; }
  [ "$code" -ne 0 ] || fail "$peer.sh reported a start on port $held, which another process holds"
  bash "$here/$peer.sh" stop "$top/$peer"
  # The same script on a free port: the check must still see its own listener.
  code=0
  bash "$here/$peer.sh" start "$top/$peer" "$(free_port)" >/dev/null 2>"$top/$peer.err" || code=$?
  [ "$code" -eq 0 ] || { cat "$top/$peer.err" >&2; fail "$peer.sh did not start on a free port ($code)"; }
  bash "$here/$peer.sh" stop "$top/$peer"
  echo "port_taken_test: $peer: fails on a held port, starts on a free one"
  tried=$((tried + 1))
done
[ "$tried" -gt 0 ] || { echo "port_taken_test: no peer is installed; skipped" >&2; exit 77; }
