#!/usr/bin/env bash
# Builds every fuzz target of fuzz/ (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, one instrumented build of the package) and runs
# each for a bounded time from its seed corpus. Called by scripts/test.sh after
# the tests; also usable alone:
#   bash scripts/fuzz.sh              build and run them all
#   bash scripts/fuzz.sh url bmp      only these targets
#   bash scripts/fuzz.sh --seeds      rewrite fuzz/corpus with the seed maker
# KELVORA_FUZZ_SECONDS (default 150) is the wall time for all the runs, spread
# over KELVORA_FUZZ_JOBS parallel runs (default 2); each target gets 2 to 60 s
# after its seeds have run.
# An input that crashes, hangs or blows memory fails the script and is left
# in the build folder's fuzz-artifacts/<name>/: mend the fault and keep the
# input in fuzz/regressions/<name>/, where ctest replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KELVORA_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
JOBS=${KELVORA_FUZZ_JOBS:-2}
BUDGET=${KELVORA_FUZZ_SECONDS:-150}
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the build's jobs as cmake does.
BUILD_JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# A build folder already configured for fuzzing (scripts/test.sh's, which
# also holds the tests) is used as it is.
if ! grep -qs '^KELVORA_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKELVORA_FUZZ=ON -DKELVORA_TESTS=OFF -DKELVORA_QT5=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" >/dev/null
fi
cmake --build "$BUILD" --parallel "$BUILD_JOBS" --target kelvora_fuzz

export QT_QPA_PLATFORM=offscreen
# Qt's image readers report every damaged input; the runs need none of that.
export QT_LOGGING_RULES=${QT_LOGGING_RULES:-qt.gui.imageio*=false}
# The package's process-wide objects live until exit by design; leaks inside
# Qt are suppressed as in the tests.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ "${1:-}" = "--seeds" ]; then
  "$BUILD/bin/kelvora-fuzz-seeds" "$ROOT/fuzz/corpus"
  echo "fuzz: seeds written to fuzz/corpus"
  exit 0
fi

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n%_fuzz}")
  done
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }

per=$(( BUDGET * JOBS / ${#names[@]} ))
[ "$per" -lt 2 ] && per=2
[ "$per" -gt 60 ] && per=60
echo "fuzz: ${#names[@]} targets, ${per} s each, ${JOBS} at a time"

run_one() {
  local name=$1 per=$2
  local work="$BUILD/fuzz-work/$name" artifacts="$BUILD/fuzz-artifacts/$name"
  local log="$BUILD/fuzz-logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  # New inputs go into the work folder; the committed seeds stay as they are.
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  if "$BUILD/bin/${name}_fuzz" -max_total_time="$per" -timeout=20 -rss_limit_mb=2560 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz: $name ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name FAILED; input and log in $artifacts/ and $log"
    tail -n 40 "$log"
    return 1
  fi
}
export -f run_one
export BUILD

printf '%s\n' "${names[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {} "$per"
