#!/usr/bin/env bash
# Runs a program three times with an X display it cannot use: DISPLAY set
# but empty, a display where nothing listens, and one that takes the
# connection and never answers. Each time it must say that it draws off
# screen and end as it would off screen (status 0, or N), never abort in Qt
# or hang.
#   dead_display.sh [--expect REGEX]... [--status N] COMMAND...
# @DISPLAY@ in COMMAND becomes `env DISPLAY=...` with no Qt platform and no
# Wayland display named, put before the program itself (a helper before it,
# such as run_with_clip.sh, keeps the test's own environment). @DIR@ becomes
# a folder of the test's own, @REFUSED@ a loopback port that refuses
# connections. With --expect, each REGEX must match a line of the program's
# output or error.
set -euo pipefail
. "$(dirname "$0")/expectations.sh"
read_expectations "$@"
shift "$taken"
command -v python3 >/dev/null || { echo "dead_display: python3 is not installed; skipped" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Two ports held while the program runs: one bound and not listening (a
# connection is refused), one listening and never read (a connection is taken
# and nothing comes back). Display N is TCP port 6000 + N.
coproc HOLD { exec python3 -c 'import socket, sys
refused = socket.socket(); refused.bind(("127.0.0.1", 0))
mute = socket.socket(); mute.bind(("127.0.0.1", 0)); mute.listen(8)
print(refused.getsockname()[1], mute.getsockname()[1], flush=True); sys.stdin.read()'; }
read -r refused mute <&"${HOLD[0]}"
[ "$refused" -gt 6000 ] && [ "$mute" -gt 6000 ] ||
  { echo "dead_display: ports $refused and $mute are below the X range; skipped" >&2; exit 77; }

name=
for a in "$@"; do
  [ "$a" = @DISPLAY@ ] && name=found && continue
  [ "$name" = found ] && name=$(basename "$a") && break
done
[ -n "$name" ] && [ "$name" != found ] || { echo "dead_display: no @DISPLAY@ before the program" >&2; exit 2; }
expect+=("^$name: no display found. drawing off screen")

failed=0
for display in "" "127.0.0.1:$((refused - 6000))" "127.0.0.1:$((mute - 6000))"; do
  echo "--- DISPLAY=$display"
  args=()
  for a in "$@"; do
    if [ "$a" = @DISPLAY@ ]; then
      args+=(env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY "DISPLAY=$display")
    else
      a=${a//@DIR@/$dir}
      args+=("${a//@REFUSED@/$refused}")
    fi
  done
  code=0
  # Far beyond the program's own bound: only a hang reaches it.
  timeout 60 "${args[@]}" >"$dir/out" 2>"$dir/err" || code=$?
  cat "$dir/out"
  cat "$dir/err" >&2
  if [ "$code" -ne "$status" ]; then
    echo "dead_display: with DISPLAY=$display the program exited with $code, not $status" >&2
    failed=1
    continue
  fi
  expectations_met "dead_display: with DISPLAY=$display" "$dir/out" "$dir/err" || failed=1
done
exit "$failed"
