#!/usr/bin/env bash
# Installs from Debian's packages whatever a fresh machine lacks for building, testing, fuzzing
# and benchmarking. Does nothing when everything is present.
set -euo pipefail
need=()
for pkg in cmake g++ clang libclang-rt-14-dev libgtest-dev liblz4-dev libzstd-dev \
           libxxhash-dev pkgconf binutils man-db groff-base time lz4 zstd python3; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "missing packages (install as root): ${need[*]}"; exit 1; fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
