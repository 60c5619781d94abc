#!/usr/bin/env bash
# Installs from Debian's packages whatever a fresh machine lacks for building, testing, fuzzing
# and benchmarking. Quiet and quick (one dpkg-query) when everything is present, for any user;
# installing needs root. scripts/run.sh and scripts/test.sh run it first.
set -euo pipefail
packages=(cmake g++ clang libclang-rt-14-dev libgtest-dev liblz4-dev libzstd-dev libxxhash-dev
          pkgconf binutils man-db groff-base time lz4 zstd python3 python3-dev pybind11-dev
          python3-pytest)
# One query for all of them; a package dpkg has never heard of is missing too.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
            awk '$NF == "installed" && $(NF-1) == "ok" { sub(/:.*/, "", $1); print $1 }') || true
need=()
for pkg in "${packages[@]}"; do
  grep -qxF "$pkg" <<<"$installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "missing packages (install as root): ${need[*]}" >&2; exit 1; fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
