#!/usr/bin/env bash
# Installs Velorinth into a temporary prefix and uses the installed copy as a user would: checks
# the list of installed files, the shared library's soname and exported symbols, builds
# tests/consumer (a C++ and a C program) through find_package(velorinth) and through pkg-config,
# against the static and the shared library, and runs them all, compresses and decompresses a
# file with the installed programs, and opens the manual pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VELORINTH_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/velorinth-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "consumer.sh: $*" >&2; exit 1; }

version=$(sed -n 's/^project(velorinth VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
soversion=${version%.*}
[ "${version%%.*}" = 0 ] || soversion=${version%%.*}

build=$work/build prefix=$work/prefix
# The Python package goes into the prefix's site-packages for Debian's interpreter.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
site=lib/$("$python" -c 'import sys; print("python%d.%d" % sys.version_info[:2])')/site-packages
ext=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
# Configured for the default prefix and installed elsewhere: the package must be relocatable.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELORINTH_WERROR=ON \
  -DVELORINTH_BUILD_TESTS=OFF -DVELORINTH_BUILD_BENCH=OFF ${VELORINTH_CONSUMER_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

expected=$(printf '%s\n' bin/Velorinth bin/vlz include/velorinth/codec.h include/velorinth/velorinth.h \
    lib/libvelorinth_codec.a lib/libvelorinth_codec.so lib/libvelorinth_codec.so.$soversion \
    lib/libvelorinth_codec.so.$version \
    lib/cmake/velorinth/velorinthConfig.cmake lib/cmake/velorinth/velorinthConfigVersion.cmake \
    lib/cmake/velorinth/velorinthTargets-release.cmake lib/cmake/velorinth/velorinthTargets.cmake \
    lib/pkgconfig/velorinth.pc share/doc/velorinth/format.md share/doc/velorinth/trailer.md \
    share/man/man1/Velorinth.1 share/man/man1/vlz.1 "$site/velorinth/__init__.py" \
    "$site/velorinth/_velorinth$ext" | sort)
installed=$(cd "$prefix" && find . \( -type f -o -type l \) -not -path '*__pycache__*' |
  sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$installed") || true)"
readelf -d "$prefix/lib/libvelorinth_codec.so" | grep -q "SONAME.*\[libvelorinth_codec.so.$soversion\]" ||
  fail "shared library without the soname libvelorinth_codec.so.$soversion"
# The shared library exports the API of the installed headers and nothing else.
bash "$root/scripts/check_exports.sh" "$prefix/lib/libvelorinth_codec.so" "$prefix/include/velorinth"

for kind in static shared; do
  echo "--- $kind library"
  shared=OFF; [ "$kind" = shared ] && shared=ON
  cmake -S "$root/tests/consumer" -B "$work/$kind-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DVELORINTH_SHARED=$shared >/dev/null
  cmake --build "$work/$kind-consumer" -j"$jobs" >/dev/null
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  [ "$(pkg-config --modversion velorinth)" = "$version" ] || fail "pkg-config gives another version"
  if [ "$kind" = shared ]; then
    libs=$(pkg-config --libs velorinth)
  else
    # The static library by name; what it needs of its own from --static.
    libs=$(pkg-config --static --libs velorinth |
      sed 's/-lvelorinth_codec/-Wl,-Bstatic -lvelorinth_codec -Wl,-Bdynamic/')
  fi
  # shellcheck disable=SC2086  # the flags are words
  "${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror \
    -DVELORINTH_EXPECTED_VERSION="\"$version\"" $(pkg-config --cflags velorinth) \
    "$root/tests/consumer/main.cc" -o "$work/$kind-consumer/pkgconfig-consumer" $libs
  # shellcheck disable=SC2086
  "${CC:-cc}" -std=c99 -pedantic -Wall -Wextra -Werror \
    -DVELORINTH_EXPECTED_VERSION="\"$version\"" $(pkg-config --cflags velorinth) \
    "$root/tests/consumer/c_consumer.c" -o "$work/$kind-consumer/pkgconfig-c_consumer" $libs
  unset PKG_CONFIG_PATH
  for program in consumer c_consumer pkgconfig-consumer pkgconfig-c_consumer; do
    binary=$work/$kind-consumer/$program
    # The shared builds find the library through LD_LIBRARY_PATH; the static ones need none.
    deps=$(ldd "$binary")
    if grep -q libvelorinth_codec <<<"$deps"; then linked=shared; else linked=static; fi
    [ "$linked" = "$kind" ] || fail "$program was linked with the $linked library, not the $kind one"
    LD_LIBRARY_PATH=$prefix/lib "$binary"
  done
done

# The README's C program against the installed shared library.
sed -n '/^<!-- c example -->$/,/^```$/p' "$root/README.md" | sed '1,2d;$d' > "$work/readme.c"
[ -s "$work/readme.c" ] || fail "README.md has no C example"
# shellcheck disable=SC2046
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror "$work/readme.c" -o "$work/readme" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs velorinth)
LD_LIBRARY_PATH=$prefix/lib "$work/readme" || fail "the README's C program failed"

# The Python package as installed, from outside the source tree: its tests, and the README's
# example.
(cd "$work" && PYTHONDONTWRITEBYTECODE=1 VELORINTH_EXPECT_PACKAGE_DIR=$prefix/$site/velorinth PYTHONPATH=$prefix/$site \
  "$python" -m pytest -q -p no:cacheprovider "$root/tests/python") || fail "the Python tests failed"
readme_example=$(sed -n '/^<!-- python example -->$/,/^```$/p' "$root/README.md" | sed '1,2d;$d')
[ -n "$readme_example" ] || fail "README.md has no Python example"
(cd "$work" && PYTHONPATH=$prefix/$site "$python" -c "$readme_example") ||
  fail "the README's Python example failed"
echo "Python package: tests and the README's example pass against the installed package"

# The installed programs work from the installed tree.
mkdir -p "$work/files"
cp "$root/tests/data/sample.txt" "$work/files/sample.txt"
run=$("$prefix/bin/Velorinth" "$work/files/sample.txt") || fail "the installed program failed"
banner=${run%%$'\n'*}
[ "$banner" = "Velorinth 'Brisvane-Tollemar', version $version, by the Velorinth developers" ] ||
  fail "unexpected banner: $banner"
mv "$work/files/sample.txt" "$work/files/original.txt"
"$prefix/bin/Velorinth" "$work/files/sample.txt.Velorinth" >/dev/null ||
  fail "the installed program failed to decompress"
cmp "$root/tests/data/sample.txt" "$work/files/sample.txt" ||
  fail "the installed program's round trip differs"
"$prefix/bin/vlz" < "$root/tests/data/sample.txt" | "$prefix/bin/vlz" -d |
  cmp - "$root/tests/data/sample.txt" || fail "the installed vlz's round trip through a pipe differs"
echo "installed programs: round trips of tests/data/sample.txt ok"

# The manual page as `man` shows it from the installed tree.
page=$(MANPATH=$prefix/share/man MANWIDTH=80 LC_ALL=C man Velorinth 2>/dev/null | cat)
for line in "EXIT STATUS" "2,147,483,647"; do
  grep -qF -- "$line" <<<"$page" || fail "the installed manual page lacks \"$line\""
done
# Every fixed piece of every line the program prints (the text of its format strings between
# conversions) is in the page, and every message in the README too: both stay in step with the code.
# The debug builds' assertion report is no message of the program's.
pieces=$(grep -rhE --exclude-dir=cli --exclude=velorinth_assert.h '(printf|puts|fputs|fail)\(' "$root/src" | grep -oE '"([^"\\]|\\.)*"' |
  sed 's/^"//; s/"$//' | sed -E 's/\\[nr]//g; s/%[-+ #0-9.]*(ll|l|z)?[dusfpcx%]/\n/g; s/%$//' |
  awk 'length($0) >= 6' | sort -u)
[ "$(grep -c 'Velorinth: ' <<<"$pieces")" -ge 5 ] || fail "the program's messages were not found in src/"
while IFS= read -r piece; do
  grep -qF -- "$piece" <<<"$page" || fail "the manual page lacks the program's text \"$piece\""
  case $piece in
    Usage:* | Velorinth:*)
      grep -qF -- "$piece" "$root/README.md" || fail "README.md lacks the message \"$piece\"" ;;
  esac
done <<<"$pieces"
echo "manual page: man Velorinth shows the installed page"
# vlz's page: found the same way, with its exit status and every message of the program.
page=$(MANPATH=$prefix/share/man MANWIDTH=200 LC_ALL=C man vlz 2>/dev/null | cat)
for line in "EXIT STATUS" "already exists; not overwritten" "Try 'vlz -h' for help."; do
  grep -qF -- "$line" <<<"$page" || fail "vlz's installed manual page lacks \"$line\""
done
echo "manual page: man vlz shows the installed page"
echo "consumer.sh: all checks passed"
