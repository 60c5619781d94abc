#!/usr/bin/env bash
# vlz through pipes beside its peers: the whole process, as a user's pipeline runs it. For each
# file, each round runs every tool once, in a different order each round:
#   compression     cat FILE | TOOL | cat > OUT        (vlz, lz4, zstd -T0, gzip; default levels)
#   decompression   cat OUT | TOOL -d | cmp - FILE     (each tool on its own stream)
# GNU time measures the tool's process alone: wall time, CPU time (user + system) and peak
# resident memory. Figures are medians over the rounds; "vlz/peer" is the median, over the
# rounds, of vlz's wall time over the peer's in the same round. Every stream must decode back to
# its input (cmp), and vlz's stream must be the same in every round, or the script stops.
#
# Usage: bench/cli_pipes.sh [--files A,B] [--rounds N] [--work DIR] [--vlz PATH]
#   --files   comma-separated paths, or names in $VELORINTH_CORPUS (default: linux100.tar and
#             cc1plus.bin of the corpus; add linux.tar for the 1.37 GB tar)
#   --rounds  rounds per file (default 3)
#   --work    folder for the outputs (default build-pipes/work)
#   --vlz     the vlz to time (default: built here, Release, in build-pipes/)
# MB means 10^6 bytes; rates are of the original size. It prints figures and never passes or
# fails a threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${VELORINTH_CORPUS:-$root/corpus}
files=linux100.tar,cc1plus.bin
rounds=3
work=$root/build-pipes/work
vlz=

usage() { sed -n '/^# Usage:/,/^# MB means/p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --vlz) vlz=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

[ -x /usr/bin/time ] && command -v lz4 >/dev/null && command -v zstd >/dev/null &&
  command -v gzip >/dev/null || bash "$root/scripts/deps.sh"
if [ -z "$vlz" ]; then
  cmake -S "$root" -B "$root/build-pipes" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-pipes" -j"${VELORINTH_JOBS:-6}" --target vlz >/dev/null
  vlz=$root/build-pipes/vlz
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit+changes"
else
  vlz=$(realpath "$vlz")
  commit=given
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

tools=(vlz lz4 zstd gzip)
compress_cmd() {
  case $1 in
    vlz) echo "$vlz" ;;
    lz4) echo "lz4 -q" ;;
    zstd) echo "zstd -q -T0" ;;
    gzip) echo "gzip" ;;
  esac
}
decompress_cmd() {
  case $1 in
    vlz) echo "$vlz -d" ;;
    lz4) echo "lz4 -q -d" ;;
    zstd) echo "zstd -q -d" ;;
    gzip) echo "gzip -d" ;;
  esac
}

# Times one pipeline stage, `cat IN | time TOOL | TAIL`, and sets w (wall s), c (cpu s) and m
# (peak KiB); stops the script when a stage fails.
timed() {
  local in=$1 tool=$2 tail=$3 user sys
  # shellcheck disable=SC2086  # the commands are words
  cat "$in" | /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" $tool | eval "$tail" ||
    { echo "failed: cat $in | $tool | $tail" >&2; exit 1; }
  read -r w user sys m < <(tail -n 1 "$work/time.txt")
  c=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
}
div() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0) ? a / b : 0 }'; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "cli_pipes: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "command: bench/cli_pipes.sh --files $files --rounds $rounds"
echo "versions: vlz $("$vlz" -V | cut -d' ' -f2), $(lz4 --version 2>&1 | grep -o 'v[0-9.]*' | head -1 | sed 's/^/lz4 /'), zstd $(zstd -V | grep -o 'v[0-9.]*' | head -1), $(gzip --version | head -1)"
IFS=, read -r -a names <<< "$files"
for name in "${names[@]}"; do
  path=$name
  [ -f "$path" ] || path=$corpus/$name
  [ -f "$path" ] || { echo "$name: missing, skipped"; continue; }
  size=$(stat -c %s "$path")
  cat "$path" > /dev/null  # warm page cache for every tool alike
  declare -A cw=() cc=() cm=() dw=() dc=() dm=() out=()
  for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#tools[@]}; ++k)); do
      t=${tools[$(((k + round) % ${#tools[@]}))]}
      rm -f "$work/$t.out"
      timed "$path" "$(compress_cmd "$t")" "cat > '$work/$t.out'"
      cw[$t]+="$w "; cc[$t]+="$c "; cm[$t]+="$m "
      out[$t]=$(stat -c %s "$work/$t.out")
      if [ "$t" = vlz ]; then
        sum=$(cksum < "$work/vlz.out")
        [ -z "${vlz_sum:-}" ] || [ "$sum" = "$vlz_sum" ] || { echo "$name: vlz's stream differs between rounds" >&2; exit 1; }
        vlz_sum=$sum
      fi
    done
    for ((k = 0; k < ${#tools[@]}; ++k)); do
      t=${tools[$(((k + round) % ${#tools[@]}))]}
      timed "$work/$t.out" "$(decompress_cmd "$t")" "cmp - '$path'"
      dw[$t]+="$w "; dc[$t]+="$c "; dm[$t]+="$m "
    done
  done
  unset vlz_sum
  echo
  echo "$name: $size bytes, $rounds rounds"
  printf '%-5s %7s | %8s %8s %8s %8s %8s | %8s %8s %8s %8s %8s\n' tool ratio \
    "c wall" "c MB/s" "c cpu" "c MiB" "vlz/peer" "d wall" "d MB/s" "d cpu" "d MiB" "vlz/peer"
  for t in "${tools[@]}"; do
    ratios() {  # the per-round ratios of vlz's wall times in $1 over the peer's in $2
      paste <(tr ' ' '\n' <<< "$1" | sed '/^$/d') <(tr ' ' '\n' <<< "$2" | sed '/^$/d') |
        awk '{ print ($2 > 0) ? $1 / $2 : 0 }' | median
    }
    cwm=$(tr ' ' '\n' <<< "${cw[$t]}" | sed '/^$/d' | median)
    dwm=$(tr ' ' '\n' <<< "${dw[$t]}" | sed '/^$/d' | median)
    printf '%-5s %7.3f | %8.2f %8.1f %8.2f %8d %8.2f | %8.2f %8.1f %8.2f %8d %8.2f\n' "$t" \
      "$(div "$size" "${out[$t]}")" \
      "$cwm" "$(div "$((size / 1000))" "$(div "$cwm" 0.001)")" \
      "$(tr ' ' '\n' <<< "${cc[$t]}" | sed '/^$/d' | median)" \
      "$(($(tr ' ' '\n' <<< "${cm[$t]}" | sed '/^$/d' | median | cut -d. -f1) / 1024))" \
      "$(ratios "${cw[vlz]}" "${cw[$t]}")" \
      "$dwm" "$(div "$((size / 1000))" "$(div "$dwm" 0.001)")" \
      "$(tr ' ' '\n' <<< "${dc[$t]}" | sed '/^$/d' | median)" \
      "$(($(tr ' ' '\n' <<< "${dm[$t]}" | sed '/^$/d' | median | cut -d. -f1) / 1024))" \
      "$(ratios "${dw[vlz]}" "${dw[$t]}")"
  done
  unset cw cc cm dw dc dm out
done
echo
echo "ratio: input size / stream size; c, d: compression, decompression; wall and cpu (user +"
echo "system) in seconds, MB/s of the input, MiB: peak resident memory; vlz/peer: median of the"
echo "rounds' wall-time ratios (below 1: vlz faster)"
