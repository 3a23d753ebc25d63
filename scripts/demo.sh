#!/usr/bin/env bash
# Installs what is missing, builds a release and runs the furthest
# end-to-end road the tree has today.
#
#   ./scripts/demo.sh           a share served on one machine and used
#                               (tuvo-share-demo, as root: it makes
#                               namespaces, loop devices and mounts)
#   ./scripts/demo.sh --old     the platform road (tuvo-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
road=tuvo-share-demo
case "${1:-}" in
  "" | --served-share) ;;
  --old) road=tuvo-demo ;;
  *) echo "Usage: $0 [--old]" >&2; exit 2 ;;
esac
./scripts/deps.sh
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_TESTS=OFF
./build/release/bin/$road
