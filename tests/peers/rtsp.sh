#!/usr/bin/env bash
# GStreamer's RTSP server (rtsp_server.py) on 127.0.0.1; prints its H.264
# stream's address once it listens (rtsp_server.py lists its other paths).
#   rtsp.sh start DIR PORT [none|basic|digest [PASSWORD]] | rtsp.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
  port=$3
  /usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null ||
    { echo "GStreamer RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) missing" >&2; exit 3; }
  start_group "$dir" /usr/bin/python3 "$here/rtsp_server.py" "$port" "${4:-none}" ${5:+"$5"}
  wait_listening "$port" "$dir" || { cat "$dir/out.log" >&2; stop_group "$dir"; exit 1; }
  echo "rtsp://127.0.0.1:$port/h264"
  ;;
stop) stop_group "$dir" ;;
esac
