#!/usr/bin/env bash
# Sets up what is missing, checks the include layering and that the viewer's
# run list (install-deps.sh --run) covers the viewer's build, builds both packages
# with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test under
# an Xvfb display, runs every fuzz target briefly, runs the FFmpeg roads'
# frame-size tests under valgrind, then runs the threaded suites again under
# the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KELVORA_BUILD_DIR:-$ROOT/build/test}

bash scripts/install-deps.sh

# ---- include layering: folders depend downward only (scripts/check-layering.sh) ----
bash scripts/check-layering.sh

# ---- scripts/run.sh on a fresh machine: its run list must hold every package
# the viewer's build uses (scripts/check-run-deps.py; about half a minute) ----
python3 scripts/check-run-deps.py "$ROOT/build/run-deps"

# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer serves
# both the tests and the fuzz targets (libFuzzer's coverage instrumentation is
# compiled in; only the fuzz programs link libFuzzer). Compiled at -O1 with
# line tables only: enough for the sanitizers' stack traces; the test
# programs themselves compile at -O0 (tests/CMakeLists.txt). Each suite runs
# as a few gtest shards rather than one process per test case.
SAN_FLAGS="-O1 -gline-tables-only -DNDEBUG"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVORA_SANITIZE=ON -DKELVORA_FUZZ=ON -DKELVORA_TESTS=ON -DKELVORA_TEST_SHARDS=4 \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS"
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the build's jobs.
cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# An X display for the tests that use X11 directly; Qt tests run offscreen.
source scripts/xvfb.sh
kelvora_start_xvfb
trap kelvora_stop_xvfb EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}

# KELVORA_TEST_JOBS, or else CMAKE_BUILD_PARALLEL_LEVEL, limits the tests run at once.
TEST_JOBS=${KELVORA_TEST_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}

status=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$TEST_JOBS" --timeout 600 || status=$?

# ---- fuzzing: every fuzz target briefly, from its seeds (scripts/fuzz.sh),
# with the fuzz programs of the build above ----
KELVORA_FUZZ_BUILD_DIR=$BUILD bash scripts/fuzz.sh || status=$?

# The FFmpeg roads' frame-size tests and the recorder's own output under
# valgrind's memcheck, in a build without sanitizers (the default compiler,
# optimised as users build it): the sanitizers do not see what FFmpeg's own
# code writes into our buffers.
MEMCHECK_BUILD=${KELVORA_MEMCHECK_BUILD_DIR:-$ROOT/build/memcheck}
cmake -S . -B "$MEMCHECK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVORA_MEMCHECK=ON -DKELVORA_QT5=OFF -DKELVORA_TESTS=OFF -DKELVORA_APPS=OFF -DKELVORA_EXAMPLES=OFF
cmake --build "$MEMCHECK_BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target memcheck_frames memcheck_recorder_output
ctest --test-dir "$MEMCHECK_BUILD" --output-on-failure --timeout 1500 || status=$?

# The thread sanitizer over the threaded suites: clang, the Qt 6 package and
# the test programs only, in a folder of its own.
TSAN_BUILD=${KELVORA_TSAN_BUILD_DIR:-$ROOT/build/tsan}
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVORA_TSAN=ON -DKELVORA_QT5=OFF -DKELVORA_TESTS=ON -DKELVORA_TEST_SHARDS=4 \
  -DKELVORA_APPS=OFF -DKELVORA_EXAMPLES=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS"
cmake --build "$TSAN_BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kelvora_tests
ctest --test-dir "$TSAN_BUILD" --output-on-failure --parallel "$TEST_JOBS" --timeout 600 || status=$?
exit $status
