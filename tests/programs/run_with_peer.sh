#!/usr/bin/env bash
# Runs a program with a local peer started for it, stops the peer whatever
# happens and returns the program's status, or 77 (skipped) when the peer is
# not installed.
#   run_with_peer.sh [--expect REGEX]... [--status N] PEER PROGRAM ARGS...
# PEER is one of
#   rtsp   GStreamer's RTSP server (tests/peers/rtsp.sh); @RTSP@ in ARGS
#          becomes rtsp://127.0.0.1:PORT, @RTSP_PORT@ PORT alone (a port
#          another program holds)
#   pulse  a PulseAudio null sink (tests/peers/pulseaudio.sh) as the default
#          sound card, its monitor as the default microphone
#   xvfb   a private X display
#   xvfb-own-net
#          a private X display in a network namespace of its own, reached
#          through its socket file alone (as a container with its own
#          namespace reaches a bind-mounted /tmp/.X11-unix); skipped where
#          no namespace may be made
#   none   no peer (PROGRAM may start its own: run_with_clip.sh ...)
# @DIR@ in ARGS becomes a folder of the run's own, removed after it.
# With --expect, each REGEX must match a line of the program's output or of
# its standard error (where it says why, or what it does instead). With
# --status N the program must exit with N (a failure it is to report)
# instead of 0.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../peers
. "$here/expectations.sh"
read_expectations "$@"
shift "$taken"
peer=$1
shift
dir=$(mktemp -d)
cleanup() {
  case "$peer" in
  rtsp) bash "$peers/rtsp.sh" stop "$dir/rtsp" ;;
  pulse) bash "$peers/pulseaudio.sh" stop "$dir/pulse" ;;
  xvfb | xvfb-own-net) [ ! -f "$dir/xvfb.pid" ] || { kill -TERM -- "-$(cat "$dir/xvfb.pid")" 2>/dev/null || true; } ;;
  esac
  rm -rf "$dir"
}
trap cleanup EXIT
skip() {
  echo "run_with_peer: $1; skipped" >&2
  exit 77
}

rtsp=
rtsp_port=
case "$peer" in
rtsp)
  # A port free a moment ago; another start on a fresh one if it was taken meanwhile.
  for _ in 1 2 3; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    code=0
    bash "$peers/rtsp.sh" start "$dir/rtsp" "$port" || code=$?
    [ "$code" -eq 3 ] && skip "GStreamer's RTSP server is not installed"
    [ "$code" -eq 0 ] && rtsp=rtsp://127.0.0.1:$port && rtsp_port=$port && break
  done
  [ -n "$rtsp" ] || { echo "run_with_peer: the RTSP server did not start" >&2; exit 1; }
  ;;
pulse)
  code=0
  bash "$peers/pulseaudio.sh" start "$dir/pulse" $$ || code=$?
  [ "$code" -eq 3 ] && skip "PulseAudio is not installed"
  [ "$code" -eq 0 ] || { echo "run_with_peer: the PulseAudio daemon did not start" >&2; exit 1; }
  # ALSA's default device goes to a running PulseAudio (libasound2-plugins).
  export PULSE_SERVER=unix:$dir/pulse/native
  pactl set-default-source kelvora_null.monitor
  ;;
xvfb | xvfb-own-net)
  command -v Xvfb >/dev/null || skip "Xvfb is not installed"
  own_net=()
  number=()
  if [ "$peer" = xvfb-own-net ]; then
    # Its abstract socket stays in that namespace; a user namespace makes
    # one where a plain user may not.
    if unshare -n true 2>/dev/null; then
      own_net=(unshare -n)
    elif unshare -rn true 2>/dev/null; then
      own_net=(unshare -rn)
    else
      skip "no network namespace may be made here"
    fi
    # A number far above those other servers take: one of this machine's
    # namespace, not seeing this server's abstract socket, would take the
    # number for free and remove its socket file.
    for n in $(seq $((1000 + $$ % 900)) 1999); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { number=(":$n"); break; }
    done
  fi
  # Without a number Xvfb takes the first free one itself (no race with
  # another test starting one); it writes the number once it accepts clients.
  # The options are the test display's (scripts/xvfb.sh).
  . "$here/../../scripts/xvfb.sh"
  setsid "${own_net[@]}" Xvfb "${number[@]}" -displayfd 3 "${KELVORA_XVFB_OPTIONS[@]}" \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 </dev/null &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 1 400); do
    [ -s "$dir/display" ] && break
    kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$dir/display" ] || { echo "run_with_peer: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  export DISPLAY=:$(head -n1 "$dir/display")
  ;;
none) ;;
*)
  echo "run_with_peer: unknown peer $peer" >&2
  exit 2
  ;;
esac

mkdir "$dir/files"
args=()
for a in "$@"; do
  a=${a//@RTSP_PORT@/$rtsp_port}
  a=${a//@DIR@/$dir/files}
  args+=("${a//@RTSP@/$rtsp}")
done
code=0
"${args[@]}" >"$dir/out" 2>"$dir/err" || code=$?
cat "$dir/out"
cat "$dir/err" >&2
if [ "$code" -ne "$status" ]; then
  echo "run_with_peer: the program exited with $code, not $status" >&2
  # A program that should have succeeded keeps its own status.
  [ "$status" -eq 0 ] && exit "$code"
  exit 1
fi
expectations_met "run_with_peer: the program printed" "$dir/out" "$dir/err" || exit 1
