#!/usr/bin/env bash
# The program at scale: round trips of the largest files it is meant for, and the refusal of a
# stream that decodes past its limit, each run with its wall time and peak memory.
#   linux.tar        the whole Linux 6.1 source tar, about 1.37 GB (Debian's linux-source-6.1)
#   mixed.bin        1,200,000,000 bytes, more than the 1111 MiB a fixed decoding buffer once
#                    held: the compiler's cc1plus, the ICU data library, then the source tar
#   over.Velorinth   a 268 MB stream that decodes to 2,147,483,648 bytes, one past the limit:
#                    refused with the "Can't decode" message and no file written
# Usage: bench/scale.sh [WORK_DIR]   (default build/scale; about 8 GB of disk, 6 GB of memory)
# It prints figures and stops at the first difference; it never passes or fails a threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build/scale}
build=${VELORINTH_BUILD_DIR:-$root/build}
corpus=${VELORINTH_CORPUS:-$root/corpus}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target Velorinth >/dev/null
tool=$build/Velorinth
[ -x /usr/bin/time ] || bash "$root/scripts/deps.sh"
mkdir -p "$work/src" "$work/back"
work=$(cd "$work" && pwd)

# Runs the program in folder $1 on file $2 and prints one line of figures; the program's own
# lines go to $work/last.log. Sets $status.
run() {
  local dir=$1 name=$2 label=$3
  set +e
  (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/time.txt" "$tool" "$name" > "$work/last.log")
  status=$?
  set -e
  # GNU time puts a line about a non-zero status before the figures.
  read -r seconds peak_kib < <(tail -n 1 "$work/time.txt")
  local rate
  rate=$(grep -a -o 'RAM-to-RAM performance: .*' "$work/last.log" | tail -n 1 || true)
  printf '  %-11s %8.2f s wall, peak %6d MiB, status %d  %s\n' "$label" "$seconds" \
    $((peak_kib / 1024)) "$status" "$rate"
}

round_trip() {
  local name=$1 size stream
  size=$(stat -c %s "$work/src/$name")
  echo "$name: $size bytes"
  run "$work/src" "$name" compress
  [ "$status" -eq 0 ] || { cat "$work/last.log"; exit 1; }
  mv "$work/src/$name.Velorinth" "$work/back/"
  stream=$(stat -c %s "$work/back/$name.Velorinth")
  run "$work/back" "$name.Velorinth" decompress
  [ "$status" -eq 0 ] || { cat "$work/last.log"; exit 1; }
  cmp "$work/src/$name" "$work/back/$name"
  echo "  stream $stream bytes (ratio $(awk "BEGIN{printf \"%.3f\", $stream / $size}")), decoded bytes identical"
  rm -f "$work/back/$name" "$work/back/$name.Velorinth"
}

if [ ! -f "$work/src/linux.tar" ]; then
  if [ -f "$corpus/linux.tar" ]; then
    cp "$corpus/linux.tar" "$work/src/linux.tar"
  else
    xz=/usr/src/linux-source-6.1.tar.xz
    if [ ! -f "$xz" ]; then
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-source-6.1 >/dev/null
    fi
    xz -dc "$xz" > "$work/src/linux.tar"
  fi
fi
if [ ! -f "$work/src/mixed.bin" ]; then
  cc1=$(ls /usr/lib/gcc/x86_64-linux-gnu/*/cc1plus | head -n 1)
  icu=$(ls /usr/lib/x86_64-linux-gnu/libicudata.so.* 2>/dev/null | head -n 1 || true)
  { cat "$cc1" ${icu:+"$icu"} "$work/src/linux.tar" || true; } | head -c 1200000000 > "$work/src/mixed.bin"
fi

round_trip linux.tar
round_trip mixed.bin

# 16 literal bytes, then 134,217,727 tokens 0D 01 (16 bytes at offset 16): 2^31 bytes decoded.
echo "over.Velorinth: decodes to 2147483648 bytes"
perl -e 'print "\xF0abcdefghijklmno\x10p"; print "\x0D\x01" x 134217727' > "$work/back/over.Velorinth"
run "$work/back" over.Velorinth refuse
tail -n 1 "$work/last.log" | sed 's/^/  /'
[ "$status" -eq 13 ] && [ ! -e "$work/back/over" ] && grep -q "^Velorinth: Can't decode 'over.Velorinth' file.$" "$work/last.log"
echo "  refused, no file written"
rm -f "$work/back/over.Velorinth"
