#!/usr/bin/env bash
# The recording example, then its file read back: an H.264 video stream of
# 320 x 240 with frames in it, which FFmpeg decodes to the end without an
# error. With CLIP_SERVER it records the local MJPEG camera (320 x 240),
# without it the picture it paints itself (320 x 240 too).
# With --no-folder it records into a folder that does not exist, with
# --no-frame a camera on a port that refuses: each says why and exits 1,
# and no file is left. The camera that refuses ends the program at once with
# its reason, though the time given is ten minutes.
#   example_record.sh EXAMPLE_RECORD [CLIP_SERVER | --no-folder | --no-frame]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v ffprobe >/dev/null || { echo "example_record: ffprobe is not installed; skipped" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/recording.mp4

# Runs the example with ARGS; it must exit 1, print the line EXPECTED and
# leave no file; what it printed stays in out.
expect_failure() {
  local expected=$1 status=0
  shift
  out=$(timeout 60 "$@" 2>&1) || status=$?
  echo "$out"
  [ "$status" = 1 ] || { echo "example_record: exit status $status, not 1" >&2; exit 1; }
  grep -qxF -- "$expected" <<<"$out" || { echo "example_record: no line \"$expected\"" >&2; exit 1; }
  [ ! -e "$file" ] && [ ! -e "$dir/missing" ] || { echo "example_record: a file was left" >&2; exit 1; }
}

case ${2:-} in
  --no-folder)
    file=$dir/missing/recording.mp4
    expect_failure "cannot record to $file: ffmpeg: Could not open \"$file\": No such file or directory" \
      "$1" "$file" 30000
    exit 0
    ;;
  --no-frame)
    command -v python3 >/dev/null || { echo "example_record: python3 is not installed; skipped" >&2; exit 77; }
    # A port bound and never listening refuses, and no other program takes
    # it while the example runs.
    coproc HOLD { exec python3 -c 'import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1], flush=True); sys.stdin.read()'; }
    read -r port <&"${HOLD[0]}"
    expect_failure "0 frames arrived; nothing was recorded: no frame came from its source" \
      "$1" "$file" "http://127.0.0.1:$port/video.mjpg" 600000
    grep -Eq "^the stream ended \(status [1-9][0-9]*\): .*127\.0\.0\.1:$port" <<<"$out" ||
      { echo "example_record: no line giving the camera's reason" >&2; exit 1; }
    exit 0
    ;;
esac

if [ $# -gt 1 ]; then
  bash "$here/run_with_clip.sh" "$2" "$1" "$file" @URL@ 30000
else
  "$1" "$file" 30000
fi

stream=$(ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$file")
echo "recorded: $stream"
IFS=, read -r codec width height frames <<<"$stream"
[ "$codec" = h264 ] && [ "$width" = 320 ] && [ "$height" = 240 ] ||
  { echo "example_record: not an H.264 stream of 320 x 240" >&2; exit 1; }
# The example stops after 50 frames of the camera at 25 a second: two
# seconds of file, whatever a frame more or less at either end.
[ "${frames:-0}" -ge 10 ] || { echo "example_record: only ${frames:-0} frames in the file" >&2; exit 1; }
errors=$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)
[ -z "$errors" ] || { echo "example_record: the file does not decode cleanly: $errors" >&2; exit 1; }
