#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (coverage, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 60), starting from its seeds in fuzz/corpus/<name>/. New
# inputs go to a scratch corpus in the build folder and crashing inputs to its artifacts/ folder,
# so the committed seeds never change. Further arguments go to libFuzzer, e.g. -fork=4.
#   bash fuzz/run.sh                 # about a minute per target, as CI runs it
#   bash fuzz/run.sh 3600 -fork=4    # an hour per target on four processes
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELORINTH_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELORINTH_BUILD_FUZZ=ON -DVELORINTH_BUILD_TESTS=OFF -DVELORINTH_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target decode_fuzz round_trip_fuzz trailer_fuzz >/dev/null
mkdir -p "$build/fuzz/artifacts"
extra=("$@")
# round_trip_fuzz cuts inputs at 1024 bytes (the plain encoder's cost grows with the square of
# the size), so longer mutations would be wasted.
# trailer_fuzz reads at most 4096 bytes of input after its 7-byte header in its odd mode.
for entry in "decode_fuzz decode" "round_trip_fuzz round_trip -max_len=1024" \
             "trailer_fuzz trailer -max_len=8192"; do
  read -r target name options <<< "$entry"
  work="$build/fuzz/work/$name"
  mkdir -p "$work"
  echo "--- $target, $seconds s"
  # shellcheck disable=SC2086  # options holds separate words
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/artifacts/$target-" $options "${extra[@]}" \
    "$work" "$root/fuzz/corpus/$name"
done
