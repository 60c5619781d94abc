#!/usr/bin/env bash
# Checks the dynamic symbol table of a shared Velorinth library against the public headers:
# every defined dynamic symbol is a velorinth_* function that velorinth.h declares with
# VELORINTH_API, or a member of namespace velorinth whose name codec.h declares; every function
# velorinth.h declares is there; and none of the internals that users must not reach is.
#   scripts/check_exports.sh LIBRARY [HEADER_DIR]
# HEADER_DIR holds velorinth.h and codec.h (default: the source tree's src/capi and src/codec).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$1
c_header=${2:+$2/velorinth.h}; c_header=${c_header:-$root/src/capi/velorinth.h}
cxx_header=${2:+$2/codec.h}; cxx_header=${cxx_header:-$root/src/codec/codec.h}
fail() { echo "check_exports.sh: $*" >&2; exit 1; }
[ -f "$lib" ] || fail "no library $lib"

symbols=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort -u)
[ -n "$symbols" ] || fail "$lib exports nothing"
declared=$(grep -oE '^VELORINTH_API [^(]*[ *]velorinth_[a-z0-9_]+\(' "$c_header" |
  grep -oE 'velorinth_[a-z0-9_]+\($' | tr -d '(' | sort -u)
[ "$(wc -l <<<"$declared")" -ge 7 ] || fail "too few functions found in $c_header"

bad=()
while IFS= read -r sym; do
  case $sym in
    velorinth_*)
      grep -qx -- "$sym" <<<"$declared" || bad+=("$sym (not declared in velorinth.h)") ;;
    _Z*)
      name=$(c++filt -- "$sym")
      # The first name inside the namespace: a function, or the class of a member.
      first=$(sed -nE 's/^velorinth::([A-Za-z_][A-Za-z0-9_]*).*/\1/p' <<<"$name")
      if [ -z "$first" ]; then
        bad+=("$name (outside namespace velorinth)")
      elif [ "$first" = operator ]; then
        :  # operator== of CompressionStats, declared in codec.h
      elif ! grep -qE "(VELORINTH_API [^(]*[ *&]$first\(|class VELORINTH_API $first )" "$cxx_header"; then
        bad+=("$name ($first is no VELORINTH_API declaration of codec.h)")
      fi ;;
    *) bad+=("$sym (neither velorinth_* nor C++ in namespace velorinth)") ;;
  esac
done <<<"$symbols"
for sym in $declared; do
  grep -qx -- "$sym" <<<"$symbols" || bad+=("$sym (declared in velorinth.h, not exported)")
done
for internal in decoder_forms fast_match_answers build_match_index decode_window \
                compress_stream decompress_stream; do
  grep -q "$internal" <<<"$(c++filt <<<"$symbols")" && bad+=("$internal (an internal)")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'check_exports.sh: %s exports what it must not, or lacks part of the API:\n' "$lib" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check_exports.sh: $(wc -l <<<"$symbols") symbols of $(basename "$lib"), all of the API"
