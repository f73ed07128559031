#!/usr/bin/env bash
# Compares the third-party versions a dependency prefix was built from
# (<prefix>/VERSIONS, written by the build-deps scripts) with the record in
# tools/deps/versions.txt. A difference is named with both versions; with
# KT_STRICT_VERSIONS=1 (as CI runs it) it fails the build.
#
#   tools/deps/check-built.sh <prefix>
set -euo pipefail
PREFIX=${1:?usage: check-built.sh <prefix>}
RECORD="$(cd "$(dirname "$0")" && pwd)/versions.txt"
[ -f "$PREFIX/VERSIONS" ] || { echo "check-built: no $PREFIX/VERSIONS" >&2; exit 1; }
bad=0
while read -r p v; do
  r=$(awk -v p="$p" '$1 == "source" && $2 == p { print $3 }' "$RECORD")
  [ "$v" = "$r" ] && continue
  echo "check-built: $p $v is built; tools/deps/versions.txt records ${r:-no version}" >&2
  bad=1
done < "$PREFIX/VERSIONS"
if [ $bad = 1 ] && [ -n "${KT_STRICT_VERSIONS:-}" ]; then
  echo "check-built: KT_STRICT_VERSIONS is set: build the recorded versions, or record the ones built" >&2
  exit 1
fi
