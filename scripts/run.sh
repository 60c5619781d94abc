#!/usr/bin/env bash
# Installs what the build needs (scripts/deps.sh), builds the program (Release) and runs it on
# the given file, passing any further arguments on; with no file, it runs on a copy of the
# shipped sample in build/sample/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target Velorinth >/dev/null
if [ $# -eq 0 ]; then
  mkdir -p "$root/build/sample"
  cp "$root/tests/data/sample.txt" "$root/build/sample/sample.txt"
  set -- "$root/build/sample/sample.txt"
fi
exec "$root/build/Velorinth" "$@"
