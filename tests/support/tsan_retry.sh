#!/usr/bin/env bash
# Runs a thread-sanitized test program, and runs it again (at most twice more)
# when the sanitizer could not map its shadow memory at start: that is the
# address space of a loaded machine, not a race, and no test has run yet.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  "$@" >"$out" 2>&1
  rc=$?
  if [ $rc -ne 0 ] && grep -q -E 'ThreadSanitizer failed to allocate|ThreadSanitizer: unexpected memory mapping|FATAL: ThreadSanitizer can not mmap the shadow memory' "$out"; then
    echo "tsan_retry: the sanitizer could not map its shadow memory (attempt $attempt); running again" >&2
    continue
  fi
  break
done
cat "$out"
exit $rc
