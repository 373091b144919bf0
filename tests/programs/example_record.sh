#!/usr/bin/env bash
# The recording example, then its file read back: an H.264 video stream of
# 320 x 240 with frames in it, which FFmpeg decodes to the end without an
# error. With CLIP_SERVER it records the local MJPEG camera (320 x 240),
# without it the picture it paints itself (320 x 240 too).
#   example_record.sh EXAMPLE_RECORD [CLIP_SERVER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v ffprobe >/dev/null || { echo "example_record: ffprobe is not installed; skipped" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/recording.mp4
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
