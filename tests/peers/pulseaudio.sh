#!/usr/bin/env bash
# A private PulseAudio daemon with one null sink ("kelvora_null"), a sound
# card clocked in real time that ALSA's "pulse" device reaches with
# PULSE_SERVER=unix:DIR/native.
#   pulseaudio.sh start DIR [OWNER_PID]
#                              exits 0 when ready, 3 when not installed, 1 on failure;
#                              with OWNER_PID the daemon is stopped when that process ends
#   pulseaudio.sh stop DIR
# The idle null sink runs in 2 s blocks until a reader stays connected to its
# monitor and the sink has been suspended and resumed once; the script does
# both. The reader asks for 20 ms: the sink renders at the shortest latency
# asked of it, and a reader asking none keeps it at 2 s, so a new stream
# would take no sound until the sink's next 2 s boundary (up to 2 s after it
# opened). So every stream plays in real time from its start.
set -u
. "$(dirname "$0")/common.sh"

cmd=$1
dir=$2
case "$cmd" in
start)
  command -v pulseaudio >/dev/null && command -v pactl >/dev/null && command -v parec >/dev/null || exit 3
  mkdir -p "$dir/run" "$dir/home"
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home"
  server="unix:$dir/native"
  start_group "$dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    --load="module-null-sink sink_name=kelvora_null rate=44100" \
    --load="module-always-sink" --log-target=stderr
  for _ in $(seq 1 200); do
    pactl -s "$server" info >/dev/null 2>&1 && break
    kill -0 -- "-$(cat "$dir/pgid")" 2>/dev/null || exit 1
    sleep 0.05
  done
  pactl -s "$server" info >/dev/null 2>&1 || { stop_group "$dir"; exit 1; }
  pactl -s "$server" set-default-sink kelvora_null >/dev/null 2>&1
  # The monitor reader lives in the daemon's process group, so stop ends it too.
  pgid=$(cat "$dir/pgid")
  setsid sh -c "exec parec -s '$server' -d kelvora_null.monitor --raw --latency-msec=20 >/dev/null 2>&1" </dev/null &
  echo $! >"$dir/reader.pid"
  for _ in $(seq 1 100); do
    pactl -s "$server" list short source-outputs 2>/dev/null | grep -q . && break
    sleep 0.05
  done
  pactl -s "$server" suspend-sink kelvora_null 1 && pactl -s "$server" suspend-sink kelvora_null 0 || {
    stop_group "$dir"; exit 1; }
  echo "$pgid" >"$dir/pgid"
  # A test that dies without stopping its peer leaves nothing behind.
  if [ -n "${3:-}" ]; then
    setsid sh -c "while kill -0 $3 2>/dev/null; do sleep 1; done; kill -TERM -$pgid -\$(cat '$dir/reader.pid' 2>/dev/null || echo $pgid) 2>/dev/null" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watcher.pid"
  fi
  exit 0
  ;;
stop)
  if [ -f "$dir/watcher.pid" ]; then
    kill -TERM -- "-$(cat "$dir/watcher.pid")" 2>/dev/null || true
    rm -f "$dir/watcher.pid"
  fi
  if [ -f "$dir/reader.pid" ]; then
    kill -TERM -- "-$(cat "$dir/reader.pid")" 2>/dev/null || true
    rm -f "$dir/reader.pid"
  fi
  stop_group "$dir"
  ;;
esac
