#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links (zlib, OpenSSL, curl,
# libzip, cpp-httplib, GoogleTest) with mingw-w64 from Debian's own source packages, into
# a prefix cached outside the clone, and links it as <build folder>/deps.
#
#   tools/mingw/build-deps.sh <build folder>
#
# The sources come through `apt-get source` with a source list derived from
# this machine's apt configuration (tools/deps/sources.sh); no host name is
# written in the tree. For each package the version tools/deps/versions.txt
# records is taken, its .dsc checked against the recorded hash; one the
# mirror no longer serves falls back to the newest served, with a word that
# it differs from the record.
#
# The prefix's name carries a hash of these scripts (their comments aside)
# and of the record: a warm build asks the mirror nothing, and a new record
# builds anew.
set -euo pipefail

BUILD_DIR=${1:?usage: build-deps.sh <build folder>}
HOST=x86_64-w64-mingw32
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE_ROOT=${KELVORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvora-tools}
JOBS=${JOBS:-$(nproc)}

mkdir -p "$CACHE_ROOT" "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)

# The key: what decides the build (the record's source versions, not the
# versions installed for the Linux build).
KEY=$( { grep -hv '^[[:space:]]*#' "$0" "$HERE/toolchain.cmake" "$HERE/../deps/sources.sh" "$HERE/../deps/curl.sh"
         grep '^source ' "$HERE/../deps/versions.txt"; } | sha256sum | cut -c1-12)
PREFIX="$CACHE_ROOT/mingw-$KEY"
ln -sfn "$PREFIX" "$BUILD_DIR/deps"
if [ -f "$PREFIX/.complete" ]; then
  echo "build-deps: using $PREFIX"
  exit 0
fi

# --- the source list ---------------------------------------------------------
. "$HERE/../deps/sources.sh"
. "$HERE/../deps/curl.sh"
sources_init "$CACHE_ROOT/apt"

# --- fetch and build ---------------------------------------------------------
WORK="$CACHE_ROOT/work-$KEY"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX"/{include,lib}
cd "$WORK"
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH=""

CMAKE_CROSS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$HERE/toolchain.cmake" -DKELVORA_DEPS_PREFIX="$PREFIX"
             -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)
CC="$HOST-gcc-posix"
step() { echo "build-deps: $* ($(date +%T))"; }

step zlib
fetch zlib "$PREFIX"
(cd zlib &&
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
    "$CC" -O2 -c "$c.c" -o "$c.o"
  done &&
  "$HOST-ar" rcs "$PREFIX/lib/libz.a" ./*.o && cp zlib.h zconf.h "$PREFIX/include/")

step openssl
fetch openssl "$PREFIX"
# no-module builds the legacy provider (RC2-40 containers) into libcrypto.
# Left out: the algorithms and protocols neither the agent, its libcurl, nor
# its tests use (less to compile on a cold build).
OPENSSL_OFF=(no-aria no-bf no-camellia no-cast no-cmp no-cms no-ct no-dtls no-ec2m no-gost no-idea no-mdc2 no-rmd160
             no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool)
(cd openssl && ./Configure mingw64 --cross-compile-prefix="$HOST-" CC=gcc-posix CXX=g++-posix \
    no-shared no-module no-tests no-docs "${OPENSSL_OFF[@]}" --prefix="$PREFIX" --libdir=lib >/dev/null 2>&1 ||
  ./Configure mingw64 --cross-compile-prefix="$HOST-" CC=gcc-posix CXX=g++-posix \
    no-shared no-module no-tests "${OPENSSL_OFF[@]}" --prefix="$PREFIX" --libdir=lib >/dev/null) &&
  make -C openssl -s -j"$JOBS" build_libs >/dev/null && make -C openssl -s install_dev >/dev/null

step curl
fetch curl "$PREFIX"
# With CMake and the options of the Linux build (tools/deps/curl.sh), so
# both builds are made one way. OpenSSL only (no Schannel, no SSPI).
cmake -S curl -B curl/build "${CMAKE_CROSS[@]}" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF $(curl_cmake_flags) >curl.configure.log 2>&1 ||
  { tail -30 curl.configure.log >&2; exit 1; }
cmake --build curl/build -j "$JOBS" >/dev/null && cmake --install curl/build >/dev/null

step libzip
fetch libzip "$PREFIX"
cmake -S libzip -B libzip/build "${CMAKE_CROSS[@]}" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
  -DZLIB_INCLUDE_DIR="$PREFIX/include" >/dev/null
cmake --build libzip/build -j "$JOBS" >/dev/null && cmake --install libzip/build >/dev/null

step cpp-httplib
fetch cpp-httplib "$PREFIX"
# The package's single header holds the whole library.
cp cpp-httplib/httplib.h "$PREFIX/include/httplib.h"

step googletest
fetch googletest "$PREFIX"
cmake -S googletest -B googletest/build "${CMAKE_CROSS[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
cmake --build googletest/build -j "$JOBS" >/dev/null && cmake --install googletest/build >/dev/null

touch "$PREFIX/.complete"
rm -rf "$WORK"
step "done: $PREFIX"
cat "$PREFIX/VERSIONS"
