# The configuration of the viewer's build, sourced by scripts/run.sh and
# read by scripts/check-run-deps.py (which checks that the run list of
# scripts/install-deps.sh covers it): Release, the Qt 6 package, the viewer
# and the examples (which the README has a newcomer run next, from this
# build's bin/; they link nothing the viewer does not). Its folder is its
# own, so a full build (README, "Installing") never inherits these options.
KELVORA_VIEWER_CMAKE_OPTIONS=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DKELVORA_QT5=OFF -DKELVORA_TESTS=OFF -DKELVORA_EXAMPLES=ON -DKELVORA_BENCH=OFF -DKELVORA_APPS=ON
)
