#!/usr/bin/env bash
# ffmpeg serving one client a live multipart MJPEG stream of a generated
# 320x240 clip at 10 fps on http://127.0.0.1:PORT/ (chunked body), then
# exiting.
#   ffmpeg_mjpeg.sh start DIR PORT | ffmpeg_mjpeg.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
  port=$3
  command -v ffmpeg >/dev/null || { echo "ffmpeg missing" >&2; exit 3; }
  start_group "$dir" ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=10 \
    -t 120 -c:v mjpeg -q:v 5 -f mpjpeg -boundary_tag kelvoraframe -listen 1 \
    -content_type 'multipart/x-mixed-replace;boundary=kelvoraframe' "http://127.0.0.1:$port/"
  wait_listening "$port" "$dir" || { cat "$dir/out.log" >&2 2>/dev/null; stop_group "$dir"; exit 1; }
  ;;
stop) stop_group "$dir" ;;
esac
