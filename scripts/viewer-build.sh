# The configuration of the viewer's build, sourced by scripts/run.sh and
# read by scripts/check-run-deps.py (which checks that the run list of
# scripts/install-deps.sh covers it): Release, the Qt 6 package and the
# viewer only. Its folder is its own, so a full build (README, "Installing")
# never inherits these options.
KELVORA_VIEWER_CMAKE_OPTIONS=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DKELVORA_QT5=OFF -DKELVORA_TESTS=OFF -DKELVORA_EXAMPLES=OFF -DKELVORA_BENCH=OFF -DKELVORA_APPS=ON
)
