#!/usr/bin/env bash
# Builds a release and runs every benchmark in bench/. Each benchmark prints
# its figure beside the baseline it measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_TESTS=OFF
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
