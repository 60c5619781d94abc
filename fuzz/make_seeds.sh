#!/usr/bin/env bash
# Rebuilds the seed corpora in fuzz/corpus/ from small slices of real files: the shipped sample
# and, when present, the benchmark corpus (VELORINTH_CORPUS, default corpus/ in the tree).
#   round_trip/  raw slices of 64 to 1024 bytes (round_trip_fuzz cuts inputs at 1024), and three
#                in its far form (matches more than 4095 bytes back)
#   decode/      the same slices compressed by the program, each behind the two capacity bytes
#                that decode_fuzz reads: the decoded size (accepted) or one less (refused)
#   trailer/     for trailer_fuzz: the slices of sample.txt behind the header of its odd mode (a
#                marked stream or chunks of 49 or 321 bytes, with a change or a cut), and their
#                marked streams as vlz writes them behind the header of its even mode
# Usage: fuzz/make_seeds.sh BUILD_DIR   (BUILD_DIR holds a built Velorinth program)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(cd "${1:?usage: make_seeds.sh BUILD_DIR}" && pwd)/Velorinth
corpus=${VELORINTH_CORPUS:-$root/corpus}
out=$root/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# trailer/forged* are kept: chunked streams whose trailers were re-signed to lie (the decoded
# checksum of the whole stream, a chunk's record), written by a program, not by this script.
rm -f "$out"/round_trip/* "$out"/decode/* "$out"/trailer/seed*
mkdir -p "$out/round_trip" "$out/decode" "$out/trailer"

sources=("$root/tests/data/sample.txt")
for f in linux100.tar.1m cc1plus.bin.1m icudata.bin.1m; do
  [ -f "$corpus/$f" ] && sources+=("$corpus/$f")
done

n=0
for src in "${sources[@]}"; do
  total=$(stat -c %s "$src")
  for size in 64 300 700 1024; do
    for part in 0 1 2; do
      [ "$size" -gt "$total" ] && continue
      skip=$(( (total - size) * part / 3 ))
      name=$(printf 'seed%03d' "$n")
      n=$((n + 1))
      dd if="$src" of="$out/round_trip/$name" iflag=skip_bytes,count_bytes skip="$skip" \
         count="$size" status=none
      cp "$out/round_trip/$name" "$work/$name"
      (cd "$work" && "$tool" "$name" >/dev/null)
      # Capacity (n is already the next seed's number): one byte short for the even-numbered
      # seeds (seed000, seed002, ...), the exact decoded size for the odd-numbered ones.
      cap=$(( size - n % 2 ))
      printf "\\x$(printf %02x $((cap & 255)))\\x$(printf %02x $((cap >> 8)))" > "$out/decode/$name"
      cat "$work/$name.Velorinth" >> "$out/decode/$name"
    done
  done
done
# round_trip_fuzz's far form: 0xFE, a gap byte, then a body repeated after 4096 + 16 * gap zeros.
sample=$root/tests/data/sample.txt
for gap in 0 17 200; do
  name=$(printf 'far%03d' "$gap")
  printf "\xfe\x$(printf %02x "$gap")" > "$out/round_trip/$name"
  dd if="$sample" iflag=skip_bytes,count_bytes skip=$((gap * 4)) count=256 status=none \
    >> "$out/round_trip/$name"
done
# trailer_fuzz: mode 1, capacity (unused), chunk byte, position, change; then the input.
byte() { printf "\\x$(printf %02x "$1")"; }
t=0
for size in 64 300 1024; do
  for form in "255 17 1" "3 200 0" "20 5000 16"; do
    read -r chunk position change <<< "$form"
    name=$(printf 'seed%03d' "$t")
    t=$((t + 1))
    { byte 1; byte 0; byte 0; byte "$chunk"; byte $((position & 255)); byte $((position >> 8))
      byte "$change"; head -c "$size" "$sample"; } > "$out/trailer/$name"
  done
  head -c "$size" "$sample" > "$work/slice"
  name=$(printf 'seed%03d' "$t")
  t=$((t + 1))
  { byte 0; byte $((size & 255)); byte $((size >> 8)); "$(dirname "$tool")/vlz" -c "$work/slice"; } \
    > "$out/trailer/$name"
done
echo "$n seeds in each of $out/round_trip and $out/decode, 3 far seeds in $out/round_trip," \
  "$t in $out/trailer"
