#!/usr/bin/env bash
# Whole-process timings: wall time, CPU time (user + system) and peak resident memory of the
# program compressing and decompressing files, beside lz4 and zstd on the same files in the same
# rounds:
#   compression    the program, lz4 -12, zstd -19 -T0
#   decompression  the program on its own stream, lz4 -d on an lz4 -1 file and on the lz4 -12
#                  file, zstd -d on the zstd -19 file
# Each round runs every command of a group once, starting with a different one each round, so
# the program and its peers see the same load; every figure is the median over the rounds, and
# each ratio (program / peer) is the median of the ratios within a round. Inputs are read once
# before timing (warm page cache); outputs go to a work folder, each run writes a new file (the
# old one is removed and dirty pages are synced first, both untimed). A compressed output must
# be identical to the first round's, and every decompressed output must equal the input (cmp),
# or the script stops.
#
# Usage: bench/whole_process.sh [--files A,B] [--rounds N] [--big-rounds N] [--skip-big]
#                               [--no-zstd] [--decompress-only] [--work DIR]
#                               [--taskset CPUS] [--program PATH] [--program-args 'ARGS']
#   --files       comma-separated paths, or names in $VELORINTH_CORPUS (default: the corpus's
#                 linux100.tar, cc1plus.bin and linux.tar)
#   --rounds      rounds for files under 1 GB (default 5); --big-rounds for larger ones (default 1:
#                 a round of the 1.37 GB tar takes 5 to 10 minutes, most of it zstd -19)
#   --skip-big    leave out files of 1 GB or more
#   --no-zstd     lz4 only (zstd -19 takes most of a round's time)
#   --decompress-only  compress in one round only (it makes the streams), and time the
#                 decompressions for the rounds asked
#   --work        work folder (default build-whole/work); put it on the inputs' filesystem so
#                 inputs are linked, not copied
#   --taskset     run every timed command under `taskset -c CPUS`
#   --program     the program to time (default: Velorinth built here, Release, in build-whole/).
#                 A program named Velorinth is run as `P FILE` and `P FILE.Velorinth`; any other
#                 is run with conventional options: `P -f -o OUT FILE` and `P -d -f -o OUT FILE`
#   --program-args  extra arguments for a conventional program (split on spaces)
# Raw figures of every run are appended to WORK/raw.tsv. The script prints figures; it never
# passes or fails a threshold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${VELORINTH_CORPUS:-$root/corpus}
files=linux100.tar,cc1plus.bin,linux.tar
rounds=5
big_rounds=1
big_bytes=1000000000
skip_big=no
compress_peers=(lz4-12 zstd-19)
decompress_peers=(lz4-d-1 lz4-d-12 zstd-d)
decompress_only=no
work=$root/build-whole/work
cpus=
program=
program_args=
args="$*"

usage() { sed -n '/^# Usage:/,/^# Raw figures/p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --big-rounds) big_rounds=$2; shift 2 ;;
    --skip-big) skip_big=yes; shift ;;
    --no-zstd) compress_peers=(lz4-12); decompress_peers=(lz4-d-1 lz4-d-12); shift ;;
    --decompress-only) decompress_only=yes; shift ;;
    --work) work=$2; shift 2 ;;
    --taskset) cpus=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --program-args) program_args=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

[ -x /usr/bin/time ] && command -v lz4 >/dev/null && command -v zstd >/dev/null ||
  bash "$root/scripts/deps.sh"
if [ -z "$program" ]; then
  cmake -S "$root" -B "$root/build-whole" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-whole" -j"${VELORINTH_JOBS:-6}" --target Velorinth >/dev/null
  program=$root/build-whole/Velorinth
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit+changes"
else
  program=$(realpath "$program")
  commit=given
fi
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
prog_name=$(basename "$program")
if [ "$prog_name" = Velorinth ]; then style=velorinth; else style=conventional; fi
read -r -a extra <<< "$program_args"
mask=()
[ -n "$cpus" ] && mask=(taskset -c "$cpus")

mkdir -p "$work"
work=$(cd "$work" && pwd)

