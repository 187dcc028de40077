#!/usr/bin/env bash
# Builds the Windows (mingw-w64, x86_64) libraries that Debian ships no Windows
# package of: libbzip2, libzstd, libsodium and libcurl (HTTP and HTTPS only, through
# Schannel, the system's own TLS), from Debian's own source packages, and
# GoogleTest from the source that libgtest-dev ships. They go into a sysroot cached
# outside the checkout, in a folder named by a key of their versions, the
# compiler's and this script's, so a repeat run only checks the key. zlib comes from
# libz-mingw-w64-dev. cpp-httplib (one header) comes from its source package too.
#
# Usage: bash scripts/mingw-sysroot.sh   (prints the sysroot's path on its last line)
# DM_MINGW_CACHE names the cache folder (default /var/cache/duskmere-mingw, or
# ~/.cache/duskmere-mingw when that cannot be written).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root_dir=$(cd "$here/.." && pwd)
host=x86_64-w64-mingw32
jobs=$(nproc)

log() { echo "mingw-sysroot: $*" >&2; }

cache=${DM_MINGW_CACHE:-/var/cache/duskmere-mingw}
if ! mkdir -p "$cache" 2>/dev/null || [[ ! -w $cache ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/duskmere-mingw
  mkdir -p "$cache"
fi

# apt-get source needs deb-src entries, which the machine's sources may lack. They
# are read, never changed: a private apt setup in the cache holds a deb-src entry
# for every deb entry of them, with its own package lists, and serves apt-get
# source and apt-cache here. No root is needed for it.
aptdir=$cache/apt
apt_private=(-o Dir::Etc::SourceList="$aptdir/sources.list"
  -o Dir::Etc::SourceParts="$aptdir/sources.list.d" -o Dir::State::Lists="$aptdir/lists"
  -o Dir::Cache="$aptdir/cache" -o APT::Sandbox::User="$(id -un)")
private_sources() {
  local f
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [[ -f $f ]]; then sed -n 's/^[[:space:]]*deb\(-src\)\?[[:space:]]\+/deb-src /p' "$f"; fi
  done | sort -u >"$aptdir/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    if [[ -f $f ]]; then
      sed '/^Types:/s/^Types:.*/Types: deb-src/' "$f"
      echo  # the stanzas of two files stay apart
    fi
  done >"$aptdir/sources.list.d/machine.sources"
}
update_private() {
  log "updating the source package lists in $aptdir"
  apt-get "${apt_private[@]}" update -q >&2
}
private_sources
[[ -n $(find "$aptdir/lists" -maxdepth 1 -name '*Sources*' -print -quit) ]] || update_private

# The .dsc name that apt-get source would fetch for a source package (its version).
source_dsc() {
  apt-get "${apt_private[@]}" source --print-uris -qq "$1" 2>/dev/null | awk '{print $2}' |
    grep '\.dsc$' | head -n1
}

bzip2_dsc=$(source_dsc bzip2)
sodium_dsc=$(source_dsc libsodium)
curl_dsc=$(source_dsc curl)
httplib_dsc=$(source_dsc cpp-httplib)
zstd_dsc=$(source_dsc libzstd)
if [[ -z $bzip2_dsc || -z $sodium_dsc || -z $curl_dsc ]]; then
  update_private
  bzip2_dsc=$(source_dsc bzip2)
  sodium_dsc=$(source_dsc libsodium)
  curl_dsc=$(source_dsc curl)
  httplib_dsc=$(source_dsc cpp-httplib)
  zstd_dsc=$(source_dsc libzstd)
fi
[[ -n $bzip2_dsc && -n $sodium_dsc && -n $curl_dsc && -n $httplib_dsc && -n $zstd_dsc ]] || { log "no source packages found"; exit 1; }
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
gcc_version=$($host-gcc-posix -dumpfullversion)
# The recipe's contents alone, not where the checkout lies: every clone shares the cache.
recipe=$(cat "$0" "$root_dir/cmake/mingw-w64.cmake" | sha256sum | cut -c1-12)
key_text="$bzip2_dsc $zstd_dsc $sodium_dsc $curl_dsc $httplib_dsc gtest_$gtest_version gcc_$gcc_version recipe_$recipe"
key=$(echo "$key_text" | sha256sum | cut -c1-16)

sysroot=$cache/$key
if [[ -f $sysroot/.complete ]]; then
  echo "$sysroot"
  exit 0
fi

# One build at a time; a second run waits and then finds the finished sysroot.
exec 9>"$cache/.lock"
flock 9
if [[ -f $sysroot/.complete ]]; then
  echo "$sysroot"
  exit 0
fi
log "building $sysroot ($key_text)"
start=$(date +%s)
work=$(mktemp -d "$cache/.build-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage$sysroot # installed with DESTDIR, then moved into place
mkdir -p "$stage/include" "$stage/lib/pkgconfig"
export CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib

# fetch SOURCE: unpacks the source package (patches applied), prints its folder. When
# the archive lacks the files of the newest version (a mirror behind its index), the
# other versions the sources list are tried, newest first.
fetch() {
  local dir=$work/src-$1 version
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get "${apt_private[@]}" source -qq "$1" >/dev/null 2>"$dir.log"); then
    for version in $(apt-cache "${apt_private[@]}" showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -urV); do
      rm -rf "${dir:?}"/*
      (cd "$dir" && apt-get "${apt_private[@]}" source -qq "$1=$version" >/dev/null 2>>"$dir.log") && break
    done
  fi
  local found
  found=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [[ -n $found ]] || { cat "$dir.log" >&2; exit 1; }
  echo "$found"
}

# libbzip2: its seven library sources, as its own Makefile compiles them.
src=$(fetch bzip2)
(
  cd "$src"
  objs=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $CC -O2 -Wall -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$f.o"
    objs+=("$f.o")
  done
  $AR rcs "$stage/lib/libbz2.a" "${objs[@]}"
  cp bzlib.h "$stage/include/"
) >&2

log "$(($(date +%s) - start)) s"
# libzstd: the library alone, as its own Makefile builds it, static.
src=$(fetch libzstd)
(
  cd "$src/lib"
  make -s -j"$jobs" libzstd.a CC="$CC" AR="$AR" ZSTD_LEGACY_SUPPORT=0 >/dev/null
  cp libzstd.a "$stage/lib/"
  cp zstd.h zstd_errors.h zdict.h "$stage/include/"
  version=$(basename "$zstd_dsc" .dsc | sed 's/^libzstd_//; s/[+-].*//')
  printf 'prefix=%s\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n\nName: zstd\nDescription: fast lossless compression algorithm library\nVersion: %s\nLibs: -L${libdir} -lzstd\nCflags: -I${includedir}\n' \
    "$sysroot" "$version" >"$stage/lib/pkgconfig/libzstd.pc"
) >&2

log "$(($(date +%s) - start)) s"
# libsodium: the minimal build (signatures and hashing are all the launcher needs).
src=$(fetch libsodium)
(
  cd "$src"
  [[ -x configure ]] || autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$host --prefix="$sysroot" --disable-shared --enable-static \
    --enable-minimal --disable-dependency-tracking
  make -s -j"$jobs"
  make -s install DESTDIR="$work/stage"
) >&2

log "$(($(date +%s) - start)) s"
# libcurl: HTTP and HTTPS only, Schannel for TLS (the system's certificate store),
# zlib for compressed transfers, static.
src=$(fetch curl)
cmake -S "$src" -B "$work/curl-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root_dir/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_ZLIB=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  >"$work/curl-configure.log" 2>&1 || { cat "$work/curl-configure.log" >&2; exit 1; }
cmake --build "$work/curl-build" --parallel "$jobs" >&2
DESTDIR="$work/stage" cmake --install "$work/curl-build" >/dev/null

log "$(($(date +%s) - start)) s"
# GoogleTest (and GoogleMock) from the source libgtest-dev ships.
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root_dir/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" \
  >"$work/gtest-configure.log" 2>&1 || { cat "$work/gtest-configure.log" >&2; exit 1; }
cmake --build "$work/gtest-build" --parallel "$jobs" >&2
DESTDIR="$work/stage" cmake --install "$work/gtest-build" >/dev/null

log "$(($(date +%s) - start)) s"
# cpp-httplib: libcpp-httplib-dev's header only declares what its Linux library
# holds; the source package's header is the whole library. It links Windows sockets.
src=$(fetch cpp-httplib)
cp "$src/httplib.h" "$stage/include/"
cat >"$stage/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$sysroot
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $(basename "$httplib_dsc" .dsc | sed "s/^cpp-httplib_//")
Cflags: -I\${includedir}
Libs: -lws2_32
EOF

echo "$key_text" >"$stage/.key"
touch "$stage/.complete"
mv "$stage" "$sysroot"
log "built in $(($(date +%s) - start)) s"
echo "$sysroot"
