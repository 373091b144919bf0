#!/usr/bin/env bash
# The recording example against the local MJPEG camera, then its file read
# back: an H.264 video stream of the camera's size with frames in it, which
# FFmpeg decodes to the end without an error.
#   example_record.sh CLIP_SERVER EXAMPLE_RECORD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v ffprobe >/dev/null || { echo "example_record: ffprobe is not installed; skipped" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/recording.mp4
bash "$here/run_with_clip.sh" "$1" "$2" @URL@ "$file" 30000

stream=$(ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$file")
echo "recorded: $stream"
IFS=, read -r codec width height frames <<<"$stream"
# The clip server's camera is 320 x 240; the example stops after 50 camera frames.
[ "$codec" = h264 ] && [ "$width" = 320 ] && [ "$height" = 240 ] ||
  { echo "example_record: not an H.264 stream of 320 x 240" >&2; exit 1; }
[ "${frames:-0}" -ge 10 ] || { echo "example_record: only ${frames:-0} frames in the file" >&2; exit 1; }
errors=$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)
[ -z "$errors" ] || { echo "example_record: the file does not decode cleanly: $errors" >&2; exit 1; }
