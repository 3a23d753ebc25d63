#!/usr/bin/env bash
# soak.sh [rounds]: builds the storage engine's crash harness in a release
# build and runs it for many rounds (default 300 of each form: the writer
# killed with SIGKILL, and a power loss on the in-memory file system that
# drops or tears unsynced writes); then kills the key-value stand-in as many
# times while it takes changes.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}
./scripts/deps.sh
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/soak --target stor_qov_stor_crash_test devcluster_kv_server_test tuvo-kvstore -- -j"$(nproc)"
STOR_CRASH_ITERS=$rounds build/soak/stor/stor_qov_stor_crash_test
KV_CRASH_ROUNDS=$rounds build/soak/devcluster/devcluster_kv_server_test --gtest_filter='*Killed*'

