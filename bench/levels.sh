#!/usr/bin/env bash
# vlz's levels against lz4 and zstd as whole processes, file to file, side by side in one run:
# for each file and coder, the ratio, the compression wall time (median of the rounds, coders
# alternating within a round), the peak resident memory, and the decompression wall time of
# vlz -d, lz4 -d and zstd -d. Prints one table per file.
#
#   bench/levels.sh [--vlz PATH] [--rounds N] [--levels "-1 -3 -9 --best --exact"] [--work DIR]
#                   FILE...
#
# The outputs go to a fresh file in --work (default: a temporary folder), read back and compared
# with the input once per coder.
set -euo pipefail
vlz=build/vlz
rounds=3
levels="-1 -2 -3 -4 -5 -6 -7 -8 -9 --best --exact"
work=""
files=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --vlz) vlz=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --levels) levels=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
[[ ${#files[@]} -gt 0 ]] || { echo "usage: bench/levels.sh [options] FILE..." >&2; exit 2; }
[[ -n $work ]] || work=$(mktemp -d)
mkdir -p "$work"
command -v lz4 >/dev/null && have_lz4=1 || have_lz4=0
command -v zstd >/dev/null && have_zstd=1 || have_zstd=0

coders=()
for l in $levels; do coders+=("vlz $l"); done
[[ $have_lz4 == 1 ]] && coders+=("lz4 -1" "lz4 -12")
[[ $have_zstd == 1 ]] && coders+=("zstd -1 -T0" "zstd -3 -T0")

# Runs a command, prints "wall_seconds peak_kib".
timed() { /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1; cat "$work/time"; }

compress_cmd() {  # coder file out
  local coder=$1 file=$2 out=$3
  case $coder in
    vlz*) echo "$vlz ${coder#vlz } -q -f -o $out $file" ;;
    lz4*) echo "lz4 ${coder#lz4 } -q -f $file $out" ;;
    zstd*) echo "zstd ${coder#zstd } -q -f $file -o $out" ;;
  esac
}
decompress_cmd() {  # coder in
  case $1 in
    vlz*) echo "$vlz -d -q -c $2" ;;
    lz4*) echo "lz4 -d -q -c $2" ;;
    zstd*) echo "zstd -d -q -c $2" ;;
  esac
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "bench/levels.sh on $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds, $(date -u +%F)"
for file in "${files[@]}"; do
  size=$(stat -c %s "$file")
  declare -A times=() peaks=() dtimes=() sizes=()
  for ((r = 0; r < rounds; r++)); do
    for i in "${!coders[@]}"; do
      coder=${coders[$i]}
      out="$work/out.$i"
      read -r t m < <(timed $(compress_cmd "$coder" "$file" "$out"))
      times[$i]+="$t "
      peaks[$i]=$m
      sizes[$i]=$(stat -c %s "$out")
      read -r t _ < <(timed sh -c "$(decompress_cmd "$coder" "$out") > $work/back")
      dtimes[$i]+="$t "
      if [[ $r == 0 ]] && ! cmp -s "$work/back" "$file"; then
        echo "$coder: the output does not decompress to $file" >&2
        exit 1
      fi
    done
  done
  printf '%s (%d bytes)\n  %-14s %7s %10s %10s %10s\n' "$(basename "$file")" "$size" coder ratio \
    "comp s" "peak MiB" "decomp s"
  for i in "${!coders[@]}"; do
    t=$(tr ' ' '\n' <<<"${times[$i]}" | grep . | median)
    d=$(tr ' ' '\n' <<<"${dtimes[$i]}" | grep . | median)
    printf '  %-14s %7.3f %10.3f %10.0f %10.3f\n' "${coders[$i]}" \
      "$(echo "$size / ${sizes[$i]}" | bc -l)" "$t" "$(echo "${peaks[$i]} / 1024" | bc -l)" "$d"
  done
  unset times peaks dtimes sizes
done
