#!/usr/bin/env bash
# Builds the libraries the Linux program links from source, into a prefix
# cached outside the clone, and links it as <build folder>/deps:
#   - libcurl, static, for HTTP and HTTPS (OpenSSL) only. Debian's shared
#     libcurl also brings GnuTLS, Kerberos, LDAP, RTMP, SSH, IDN and PSL
#     libraries into the process (some MiB resident, a few hundred KiB of
#     private memory) that a client of one HTTPS service never uses.
#   - cpp-httplib, split into its header and one source file that the
#     project compiles (Debian's package ships the header over a shared
#     library that needs the shared C++ runtime).
# Both are built from Debian's source packages of the versions installed here
# (libcurl4-openssl-dev, libcpp-httplib-dev); a version whose files are not
# served falls back to the recorded one, then the newest that is. Installed
# packages that differ from tools/deps/versions.txt are named.
#
#   tools/linux/build-deps.sh <build folder>
#
# The prefix's name carries a hash of this script (its comments aside) and
# of those versions: a warm run reads the installed versions and touches no
# network.
set -euo pipefail

BUILD_DIR=${1:?usage: build-deps.sh <build folder>}
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE_ROOT=${KELVORA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvora-tools}
JOBS=${JOBS:-$(nproc)}

mkdir -p "$CACHE_ROOT" "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)

installed() {  # the source version of an installed binary package
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || {
    echo "build-deps: $1 is not installed (run make deps)" >&2
    exit 1
  }
}
. "$HERE/../deps/sources.sh"
check_installed
curl_version=$(installed libcurl4-openssl-dev)
httplib_version=$(installed libcpp-httplib-dev)
key=$( { grep -hv '^[[:space:]]*#' "$0" "$HERE/../deps/sources.sh" "$HERE/../deps/curl.sh"; echo "curl $curl_version httplib $httplib_version"; cc --version | head -1; } |
  sha256sum | cut -c1-12)
PREFIX="$CACHE_ROOT/linux-$key"
if [ -f "$PREFIX/.complete" ]; then
  ln -sfn "$PREFIX" "$BUILD_DIR/deps"
  exit 0
fi

. "$HERE/../deps/curl.sh"
step() { echo "build-deps: $* ($(date +%T))"; }
WORK="$CACHE_ROOT/work-linux-$key"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX/include"
cd "$WORK"
sources_init "$CACHE_ROOT/apt"

step curl
fetch curl "$PREFIX" "$curl_version"
cmake -S curl -B curl/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  $(curl_cmake_flags) >curl.configure.log 2>&1 || { tail -30 curl.configure.log >&2; exit 1; }
cmake --build curl/build -j "$JOBS" >/dev/null && cmake --install curl/build >/dev/null

step cpp-httplib
fetch cpp-httplib "$PREFIX" "$httplib_version"
# Split by the package's own script: the declarations to include, and the
# definitions for the project's build to compile once (with its own flags).
python3 cpp-httplib/split.py -o "$PREFIX/src" >/dev/null
mv "$PREFIX/src/httplib.h" "$PREFIX/include/httplib.h"

touch "$PREFIX/.complete"
cd /
rm -rf "$WORK"
ln -sfn "$PREFIX" "$BUILD_DIR/deps"
step "done: $PREFIX"
cat "$PREFIX/VERSIONS"
