#!/usr/bin/env bash
# soak.sh [rounds]: builds a release with tests and runs the storage
# engine's crash harness for many rounds (default 300 of each form: the
# writer killed with SIGKILL, and a power loss on the in-memory file
# system that drops or tears unsynced writes).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}
./scripts/deps.sh
./scripts/build.sh build/soak -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_BENCH=OFF
STOR_CRASH_ITERS=$rounds build/soak/stor/stor_qov_stor_crash_test
