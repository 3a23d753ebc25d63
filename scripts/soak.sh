#!/usr/bin/env bash
# soak.sh [rounds]: builds the crash harnesses in a release build and runs
# each for many rounds (default 300):
#  - the storage engine's: the writer killed with SIGKILL, and a power loss
#    on the in-memory file system that drops or tears unsynced writes;
#  - the data server's data-file create: the creator killed with SIGKILL.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}
./scripts/deps.sh
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/soak --target stor_qov_stor_crash_test ds_ds_file_test -- -j"$(nproc)"
STOR_CRASH_ITERS=$rounds build/soak/stor/stor_qov_stor_crash_test
DS_CRASH_ROUNDS=$rounds build/soak/ds/ds_ds_file_test --gtest_filter='DsFileCrash.*'
