#!/usr/bin/env bash
# Builds a signed Windows release: the program, its installer and the update
# site's files.
#
#   release/release.sh [options]
#     --out DIR            where the release goes (default build-release)
#     --build DIR          the cmake build folder (default DIR/cmake)
#     --version X.Y.Z      release version (default: the project's version)
#     --settings FILE      deployment settings (a file of the deploy/settings.cmake
#                          kind); without it the release is a development release
#     --config FILE        the configuration the installer puts beside a new
#                          install (default deploy/kelvora-tools.sample.json)
#     --sign-cert PEM --sign-key PEM [--sign-chain PEM]
#     --sign-pkcs12 P12 [--sign-pass-file FILE]
#                          the code-signing certificate and key
#     --published vX.Y.Z   the version the download site publishes now: the
#                          release must sort after it as the agents compare
#                          versions (byte by byte: v0.10.0 sorts before v0.9.0)
#
# Leaves in DIR: kelvora-tools.exe and setup-kelvora-tools.exe (both with an
# Authenticode signature), site/version.txt and site/vX.Y.Z/setup-kelvora-tools.zip
# (copy site/ to the download site), third-party-versions.txt (the record of
# tools/deps/versions.txt) and SHA256SUMS of those five.
#
# A development release (no --settings) makes its own CA and code-signing
# certificate in DIR/dev-signing/ unless signing inputs are given. A release
# with --settings refuses to build while a setting keeps its development value
# or without signing inputs, and its signer's subject must be the trusted
# update publisher it names.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

out=build-release build="" version="" settings="" config="$ROOT/deploy/kelvora-tools.sample.json"
cert="" key="" chain="" p12="" passfile="" published=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,/^set -e/{/^#/p}' "$0"; exit 0 ;;
    --out|--build|--version|--settings|--config|--sign-cert|--sign-key|--sign-chain|--sign-pkcs12|--sign-pass-file|--published)
      if [ $# -lt 2 ] || [ -z "$2" ] || [[ $2 == --* ]]; then echo "release: $1 needs a value" >&2; exit 2; fi ;;
    *) echo "release: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  case $1 in
    --out) out=$2 ;;
    --build) build=$2 ;;
    --version) version=$2 ;;
    --settings) settings=$2 ;;
    --config) config=$2 ;;
    --sign-cert) cert=$2 ;;
    --sign-key) key=$2 ;;
    --sign-chain) chain=$2 ;;
    --sign-pkcs12) p12=$2 ;;
    --sign-pass-file) passfile=$2 ;;
    --published) published=$2 ;;
  esac
  shift 2
done

fail() { echo "release: $*" >&2; exit 1; }
abs() { (cd "$(dirname "$1")" && printf '%s/%s' "$(pwd)" "$(basename "$1")"); }

