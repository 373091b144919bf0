#!/usr/bin/env bash
# Builds the consumer program of consumer/ out of tree against an installed
# Kelvora and runs it off screen; for Qt 6 also a build through pkg-config.
#   consumer_test.sh PREFIX LIBDIR WORKDIR QT_MAJOR "EXTRA_CXX_FLAGS"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 libdir=$2 work=$3 qt=$4 flags=${5:-}
rm -rf "$work"
mkdir -p "$work"
export QT_QPA_PLATFORM=offscreen

cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DKELVORA_CONSUMER_QT="$qt" -DCMAKE_CXX_FLAGS="$flags"
cmake --build "$work/cmake"
"$work/cmake/kelvora-consumer"

if [ "$qt" = 6 ]; then
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  # shellcheck disable=SC2046,SC2086
  c++ -std=c++20 -fPIC $flags "$here/consumer/main.cpp" -o "$work/pkg-config-consumer" \
    $(pkg-config --cflags --libs Kelvorapack2)
  # No LD_LIBRARY_PATH: the .pc file's run path must find the package.
  env -u LD_LIBRARY_PATH "$work/pkg-config-consumer"
fi
