#!/usr/bin/env bash
# soak.sh [rounds]: builds the crash harnesses in a release build and runs
# each for many rounds (default 300). The test suite runs a few rounds of
# each; here they run long. Needs root (loop-mounted images).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}

# One harness a line: build target, test binary below the build directory,
# the variable that sets its rounds, gtest filter.
harnesses=(
  # the storage engine: writer killed with SIGKILL, and a power loss on the
  # in-memory file system that drops or tears unsynced writes
  "stor_qov_stor_crash_test stor/stor_qov_stor_crash_test STOR_CRASH_ITERS *"
  # the data server's data-file create: the creator killed with SIGKILL
  "ds_ds_file_test ds/ds_ds_file_test DS_CRASH_ROUNDS DsFileCrash.*"
  # the metadata server's epoch: killed, and ext4 shut down without its log
  "mds_mds_epoch_test mds/mds_mds_epoch_test MDS_CRASH_ROUNDS *MdsEpochCrash*"
  # the metadata server: 64 clients change the namespace through the daemon,
  # which is killed, or loses its metadata vDisk and journal to a power loss
  "mds_mds_crash_test mds/mds_mds_crash_test MDS_NS_CRASH_ROUNDS MdsCrashTest.*"
  # the served share: its metadata server killed, and after a power loss
  # of its vDisk and journal, beside the real data server
  "devcluster_served_share_test devcluster/devcluster_served_share_test SHARE_CRASH_ROUNDS *Crash*"
  # the data server's journal: killed, or both file systems shut down
  # without their logs, while a client sends random changes
  "ds_ds_crash_test ds/ds_ds_crash_test DS_JOURNAL_CRASH_ROUNDS DsCrashTest.*"
  # the key-value stand-in killed with SIGKILL while it takes changes
  "devcluster_kv_server_test devcluster/devcluster_kv_server_test KV_CRASH_ROUNDS *Killed*"
  # the lock server's store, Windows locks and then every other kind of
  # request: killed with SIGKILL, and after a power loss of its vDisk
  "ls_ls_win_durability_test ls/ls_ls_win_durability_test LS_CRASH_ROUNDS *"
  # the metadata journal with the removal queue and the file pool: killed,
  # or both file systems shut down without their logs, while 16 threads
  # journal changes
  "mds_mds_journal_crash_test mds/mds_mds_journal_crash_test MDS_JOURNAL_CRASH_ROUNDS JournalCrashTest.*"
)

./scripts/deps.sh
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do read -r t _ <<<"$h"; targets+=("$t"); done
cmake --build build/soak --target "${targets[@]}" -- -j"$(nproc)"
for h in "${harnesses[@]}"; do
  read -r _ bin var filter <<<"$h"
  echo "== $bin ($var=$rounds)"
  env "$var=$rounds" "build/soak/$bin" --gtest_filter="$filter"
done
