#!/usr/bin/env bash
# The file example playing a file made here by ffmpeg (two seconds of a test
# picture at 25 frames a second with a tone).
#   example_play_file.sh EXAMPLE_PLAY_FILE [--no-sound | --missing-file]
# On a PulseAudio null sink the file must play to its end with frames shown
# and its sound played. With --no-sound, ALSA is given a configuration that
# defines no device at all: the picture must still play, and the program must
# say why there is no sound and exit 1. With --missing-file it is given a
# file that does not exist: it must exit 1 and print the camera's reason.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "example_play_file: $*" >&2
  exit 1
}
# An empty file as ALSA's whole configuration: "default" names no device,
# whatever this machine has.
: >"$dir/no-devices.conf"
# Runs the example on FILE with no sound device, shows what it printed and
# sets code to its exit status.
run_without_sound() {
  code=0
  ALSA_CONFIG_PATH=$dir/no-devices.conf "$1" "$2" 30000 >"$dir/out" 2>"$dir/err" || code=$?
  cat "$dir/out"
  cat "$dir/err" >&2
}

if [ "${2:-}" = --missing-file ]; then
  run_without_sound "$1" "$dir/missing.mp4"
  [ "$code" -eq 1 ] || fail "exit status $code for a missing file, not 1"
  grep -Eq "^the file ended \(status [1-9][0-9]*\): no such file: $dir/missing.mp4\$" "$dir/err" ||
    fail "no line giving the end's status and the camera's reason for the missing file"
  exit 0
fi

command -v ffmpeg >/dev/null || { echo "example_play_file: ffmpeg is not installed; skipped" >&2; exit 77; }
file=$dir/clip.mp4
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
  -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "$file"
if [ "${2:-}" != --no-sound ]; then
  exec bash "$here/run_with_peer.sh" --expect ' [1-9][0-9]* samples of sound played' pulse "$1" "$file" 30000
fi

run_without_sound "$1" "$file"
[ "$code" -eq 1 ] || fail "exit status $code without a sound device, not 1"
grep -Eq '^[1-9][0-9]* frames arrived, no sound played: .*default' "$dir/out" ||
  fail "no line saying that frames arrived and why no sound played"
grep -q '^no sound: .*default' "$dir/err" || fail "no reason printed when the player did not start"
