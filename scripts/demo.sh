#!/usr/bin/env bash
# Installs what is missing, builds a release and runs the furthest
# end-to-end road the tree has today.
#
#   ./scripts/demo.sh                  the platform road (tuvo-demo)
#   ./scripts/demo.sh --served-share   a share served on one machine and used
#                                      (tuvo-share-demo, as root: it makes
#                                      namespaces, loop devices and mounts)
set -euo pipefail
cd "$(dirname "$0")/.."
road=tuvo-demo
case "${1:-}" in
  "") ;;
  --served-share) road=tuvo-share-demo ;;
  *) echo "Usage: $0 [--served-share]" >&2; exit 2 ;;
esac
./scripts/deps.sh
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_BUILD_TESTS=OFF
./build/release/bin/$road