# A file still being written (the corpus script unpacks the big tar in place) is waited for: it
# counts as complete once it has not changed for 10 seconds.
wait_until_complete() {
  while [ $(($(date +%s) - $(stat -c %Y "$1"))) -lt 10 ]; do
    echo "waiting for $1 to be complete ($(stat -c %s "$1") bytes so far)" >&2
    sleep 10
  done
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
mem_available() { awk '/MemAvailable/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Sets `cmd` (the command line) and `out` (the file it writes) for a command label on file $name.
# Program streams and peer outputs of the first compression round are kept in $work/ref.
set_command() {
  local n=$name
  case $1 in
    compress)
      if [ $style = velorinth ]; then out=$work/in/$n.Velorinth; cmd=("$program" "$work/in/$n")
      else out=$work/out/$n.prog; cmd=("$program" "${extra[@]}" -f -o "$out" "$work/in/$n"); fi ;;
    lz4-12) out=$work/out/$n.lz4-12; cmd=(lz4 -12 -f "$work/in/$n" "$out") ;;
    zstd-19) out=$work/out/$n.zst; cmd=(zstd -19 -T0 -f "$work/in/$n" -o "$out") ;;
    decompress)
      if [ $style = velorinth ]; then out=$work/dec/$n; cmd=("$program" "$work/dec/$n.Velorinth")
      else out=$work/dec/$n; cmd=("$program" "${extra[@]}" -d -f -o "$out" "$work/ref/$n.prog"); fi ;;
    lz4-d-1) out=$work/dec/$n.from-lz4-1; cmd=(lz4 -d -f "$work/ref/$n.lz4-1" "$out") ;;
    lz4-d-12) out=$work/dec/$n.from-lz4-12; cmd=(lz4 -d -f "$work/ref/$n.lz4-12" "$out") ;;
    zstd-d) out=$work/dec/$n.from-zst; cmd=(zstd -d -f "$work/ref/$n.zst" -o "$out") ;;
  esac
}

# Where the first round's compressed output of a label is kept.
ref_of() {
  case $1 in
    compress) [ $style = velorinth ] && echo "$work/ref/$name.Velorinth" || echo "$work/ref/$name.prog" ;;
    lz4-12) echo "$work/ref/$name.lz4-12" ;;
    zstd-19) echo "$work/ref/$name.zst" ;;
  esac
}

declare -A title=(
  [compress]="$prog_name" [lz4-12]="lz4 -12" [zstd-19]="zstd -19 -T0"
  [decompress]="$prog_name (decompress)" [lz4-d-1]="lz4 -d, lz4 -1 file"
  [lz4-d-12]="lz4 -d, lz4 -12 file" [zstd-d]="zstd -d, zstd -19 file"
)
declare -A wall cpu rss size

# Runs the command of label $1 in round $2 and checks what it wrote.
run_one() {
  local label=$1 round=$2 t0 t1 user sys peak ref
  set_command "$label"
  rm -f "$out"
  sync
  local load1
  load1=$(cut -d' ' -f1 /proc/loadavg)
  t0=$EPOCHREALTIME
  if ! "${mask[@]}" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "${cmd[@]}" \
      >"$work/last.log" 2>&1; then
    echo "failed: ${cmd[*]}" >&2; tail -n 3 "$work/last.log" "$work/time.txt" >&2
    echo "(signal 9 is most often the kernel's out-of-memory killer; MemAvailable now" \
      "$(mem_available))" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  read -r user sys peak < <(tail -n 1 "$work/time.txt")
  [ -f "$out" ] || { echo "no output from: ${cmd[*]}" >&2; exit 1; }
  case $label in
    compress | lz4-12 | zstd-19)
      ref=$(ref_of "$label")
      if [ "$round" -eq 1 ]; then mv -f "$out" "$ref"
      else cmp -s "$out" "$ref" || { echo "${cmd[*]}: output differs from round 1's" >&2; exit 1; }
        rm -f "$out"; fi
      size[$label]=$(stat -c %s "$ref") ;;
    *)
      cmp "$out" "$work/in/$name" || { echo "${cmd[*]}: wrong output" >&2; exit 1; }
      rm -f "$out" ;;
  esac
  wall[$label,$round]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  cpu[$label,$round]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  rss[$label,$round]=$((peak / 1024))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -Is)" "$name" "$label" "$round" \
    "${wall[$label,$round]}" "${cpu[$label,$round]}" "${rss[$label,$round]}" "$load1" \
    "${cpus:-all}" >> "$work/raw.tsv"
}

# Runs the labels (the program's first) for $rounds rounds, rotating which one starts.
run_group() {
  local n=$# r i labels=("$@")
  for ((r = 1; r <= rounds; r++)); do
    for ((i = 0; i < n; i++)); do run_one "${labels[(i + r - 1) % n]}" "$r"; done
    printf '  round %d of %d done (load %s)\n' "$r" "$rounds" "$(load)" >&2
  done
}

