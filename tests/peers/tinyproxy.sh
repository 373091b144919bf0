#!/usr/bin/env bash
# tinyproxy on 127.0.0.1: GET proxying and CONNECT to any port, with Basic
# proxy authentication when a user and password are given.
#   tinyproxy.sh start DIR PORT [USER PASSWORD] | tinyproxy.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cmd=$1 dir=$2
case "$cmd" in
start)
  port=$3
  command -v tinyproxy >/dev/null || { echo "tinyproxy missing" >&2; exit 3; }
  mkdir -p "$dir"
  {
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Allow 127.0.0.1"
    echo "Timeout 60"
    echo "MaxClients 50"
    echo "LogLevel Info"
    echo "LogFile \"$dir/tinyproxy.log\""
    # No ConnectPort line: CONNECT is allowed to every port.
    if [ $# -ge 5 ]; then echo "BasicAuth $4 $5"; fi
  } >"$dir/tinyproxy.conf"
  if [ "$(id -u)" -eq 0 ]; then
    echo "User nobody" >>"$dir/tinyproxy.conf"
    echo "Group nogroup" >>"$dir/tinyproxy.conf"
    chmod 777 "$dir"
  fi
  start_group "$dir" tinyproxy -d -c "$dir/tinyproxy.conf"
  wait_listening "$port" "$dir" || { cat "$dir/out.log" >&2; stop_group "$dir"; exit 1; }
  ;;
stop) stop_group "$dir" ;;
esac
