#!/usr/bin/env bash
# Installs what is missing, builds a release and runs the furthest
# end-to-end road the tree has today.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_TESTS=OFF
./build/release/bin/tuvo-demo
