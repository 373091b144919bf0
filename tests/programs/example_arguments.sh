#!/usr/bin/env bash
# The examples given a number they cannot take (a port past 65535, a word
# for a time, a negative or too large number): each must refuse it with its
# usage and exit status 2, before it starts anything.
#   example_arguments.sh BIN_DIR
set -uo pipefail
bin=$1
url=http://127.0.0.1:1/video.mjpg
failed=0
# example | arguments | the number's name | the refused text
while IFS='|' read -r example args what text; do
  [ -n "$example" ] || continue
  read -ra argv <<<"$args"
  code=0
  err=$(timeout 60 "$bin/example_$example" "${argv[@]}" 2>&1 >/dev/null) || code=$?
  expected="^example_$example: $what takes a number from 0 to [0-9]+ \\($text is not\\)$"
  if [ "$code" -ne 2 ] || ! grep -Eq -- "$expected" <<<"$err" || ! grep -q "^usage: example_$example " <<<"$err"; then
    echo "example_arguments: example_$example $args: exit status $code, printed:" >&2
    echo "$err" >&2
    failed=1
  fi
done <<TABLE
sender_receiver|$url 1000 99999|PORT|99999
sender_receiver|$url 1000 abc|PORT|abc
sender_receiver|$url abc|MS|abc
media_server|$url 1000 70000|PORT|70000
media_server|$url 12ms|MS|12ms
camera_view|$url abc|MS|abc
multi_view|$url -5|MS|-5
rtsp_camera|rtsp://127.0.0.1:1/h264 abc|MS|abc
record|/nonexistent/r.mp4 abc|MS|abc
play_file|/nonexistent/f.mp4 abc|MS|abc
audio|99999999999|MS|99999999999
desktop|abc|MONITOR|abc
desktop|0 x|MS|x
TABLE
exit "$failed"
