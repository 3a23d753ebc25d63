#!/usr/bin/env bash
# fuzz.sh [seconds per target] [target...]: builds the fuzz targets of
# fuzz/ with clang and libFuzzer (build/fuzz) and runs each for the given
# time (default 60), several at once (FUZZ_JOBS, default 4). Every target
# starts from its checked-in corpus, fuzz/corpus/<target>/, which is then
# made anew: its seeds and reproducers, and the fewest inputs that reach
# what they do not (-merge=1). Then prints, per
# target, the executions per second, the coverage (edges reached of the
# edges instrumented) and every crash with its reproducer, which is kept in
# build/fuzz/crashes/<target>/: once fixed, copy it into the corpus as
# repro-<what it shows>, so that the replay test keeps it fixed. Needs root: the server targets run
# in private mount and network namespaces.
#
#   fuzz.sh --seeds [target...]   (re)writes the seeds of the targets into
#                                 their corpus, from the test build
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

all_targets() { for f in fuzz/*_fuzz.cc; do basename "$f" _fuzz.cc; done; }

if [ "${1:-}" = "--seeds" ]; then
  shift
  targets=("$@")
  [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
  ./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTUVO_SANITIZE=ON
  for t in "${targets[@]}"; do
    mkdir -p "fuzz/corpus/$t"
    "build/asan/fuzz/fuzz_$t" --seeds "fuzz/corpus/$t"
  done
  exit 0
fi

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
jobs=${FUZZ_JOBS:-4}

./scripts/deps.sh
# clang 14 does not announce AddressSanitizer to the preprocessor the way
# g++ does; the coroutine switches tell the sanitizer about their stacks
# only when it is announced.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -D__SANITIZE_ADDRESS__=1"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DTUVO_FUZZ_ENGINE=libfuzzer -DTUVO_BUILD_TESTS=OFF -DTUVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target "${targets[@]/#/fuzz_}" -- -j"${TUVO_BUILD_JOBS:-$(nproc)}"

# Larger inputs than libFuzzer's default for the targets whose inputs are
# whole files or bulk messages.
max_len() {
  case $1 in
    stor_store | ls_store) echo 262144 ;;
    stor_journal | stor_log | ring_journal | kv_persist) echo 131072 ;;
    # Journals of four blocks: the corpus stays small.
    mds_journal | ds_journal) echo 20480 ;;
    *) echo 4096 ;;
  esac
}

# libFuzzer looks for leaks after an input that allocated more than it
# freed; a server's connection coroutines keep their objects on fiber
# stacks, which the leak checker does not scan. Their leaks are looked for
# when the replay test's process ends.
leaks() {
  case $1 in
    ds_request | mds_request | mds_reply | ls_request | rpc_server | rpc_client) echo 0 ;;
    *) echo 1 ;;
  esac
}

run_one() {
  local t=$1 bin=build/fuzz/fuzz/fuzz_$1 work=build/fuzz/work/$1 crashes=build/fuzz/crashes/$1
  local corpus=fuzz/corpus/$1 merged=build/fuzz/merged/$1
  local opts=(-timeout=30 -max_len="$(max_len "$t")" -detect_leaks="$(leaks "$t")" -artifact_prefix="$crashes/")
  rm -rf "$crashes" "$merged"
  mkdir -p "$work" "$crashes" "$corpus" "$merged"
  # The work directory first: new inputs go there.
  "$bin" "$work" "$corpus" -max_total_time="$seconds" -print_final_stats=1 "${opts[@]}" >"build/fuzz/$t.log" 2>&1 || true
  # The corpus anew: the seeds and the reproducers of fixed crashes (seed-*,
  # repro-*, kept by name), then of the rest only the inputs that reach
  # code those do not (-merge=1 keeps what its first directory holds).
  find "$corpus" -maxdepth 1 -type f \( -name 'seed-*' -o -name 'repro-*' \) -exec cp {} "$merged/" \;
  if "$bin" -merge=1 "$merged" "$corpus" "$work" "${opts[@]}" >"build/fuzz/$t.merge.log" 2>&1; then
    find "$corpus" -maxdepth 1 -type f -delete
    cp "$merged"/* "$corpus/"
  fi
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-20s %10s %14s %8s  %s\n' target exec/s coverage corpus crashes
for t in "${targets[@]}"; do
  log=build/fuzz/$t.log
  eps=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  total=$(sed -n 's/^INFO: Loaded [0-9]* modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  size=$(find "fuzz/corpus/$t" -type f | wc -l)
  crashes=$(find "build/fuzz/crashes/$t" -type f | tr '\n' ' ')
  printf '%-20s %10s %14s %8s  %s\n' "$t" "${eps:-?}" "${cov:-?}/${total:-?}" "$size" "${crashes:-none}"
done
