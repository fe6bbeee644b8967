#!/usr/bin/env bash
# Installs what the project needs, builds the program (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOKT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/app/vokt-pro ]; then
  echo "Built the libraries; the vokt-pro program is not part of this build yet."
  exit 0
fi
exec build/release/app/vokt-pro "$@"
