#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
# Only what is missing is installed; the package lists are refreshed once.
# prometheus is for its promtool: the tests check the metrics output with it.
# SQLite and LMDB are the baselines of the storage benchmark (bench/ only).
# util-linux, mount, iproute2 and e2fsprogs run the simulated hosts of
# devcluster/host and make and loop-mount their vDisk images.
# clang-14 and libclang-rt-14-dev (libFuzzer and the sanitizers' runtimes
# for clang) build the fuzz targets of scripts/fuzz.sh; the test build
# replays their corpus without them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libboost-context-dev
  libsodium-dev libjson-c-dev zlib1g-dev libunistring-dev libxxhash-dev
  liblz4-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev liblmdb-dev
  util-linux mount iproute2 e2fsprogs
  clang-14 libclang-rt-14-dev
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q </dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
