#!/bin/sh
# Installs the built library into <build>/stage and builds the consumer host
# against that prefix only: through find_package(wexil), and by hand with the
# flags of `pkg-config --cflags --libs wexil`.
#
# run.sh CMAKE BUILD_DIR SOURCE_DIR GENERATOR C_COMPILER PKG_CONFIG LIBDIR VERSION
set -eu
cmake=$1 build=$2 src=$3 generator=$4 cc=$5 pkgconfig=$6 libdir=$7 version=$8
stage=$build/stage
work=$build/consumer
here=$src/tests/consumer

fail() { echo "install_consumer: $*" >&2; exit 1; }

rm -rf "$stage" "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# The library with its SONAME chain, and exactly the public headers.
major=${version%%.*}
lib=$stage/$libdir
{ [ -f "$lib/libwexil.so.$version" ] && [ ! -L "$lib/libwexil.so.$version" ]; } || fail "libwexil.so.$version missing"
[ "$(readlink "$lib/libwexil.so.$major")" = "libwexil.so.$version" ] || fail "libwexil.so.$major is not a link to libwexil.so.$version"
[ "$(readlink "$lib/libwexil.so")" = "libwexil.so.$major" ] || fail "libwexil.so is not a link to libwexil.so.$major"
(cd "$src/include/wexil" && ls) >"$work/headers.want"
(cd "$stage/include/wexil" && ls) >"$work/headers.got"
diff "$work/headers.want" "$work/headers.got" || fail "installed headers differ from include/wexil"

# CMake package, asked for the version it has.
"$cmake" -S "$here" -B "$work/cmake" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$stage" -DWEXIL_WANT_VERSION="$version" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "consumer configure failed"; }
"$cmake" --build "$work/cmake" || fail "consumer build failed"
"$work/cmake/consumer" || fail "consumer (CMake) failed"
# A later major version must be refused by the version file.
if "$cmake" -S "$here" -B "$work/cmake-next" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$stage" -DWEXIL_WANT_VERSION="$((major + 1))" >"$work/configure-next.log" 2>&1; then
    fail "find_package(wexil $((major + 1))) accepted version $version"
fi

# pkg-config, with the staged file ahead of any other wexil.pc.
PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH
got=$("$pkgconfig" --modversion wexil) || fail "pkg-config does not find wexil"
[ "$got" = "$version" ] || fail "pkg-config version $got, want $version"
[ "$("$pkgconfig" --variable prefix wexil)" = "$stage" ] || fail "wexil.pc prefix is not the install prefix"
static_libs=$("$pkgconfig" --static --libs wexil)
for l in -ldeflate -lxxhash -lz -lstdc++; do
    case " $static_libs " in *" $l "*) ;; *) fail "pkg-config --static --libs lacks $l: $static_libs" ;; esac
done
# The allocator is inside libwexil.so: nothing may ask a host to link another.
case " $static_libs " in *jemalloc*) fail "pkg-config names jemalloc: $static_libs" ;; esac
! readelf -dW "$lib/libwexil.so.$version" | grep -q 'NEEDED.*jemalloc' || fail "libwexil.so needs a jemalloc library"
# The README's form: the rpath points at the install, no LD_LIBRARY_PATH.
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror -Wstrict-prototypes \
    -DWEXIL_PACKAGE_VERSION="\"$got\"" $("$pkgconfig" --cflags wexil) \
    "$here/consumer.c" -o "$work/consumer-pc" $("$pkgconfig" --libs wexil) \
    -Wl,-rpath,"$("$pkgconfig" --variable=libdir wexil)" || fail "pkg-config build failed"
env -u LD_LIBRARY_PATH "$work/consumer-pc" || fail "consumer (pkg-config) failed"

# The installed tool starts from its own prefix (RUNPATH $ORIGIN/../<libdir>).
tool=$stage/bin/wexil
[ -x "$tool" ] || fail "bin/wexil missing"
readelf -dW "$tool" | grep -q "RUNPATH.*\\\$ORIGIN/../$libdir" || fail "bin/wexil has no RUNPATH \$ORIGIN/../$libdir"
# (Only the loader's verdict counts here; what --help prints is the tool's.)
env -u LD_LIBRARY_PATH "$tool" --help >"$work/tool.out" 2>&1 || true
! grep -q 'error while loading shared libraries' "$work/tool.out" || fail "installed bin/wexil does not start: $(head -n 3 "$work/tool.out")"

# Every doc/<page>.md that an installed header names is installed too, under
# share/doc/wexil with the doc/ prefix the headers use.
docdir=$stage/share/doc/wexil
for page in $(grep -oh 'doc/[a-z_]*\.md' "$stage/include/wexil/"*.h | sort -u); do
    [ -f "$docdir/$page" ] || fail "$page is named in a header but not installed under share/doc/wexil"
done
[ -f "$docdir/README.md" ] && [ -f "$docdir/doc/getting-started.md" ] && [ -f "$docdir/examples/quickstart.c" ] ||
    fail "README, getting-started page or quickstart.c not installed"
echo "install_consumer: ok"