version=${version#v}
[ -z "$version" ] || [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "VERSION must look like 1.2.0, not '$version'"
# One source for the version: the project's, unless the release names one.
[ -n "$version" ] || version=$(sed -n 's/^project(kelvora-tools VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
# The agents offer a release only when its version text sorts after theirs,
# byte by byte: a release that does not would never be taken.
if [ -n "$published" ]; then
  published=v${published#v}
  if ! LC_ALL=C awk -v a="v$version" -v b="$published" 'BEGIN { exit !(a > b) }'; then
    fail "v$version does not sort after the published $published as the agents compare versions (byte by byte); no agent would take it"
  fi
fi
[ -f "$config" ] || fail "no configuration file $config"
config=$(abs "$config")
for f in "$settings" "$cert" "$key" "$chain" "$p12" "$passfile"; do
  [ -z "$f" ] || [ -f "$f" ] || fail "no such file: $f"
done
if [ -n "$cert$key" ] && { [ -z "$cert" ] || [ -z "$key" ]; }; then fail "--sign-cert and --sign-key go together"; fi
if [ -n "$cert" ] && [ -n "$p12" ]; then fail "give either --sign-cert/--sign-key or --sign-pkcs12"; fi
if [ -n "$settings" ] && [ -z "$cert$p12" ]; then
  fail "a release for a deployment needs its code-signing inputs (SIGN_CERT and SIGN_KEY, or SIGN_PKCS12)"
fi
if command -v python3 >/dev/null && ! python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$config" 2>/dev/null; then
  fail "$config is not valid JSON"
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
[ -n "$build" ] || build="$out/cmake"
mkdir -p "$build"
build=$(cd "$build" && pwd)

# --- the program -------------------------------------------------------------
"$ROOT/tools/mingw/build-deps.sh" "$build"
# A change of deployment settings starts the cache afresh: cmake -C only
# fills values a cache does not hold yet.
settings_key=$( { [ -n "$settings" ] && cat "$settings"; echo "kind:${settings:+deployment}"; } | sha256sum | cut -c1-16)
if [ "$(cat "$build/.settings-key" 2>/dev/null)" != "$settings_key" ]; then
  rm -f "$build/CMakeCache.txt"
fi
cmake_args=(-S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/tools/mingw/toolchain.cmake" -DKELVORA_DEPS_PREFIX="$build/deps"
            -DKELVORA_VERSION="$version")
if [ -n "$settings" ]; then
  cmake_args+=(-C "$(abs "$settings")" -DKELVORA_DEPLOYMENT_RELEASE=ON)
else
  cmake_args+=(-DKELVORA_DEPLOYMENT_RELEASE=OFF)
fi
cmake "${cmake_args[@]}" >"$out/cmake.log" 2>&1 || { tail -20 "$out/cmake.log" >&2; fail "the build could not be configured"; }
echo "$settings_key" > "$build/.settings-key"
cmake --build "$build" --target kelvora-tools

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
publisher=$(cache_value KELVORA_UPDATE_PUBLISHER)

# --- signing inputs ------------------------------------------------------------
# RFC 2253 ("CN=a,O=b") to the openssl tool's form ("/O=b/CN=a").
subj_of() { printf '%s' "$1" | awk -v RS=',' '{ a[NR] = $0 } END { for (i = NR; i >= 1; i--) printf "/%s", a[i] }'; }
if [ -z "$cert$p12" ]; then
  dev="$out/dev-signing"
  if [ ! -f "$dev/codesign.pem" ] || [ "$(cat "$dev/publisher" 2>/dev/null)" != "$publisher" ] ||
     ! openssl x509 -checkend 86400 -noout -in "$dev/codesign.pem" >/dev/null; then
    rm -rf "$dev"
    mkdir -p "$dev"
    openssl req -x509 -newkey rsa:3072 -nodes -keyout "$dev/ca.key" -out "$dev/ca.pem" -days 3650 \
      -subj "/CN=Kelvora Development Code-Signing CA (not for release)" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey rsa:3072 -nodes -keyout "$dev/codesign.key" -out "$dev/codesign.csr" \
      -subj "$(subj_of "$publisher")" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$dev/ext"
    openssl x509 -req -in "$dev/codesign.csr" -CA "$dev/ca.pem" -CAkey "$dev/ca.key" -CAcreateserial \
      -out "$dev/codesign.pem" -days 825 -extfile "$dev/ext" 2>/dev/null
    printf '%s' "$publisher" > "$dev/publisher"
  fi
  cert="$dev/codesign.pem" key="$dev/codesign.key" chain="$dev/ca.pem"
fi

if [ -n "$p12" ]; then
  pass_args=()
  [ -n "$passfile" ] && pass_args=(-readpass "$passfile")
  sign_args=(-pkcs12 "$p12" "${pass_args[@]}")
  passin=(-passin pass:)
  [ -n "$passfile" ] && passin=(-passin "file:$passfile")
  subject=$(openssl pkcs12 -in "$p12" -nokeys -clcerts "${passin[@]}" 2>/dev/null |
            openssl x509 -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
else
  sign_args=(-certs "$cert" -key "$key")
  [ -n "$chain" ] && sign_args+=(-ac "$chain")
  subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
fi
if [ "$subject" != "$publisher" ]; then
  fail "the signing certificate's subject '$subject' is not the trusted update publisher '$publisher'"
fi

sign() {  # sign IN OUT
  rm -f "$2"
  osslsigncode sign "${sign_args[@]}" -h sha256 -n "kelvora-tools" -in "$1" -out "$2" >/dev/null ||
    fail "osslsigncode could not sign $1"
}

# --- program, installer, site ----------------------------------------------------
sign "$build/kelvora-tools.exe" "$out/kelvora-tools.exe"
# makensis hands the uninstaller it writes into the installer to this script
# (!uninstfinalize), which signs it in place with the same inputs.
signer="$out/sign-uninstaller.sh"
{
  echo '#!/bin/bash'
  # The signing inputs may be named relative to where release.sh started.
  printf 'f=$(readlink -f "$1") && cd %q && osslsigncode sign' "$PWD"
  printf ' %q' "${sign_args[@]}" -h sha256 -n "kelvora-tools"
  printf ' -in "$f" -out "$f.signed" >/dev/null && mv -f "$f.signed" "$f"\n'
} > "$signer"
chmod 700 "$signer"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$out/kelvora-tools.exe" -DCONFIG="$config" \
  -DICON="$ROOT/assets/img/kelvora-tools.ico" \
  -DSIGN_UNINSTALLER="$signer" -DOUTFILE="$out/installer-unsigned.exe" "$ROOT/release/installer.nsi"
sign "$out/installer-unsigned.exe" "$out/setup-kelvora-tools.exe"
rm -f "$out/installer-unsigned.exe" "$signer"

rm -rf "$out/site"
site_args=()
# The detached signature lets agents built for Linux check the same release.
[ -n "$key" ] && site_args=("$cert" "$key" ${chain:+"$chain"})
pemdir=""
if [ -n "$p12" ]; then
  # The same signer from the PKCS#12 file, as PEM files that live only for
  # the signature (owner only, removed at once).
  pemdir=$(mktemp -d)
  chmod 700 "$pemdir"
  trap 'rm -rf "$pemdir"' EXIT
  p12pem() {  # p12pem OUT ARGS...: extracts, with the legacy provider for old files
    local o=$1; shift
    openssl pkcs12 -in "$p12" "${passin[@]}" "$@" -out "$o" 2>/dev/null ||
      openssl pkcs12 -legacy -in "$p12" "${passin[@]}" "$@" -out "$o" 2>/dev/null
  }
  p12pem "$pemdir/cert.pem" -nokeys -clcerts || fail "the certificate of $p12 cannot be read"
  p12pem "$pemdir/key.pem" -nocerts -nodes || fail "the key of $p12 cannot be read"
  p12pem "$pemdir/chain.pem" -nokeys -cacerts || true
  site_args=("$pemdir/cert.pem" "$pemdir/key.pem")
  grep -q 'BEGIN CERTIFICATE' "$pemdir/chain.pem" 2>/dev/null && site_args+=("$pemdir/chain.pem")
fi
"$ROOT/release/make-site.sh" "$out/site" "v$version" "$out/setup-kelvora-tools.exe" "${site_args[@]}"
[ -z "$pemdir" ] || rm -rf "$pemdir"
# The third-party versions the program was built from, beside the sums.
cp "$ROOT/tools/deps/versions.txt" "$out/third-party-versions.txt"
(cd "$out" && sha256sum kelvora-tools.exe setup-kelvora-tools.exe site/version.txt \
  "site/v$version/setup-kelvora-tools.zip" third-party-versions.txt > SHA256SUMS)

echo "release: v$version in $out"
if [ -z "$settings" ]; then
  cat <<TEXT
release: ************************************************************************
release: A DEVELOPMENT RELEASE, NOT FOR CLINICS: it carries the development
release: deployment settings and is signed by the development CA in
release: $out/dev-signing/. Name a deployment's settings and signing
release: inputs (make release SETTINGS=... SIGN_CERT=... SIGN_KEY=...) for a real one.
release: ************************************************************************
TEXT
fi
