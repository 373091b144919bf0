# Starts and stops a private Xvfb display; sourced by the test and run scripts.
# Xvfb picks the display number itself (-displayfd) and writes it once it
# takes connections: two scripts starting at once never end up on one
# display, which the first to finish would take away from the other.
# The server's options, also for tests/programs/run_with_peer.sh's own
# servers. -noreset: by default the server resets whenever its last client
# leaves, and a client that connects meanwhile is cut off (libX11 then dies of
# SIGPIPE on its next write); the tests' programs come and go all the time.
KELVORA_XVFB_OPTIONS=(-screen 0 1920x1080x24 -nolisten tcp -noreset)
kelvora_start_xvfb() {
  local dir n="" attempt
  # Another server starting at the same moment can still take the number
  # this one chose: it then exits without one, and starts again.
  for attempt in 1 2 3 4 5; do
    dir=$(mktemp -d) || return 1
    mkfifo "$dir/display" || { rm -rf "$dir"; return 1; }
    setsid Xvfb -displayfd 3 "${KELVORA_XVFB_OPTIONS[@]}" 3>"$dir/display" >/dev/null 2>&1 &
    KELVORA_XVFB_PID=$!
    # The number arrives when the display is ready; nothing (end of file)
    # when Xvfb could not start.
    n=""
    read -r -t 30 n <"$dir/display" || true
    rm -rf "$dir"
    if [ -n "$n" ]; then
      export DISPLAY=":${n}"
      return 0
    fi
    kelvora_stop_xvfb
  done
  echo "xvfb: the display did not come up" >&2
  return 1
}

kelvora_stop_xvfb() {
  if [ -n "${KELVORA_XVFB_PID:-}" ]; then
    kill "${KELVORA_XVFB_PID}" 2>/dev/null || true
    wait "${KELVORA_XVFB_PID}" 2>/dev/null || true
    KELVORA_XVFB_PID=""
  fi
}
