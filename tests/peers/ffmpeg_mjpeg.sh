#!/usr/bin/env bash
# ffmpeg's HTTP server streaming live multipart MJPEG (a generated 320x240
# clip at 10 fps, chunked body) on http://127.0.0.1:PORT/ to any number of
# clients at once, each from the clip's start (ffmpeg_mjpeg.py); prints that
# address once it listens.
#   ffmpeg_mjpeg.sh start DIR PORT | ffmpeg_mjpeg.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
  port=$3
  command -v ffmpeg >/dev/null || { echo "ffmpeg missing" >&2; exit 3; }
  [ -x /usr/bin/python3 ] || { echo "python3 missing" >&2; exit 3; }
  start_group "$dir" /usr/bin/python3 "$here/ffmpeg_mjpeg.py" "$port"
  wait_listening "$port" "$dir" || { cat "$dir/out.log" >&2 2>/dev/null; stop_group "$dir"; exit 1; }
  echo "http://127.0.0.1:$port/"
  ;;
stop) stop_group "$dir" ;;
esac