# Prints a table for group $1: one row per label (the program's first) with medians, the range
# of wall times, and program / peer ratios (a CPU ratio only where the peer used at least 0.01 s).
print_group() {
  local heading=$1 prog=$2 label r
  shift 2
  printf '%-24s %12s %7s | %8s %17s %8s %9s | %7s %7s %7s\n' "$heading" "output B" "ratio" \
    "wall s" "(min - max)" "CPU s" "peak MiB" "wall" "CPU" "memory"
  for label in "$prog" "$@"; do
    local walls=() cpus_=() rsses=() w=() c=() m=()
    for ((r = 1; r <= rounds; r++)); do
      walls+=("${wall[$label,$r]}"); cpus_+=("${cpu[$label,$r]}"); rsses+=("${rss[$label,$r]}")
      [ "$label" = "$prog" ] && continue
      w+=("$(awk -v a="${wall[$prog,$r]}" -v b="${wall[$label,$r]}" 'BEGIN { print a / b }')")
      m+=("$(awk -v a="${rss[$prog,$r]}" -v b="${rss[$label,$r]}" 'BEGIN { print a / b }')")
      c+=($(awk -v a="${cpu[$prog,$r]}" -v b="${cpu[$label,$r]}" 'BEGIN { if (b > 0) print a / b }'))
    done
    local out_b=- out_ratio=-
    if [ -n "${size[$label]:-}" ]; then
      out_b=${size[$label]}
      out_ratio=$(awk -v a="$out_b" -v b="$bytes" 'BEGIN { printf "%.4f", a / b }')
    fi
    printf '%-24s %12s %7s | %8.3f %17s %8.2f %9.0f' "${title[$label]}" "$out_b" "$out_ratio" \
      "$(printf '%s\n' "${walls[@]}" | median)" \
      "($(printf '%s\n' "${walls[@]}" | sort -g | head -n 1) - $(printf '%s\n' "${walls[@]}" | sort -g | tail -n 1))" \
      "$(printf '%s\n' "${cpus_[@]}" | median)" "$(printf '%s\n' "${rsses[@]}" | median)"
    if [ "$label" = "$prog" ]; then
      printf ' | %7s %7s %7s\n' - - -
    else
      printf ' | %6.3fx' "$(printf '%s\n' "${w[@]}" | median)"
      if [ ${#c[@]} -gt 0 ]; then printf ' %6.3fx' "$(printf '%s\n' "${c[@]}" | median)"; else printf ' %7s' -; fi
      printf ' %7.2fx\n' "$(printf '%s\n' "${m[@]}" | median)"
    fi
  done
}

echo "whole_process: $(date -Is); program $program (commit $commit); $(lz4 --version 2>&1 | grep -o 'v[0-9.]*' | head -n 1) lz4, zstd $(zstd --version | grep -o 'v[0-9.]*')"
echo "CPUs: ${cpus:-all} of $(nproc --all) (taskset -c ${cpus:-none}); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); MemAvailable $(mem_available)"
echo "command: $0 $args"
echo "times: wall from the shell, CPU = user + system and peak resident memory from GNU time;"
echo "ratios: $prog_name's figure over the peer's, median of the per-round ratios"
mkdir -p "$work/in" "$work/out" "$work/ref" "$work/dec"
small_rounds=$rounds
IFS=, read -r -a list <<< "$files"
for f in "${list[@]}"; do
  [ -f "$f" ] || f=$corpus/$f
  [ -f "$f" ] || { echo "no file $f (build the corpus: ../shared/corpus.sh DIR --full)" >&2; exit 1; }
  wait_until_complete "$f"
  name=$(basename "$f")
  bytes=$(stat -c %s "$f")
  rounds=$small_rounds
  if [ "$bytes" -ge $big_bytes ]; then
    [ $skip_big = yes ] && { echo; echo "$name: $bytes bytes, skipped (--skip-big)"; continue; }
    rounds=$big_rounds
  fi
  ln -f "$f" "$work/in/$name" 2>/dev/null || cp "$f" "$work/in/$name"
  cat "$work/in/$name" > /dev/null
  echo
  echo "$name: $bytes bytes; $rounds rounds; load at start $(load);" \
    "MemAvailable $(mem_available)"
  wall=() cpu=() rss=() size=()
  decompress_rounds=$rounds
  [ $decompress_only = yes ] && rounds=1
  run_group compress "${compress_peers[@]}"
  compression_table=$(print_group compression compress "${compress_peers[@]}")
  rounds=$decompress_rounds
  lz4 -1 -f -q "$work/in/$name" "$work/ref/$name.lz4-1"
  if [ $style = velorinth ]; then ln -f "$work/ref/$name.Velorinth" "$work/dec/$name.Velorinth"; fi
  cat "$work/ref/$name".* > /dev/null
  run_group decompress "${decompress_peers[@]}"
  echo "load at end $(load)"
  echo "$compression_table"
  print_group decompression decompress "${decompress_peers[@]}"
  rm -f "$work/in/$name" "$work/ref/$name".* "$work/dec/$name".*
done
