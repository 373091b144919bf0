#!/usr/bin/env bash
# Builds the consumer program of consumer/ out of tree against an installed
# Kelvora and runs it off screen (it also compiles every installed header);
# for Qt 6 also a build through pkg-config, a look at the installed layout
# and the reasons find_package gives for components it cannot give.
#   consumer_test.sh PREFIX LIBDIR WORKDIR QT_MAJOR "EXTRA_CXX_FLAGS"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 libdir=$2 work=$3 qt=$4 flags=${5:-}
rm -rf "$work"
mkdir -p "$work"
export QT_QPA_PLATFORM=offscreen

fail() {
  echo "consumer_test: $*" >&2
  exit 1
}

cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DKELVORA_CONSUMER_QT="$qt" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$work/cmake"
"$work/cmake/kelvora-consumer"

[ "$qt" = 6 ] || exit 0

# libijl15.so (no version in its name) stays out of the public library folder.
[ -z "$(find "$prefix/$libdir" -maxdepth 1 -name 'libijl15*' -print -quit)" ] ||
  fail "libijl15 is installed in the public folder $prefix/$libdir"
[ -f "$prefix/$libdir/kelvora/libijl15.so" ] || fail "no $prefix/$libdir/kelvora/libijl15.so"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# The .pc file's paths are plain: the prefix as installed, no "../" or "//".
pc_libdir=$(pkg-config --variable=libdir Kelvorapack2)
[ "$pc_libdir" = "$prefix/$libdir" ] || fail "pkg-config's libdir is $pc_libdir, not $prefix/$libdir"
pkg-config --libs --cflags Kelvorapack2 | grep -q -e '\.\./' -e '//' &&
  fail "pkg-config's flags hold ../ or //: $(pkg-config --libs --cflags Kelvorapack2)"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 -fPIC $flags "$here/consumer/main.cpp" -o "$work/pkg-config-consumer" \
  $(pkg-config --cflags --libs Kelvorapack2)
# No LD_LIBRARY_PATH: the .pc file's run path must find the package.
env -u LD_LIBRARY_PATH "$work/pkg-config-consumer"
# Every installed header through pkg-config's flags alone.
# shellcheck disable=SC2046
c++ -std=c++20 -fsyntax-only "$work/cmake/all_headers.cpp" $(pkg-config --cflags Kelvorapack2)

# A component find_package cannot give fails with the reason. An install
# without the Qt 5 package (one from scripts/run.sh's build) is asked itself;
# else a copy of its CMake files that lacks that package, as such an install does.
wants_prefix=$prefix
if [ -f "$prefix/$libdir/cmake/Kelvora/KelvorapackTargets.cmake" ]; then
  wants_prefix=$work/partial
  mkdir -p "$wants_prefix/$libdir/cmake/Kelvora"
  find "$prefix/$libdir/cmake/Kelvora" -maxdepth 1 -type f ! -name 'KelvorapackTargets*' \
    -exec cp {} "$wants_prefix/$libdir/cmake/Kelvora" \;
fi
mkdir -p "$work/wants"
cat >"$work/wants/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(KelvoraWants LANGUAGES CXX)
find_package(Kelvora REQUIRED COMPONENTS ${WANTED})
CMAKE
while IFS='|' read -r wanted reason; do
  out=$(cmake --fresh -S "$work/wants" -B "$work/wants/build-$wanted" -G Ninja \
    -DCMAKE_PREFIX_PATH="$wants_prefix" -DWANTED="$wanted" 2>&1) &&
    fail "find_package(Kelvora REQUIRED COMPONENTS $wanted) succeeded without it"
  # CMake wraps long messages; compare the text with its line breaks as spaces.
  flat=$(tr -s ' \n' '  ' <<<"$out")
  [[ $flat == *"$reason"* ]] || fail "find_package(Kelvora COMPONENTS $wanted) failed without \"$reason\": $out"
done <<'CASES'
Kelvorapack|Kelvorapack (Qt 5) is not installed in
Kelvorapack|configure it with -DKELVORA_QT5=ON
Kelvorapack3|"Kelvorapack3" is not a component of Kelvora
CASES
echo "consumer_test: ok"
