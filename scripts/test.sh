#!/usr/bin/env bash
# Installs what the build needs (scripts/deps.sh), builds everything (Release, warnings as
# errors) and runs every test but the labelled large ones, which .ci/run adds. Extra arguments
# go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELORINTH_BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELORINTH_WERROR=ON ${VELORINTH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE "${VELORINTH_CTEST_EXCLUDE:-large}" "$@"
