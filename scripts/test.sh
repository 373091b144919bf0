#!/usr/bin/env bash
# Sets up what is missing, checks the include layering, builds both packages
# with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test under
# an Xvfb display, runs the threaded suites again under the thread sanitizer,
# then runs every fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KELVORA_BUILD_DIR:-$ROOT/build/test}

bash scripts/install-deps.sh

# ---- include layering: folders depend downward only (scripts/check-layering.sh) ----
bash scripts/check-layering.sh

# Sanitizer builds are compiled at -O1 with line tables only: enough for the
# sanitizers' stack traces, and about half the compile time of -O2 -g.
SAN_FLAGS="-O1 -g1 -DNDEBUG"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_SANITIZE=ON -DKELVORA_TESTS=ON \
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

# The thread sanitizer over the threaded suites: clang, the Qt 6 package and
# the test programs only, in a folder of its own.
TSAN_BUILD=${KELVORA_TSAN_BUILD_DIR:-$ROOT/build/tsan}
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELVORA_TSAN=ON -DKELVORA_QT5=OFF -DKELVORA_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
cmake --build "$TSAN_BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kelvora_tests
# The viewer-program tests (a sanitized program started by a sanitized test)
# ran in the run above; a second thread-sanitizer process can fail to map its
# shadow memory on a loaded machine, which says nothing about races.
ctest --test-dir "$TSAN_BUILD" --output-on-failure --parallel "$TEST_JOBS" --timeout 600 -E '^FmxViewer\.' || status=$?

# ---- fuzzing: every fuzz target briefly, from its seeds (scripts/fuzz.sh) ----
bash scripts/fuzz.sh || status=$?
exit $status
