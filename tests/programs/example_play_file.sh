#!/usr/bin/env bash
# The file example playing a file made here by ffmpeg (two seconds of a test
# picture at 25 frames a second with a tone), on a PulseAudio null sink: the
# file must play to its end with frames shown and its sound played.
#   example_play_file.sh EXAMPLE_PLAY_FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v ffmpeg >/dev/null || { echo "example_play_file: ffmpeg is not installed; skipped" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
file=$dir/clip.mp4
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
  -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "$file"
bash "$here/run_with_peer.sh" --expect ' [1-9][0-9]* samples of sound played' pulse "$1" "$file" 30000
