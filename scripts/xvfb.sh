# Starts and stops a private Xvfb display; sourced by the test and run scripts.
kelvora_start_xvfb() {
  local n
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      break
    fi
  done
  setsid Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  KELVORA_XVFB_PID=$!
  export DISPLAY=":${n}"
  local i
  for i in $(seq 1 100); do
    if xdpyinfo >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "xvfb: display ${DISPLAY} did not come up" >&2
  return 1
}

kelvora_stop_xvfb() {
  if [ -n "${KELVORA_XVFB_PID:-}" ]; then
    kill "${KELVORA_XVFB_PID}" 2>/dev/null || true
    wait "${KELVORA_XVFB_PID}" 2>/dev/null || true
    KELVORA_XVFB_PID=""
  fi
}
