#!/usr/bin/env bash
# build.sh <build-dir> <cmake args...>: configures (once) and builds with Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
# One compiler cache for every checkout of the tree: paths below the
# checkout are hashed relative to it, and the compiler's working directory
# is left out of the hash (the build directory's name is all it would add).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -- -j"${TUVO_BUILD_JOBS:-$(nproc)}"
