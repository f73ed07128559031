#!/usr/bin/env bash
# Builds the update site's files for one release:
#   OUT/version.txt                          the published version
#   OUT/VERSION/setup-kelvora-tools.zip      the installer, and for POSIX
#                                            deployments its detached signature
# Usage: make-site.sh OUT VERSION INSTALLER [SIGNER_CERT SIGNER_KEY [CHAIN]]
# VERSION is the release's version text, such as v1.4.0. With a signer
# certificate and key (PEM), setup-kelvora-tools.exe.p7s is added: a DER CMS
# signature of the installer's bytes, which POSIX builds of the agent check
# against the trusted-publisher deployment setting. Windows installers carry
# their Authenticode signature inside (sign them before, e.g. osslsigncode).
# Copy OUT to the download site so that download_url + "version.txt" is OUT/version.txt.
set -euo pipefail
if [ $# -lt 3 ]; then
  sed -n "2,13p" "$0" >&2
  exit 2
fi
version=$2 installer=$3 cert=${4:-} key=${5:-} chain=${6:-}
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$installer" "$work/setup-kelvora-tools.exe"
if [ -n "$cert" ]; then
  extra=()
  [ -n "$chain" ] && extra=(-certfile "$chain")
  openssl cms -sign -binary -md sha256 -in "$work/setup-kelvora-tools.exe" -signer "$cert" -inkey "$key" \
    "${extra[@]}" -outform DER -out "$work/setup-kelvora-tools.exe.p7s"
fi
mkdir -p "$out/$version"
rm -f "$out/$version/setup-kelvora-tools.zip"
(cd "$work" && zip -q -X "$out/$version/setup-kelvora-tools.zip" setup-kelvora-tools.exe*)
printf '%s\n' "$version" > "$out/version.txt"
