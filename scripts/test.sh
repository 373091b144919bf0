#!/usr/bin/env bash
# Sets up what is missing, checks the include layering and that the viewer's
# run list (install-deps.sh --run) covers the viewer's build, runs the
# threaded suites under the thread sanitizer, builds both packages with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test under an
# Xvfb display and every fuzz target briefly, then runs the FFmpeg roads'
# frame-size tests under valgrind.
#
# The sanitizer tests spend most of their time waiting on sockets, peers and
# timers (the thread sanitizer's, about half of it on two processors). What
# does not depend on them runs meanwhile at a low priority, taking the
# processor time they leave: the run-list check, the sanitizer build (while
# the thread-sanitizer tests run), the memcheck build and the fuzz runs
# (while the other tests run; the fuzz runs are bounded in time, not in
# inputs). Each is waited for, at normal priority, where its result is
# needed; its output is printed then.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KELVORA_BUILD_DIR:-$ROOT/build/test}
MEMCHECK_BUILD=${KELVORA_MEMCHECK_BUILD_DIR:-$ROOT/build/memcheck}
TSAN_BUILD=${KELVORA_TSAN_BUILD_DIR:-$ROOT/build/tsan}
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the builds' jobs.
BUILD_JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# KELVORA_TEST_JOBS, or else CMAKE_BUILD_PARALLEL_LEVEL, limits the tests run at once.
TEST_JOBS=${KELVORA_TEST_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
LOGS=$ROOT/build/test-logs
mkdir -p "$LOGS"

# ---- background steps: each runs in a process group of its own (stopped
# whole when this script ends early), its output in LOGS. Not in a session
# of its own: where the kernel groups processes by session (autogroup), a
# session takes its share of the processors whatever its processes' nice
# values, and the step would not yield to the tests ----
declare -A BG_PID=()
bg_start() {
  local name=$1
  shift
  nice -n 10 perl -e 'setpgrp(0, 0) or die "setpgrp: $!\n"; exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n"' "$@" \
    >"$LOGS/$name.log" 2>&1 </dev/null &
  BG_PID[$name]=$!
}
# Sends a signal to every background step still running (TERM, then CONT
# so that a stopped one gets it).
bg_signal() {
  local name
  for name in "${!BG_PID[@]}"; do
    kill "-$1" -- "-${BG_PID[$name]}" 2>/dev/null || true
  done
}
# Waits for a background step at normal priority (where allowed) and prints
# its output; returns its status.
bg_wait() {
  local name=$1 pid=${BG_PID[$1]} rc=0
  renice -n 0 -g "$pid" >/dev/null 2>&1 || true
  wait "$pid" || rc=$?
  unset "BG_PID[$name]"
  cat "$LOGS/$name.log"
  return $rc
}
cleanup() {
  bg_signal TERM
  bg_signal CONT
  if declare -F kelvora_stop_xvfb >/dev/null; then kelvora_stop_xvfb; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/install-deps.sh

# ---- include layering: folders depend downward only (scripts/check-layering.sh) ----
bash scripts/check-layering.sh

# ---- scripts/run.sh on a fresh machine: its run list must hold every package
# the viewer's build uses (scripts/check-run-deps.py; about half a minute of
# processor time, taken while the tests wait) ----
bg_start run-deps python3 scripts/check-run-deps.py "$ROOT/build/run-deps"

# Three builds, each in a folder of its own:
# - the thread sanitizer over the threaded suites: clang, the Qt 6 package
#   and the test programs only;
# - one clang build with AddressSanitizer and UndefinedBehaviorSanitizer that
#   serves both the tests and the fuzz targets (libFuzzer's coverage
#   instrumentation is compiled in; only the fuzz programs link libFuzzer);
# - the FFmpeg roads' frame-size tests and the recorder's own output under
#   valgrind's memcheck, in a build without sanitizers (the default compiler,
#   optimised as users build it): the sanitizers do not see what FFmpeg's own
#   code writes into our buffers.
# The sanitizer builds compile at -O1 with line tables only: enough for the
# sanitizers' stack traces; the test programs themselves compile at -O0
# (tests/CMakeLists.txt). Each suite runs as a few gtest shards rather than
# one process per test case. Both clang builds link with lld: a sanitized
# test program links in a quarter of the time GNU ld takes, and there are
# some 150 programs.
SAN_FLAGS="-O1 -gline-tables-only -DNDEBUG"
LLD="-fuse-ld=lld"
tsan_build() {
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXE_LINKER_FLAGS="$LLD" -DCMAKE_SHARED_LINKER_FLAGS="$LLD" -DCMAKE_MODULE_LINKER_FLAGS="$LLD" \
    -DKELVORA_TSAN=ON -DKELVORA_QT5=OFF -DKELVORA_TESTS=ON -DKELVORA_TEST_SHARDS=4 \
    -DKELVORA_APPS=OFF -DKELVORA_EXAMPLES=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" &&
    cmake --build "$TSAN_BUILD" --parallel "$BUILD_JOBS" --target kelvora_tests
}
sanitizer_build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXE_LINKER_FLAGS="$LLD" -DCMAKE_SHARED_LINKER_FLAGS="$LLD" -DCMAKE_MODULE_LINKER_FLAGS="$LLD" \
    -DKELVORA_SANITIZE=ON -DKELVORA_FUZZ=ON -DKELVORA_TESTS=ON -DKELVORA_TEST_SHARDS=4 \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" &&
    cmake --build "$BUILD" --parallel "$BUILD_JOBS"
}
memcheck_build() {
  cmake -S . -B "$MEMCHECK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVORA_MEMCHECK=ON -DKELVORA_QT5=OFF -DKELVORA_TESTS=OFF -DKELVORA_APPS=OFF -DKELVORA_EXAMPLES=OFF &&
    cmake --build "$MEMCHECK_BUILD" --parallel "$BUILD_JOBS" --target memcheck_frames memcheck_recorder_output
}
export -f sanitizer_build memcheck_build
export BUILD MEMCHECK_BUILD BUILD_JOBS SAN_FLAGS LLD
# The sanitizer build starts at once, in the background; the memcheck build
# when it ends (at once they would only take turns), which a marker file
# tells.
SANITIZER_DONE=$LOGS/sanitizer-build.done
rm -f "$SANITIZER_DONE"
bg_start sanitizer-build bash -c 'rc=0; sanitizer_build || rc=$?; touch "$1"; exit $rc' _ "$SANITIZER_DONE"
bg_start memcheck-build bash -c 'while [ ! -e "$1" ]; do sleep 1; done; memcheck_build' _ "$SANITIZER_DONE"

# An X display for the tests that use X11 directly; Qt tests run offscreen.
source scripts/xvfb.sh
kelvora_start_xvfb

status=0

# ---- the thread sanitizer over the threaded suites ----
echo "test: the thread-sanitizer build"
if tsan_build; then
  ctest --test-dir "$TSAN_BUILD" --output-on-failure --parallel "$TEST_JOBS" --timeout 600 || status=$?
else
  echo "test: the thread-sanitizer build failed"
  status=1
fi

# ---- every test with AddressSanitizer and UndefinedBehaviorSanitizer; every
# fuzz target briefly beside them, from its seeds (scripts/fuzz.sh), with the
# fuzz programs of the same build: 2 s each after its seeds (some 60 targets
# took a tenth of the command's processor time at 5 s); longer runs are for
# a fuzzer's own session (fuzz/README.md) ----
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}

echo "test: the sanitizer build (its output follows)"
if bg_wait sanitizer-build; then
  bg_start fuzz env KELVORA_FUZZ_BUILD_DIR="$BUILD" KELVORA_FUZZ_SECONDS="${KELVORA_FUZZ_SECONDS:-60}" bash scripts/fuzz.sh
  ctest --test-dir "$BUILD" --output-on-failure --parallel "$TEST_JOBS" --timeout 600 || status=$?
  echo "test: the fuzz runs (their output follows)"
  bg_wait fuzz || status=$?
else
  echo "test: the sanitizer build failed"
  status=1
fi

bg_wait run-deps || status=$?

echo "test: the memcheck build (its output follows)"
if bg_wait memcheck-build; then
  ctest --test-dir "$MEMCHECK_BUILD" --output-on-failure --parallel "$TEST_JOBS" --timeout 1500 || status=$?
else
  echo "test: the memcheck build failed"
  status=1
fi
exit $status
