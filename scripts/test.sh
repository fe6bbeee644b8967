#!/usr/bin/env bash
# Installs what the project needs, builds the sanitized test configuration and runs every test; each step
# prints its wall-clock and processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cpu-time.sh
bash scripts/install-deps.sh
jobs=${VOKT_JOBS:-$(nproc)}
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Test -DVOKT_BUILD_TESTS=ON >/dev/null
timed "build" cmake --build build/test -j "$jobs"
cd build/test
timed "tests" ctest --output-on-failure -j "$jobs" "$@"
