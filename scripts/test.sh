#!/usr/bin/env bash
# Installs what is missing, builds with ASan + UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# Benchmarks are built too (not run), so that a change that breaks one fails here.
./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTUVO_SANITIZE=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/asan
ctest --output-on-failure -j"$(nproc)" </dev/null
