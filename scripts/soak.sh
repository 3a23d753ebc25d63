#!/usr/bin/env bash
# soak.sh [rounds]: builds the storage engine's crash harness in a release
# build and runs it for many rounds (default 300 of each form: the writer
# killed with SIGKILL, and a power loss on the in-memory file system that
# drops or tears unsynced writes); then the metadata server's epoch crash
# test for as many rounds (killed, and a loop-mounted ext4 shut down without
# its log; needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}
./scripts/deps.sh
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/soak --target stor_qov_stor_crash_test mds_mds_epoch_test -- -j"$(nproc)"
STOR_CRASH_ITERS=$rounds build/soak/stor/stor_qov_stor_crash_test
MDS_CRASH_ROUNDS=$rounds build/soak/mds/mds_mds_epoch_test --gtest_filter='*MdsEpochCrash*'
