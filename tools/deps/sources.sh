# Debian source packages for the dependency builds (sourced by
# tools/mingw/build-deps.sh and tools/linux/build-deps.sh).
#
# The sources come through `apt-get source` with a source list derived from
# this machine's apt configuration (its Debian entries for this release, as
# deb-src), kept under the cache folder; no host name is written in the tree.
#
#   sources_init <apt folder>   derives the list and refreshes it
#   versions <package>          the versions the mirror lists, newest first
#   recorded source|installed <package>
#                               the version tools/deps/versions.txt records
#   check_installed             says which installed packages differ from
#                               the record
#   fetch <package> <prefix> [version...]
#                               unpacks the first of the versions given, else
#                               the recorded one, else the newest, that the
#                               mirror serves into ./<package>, Debian's
#                               patches applied, and notes it in
#                               <prefix>/VERSIONS. The recorded version's .dsc
#                               must have the recorded hash; another version
#                               is taken with a word that it differs.
APT_OPTS=()
RECORD="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/versions.txt"

recorded() {
  awk -v k="$1" -v p="$2" '$1 == k && $2 == p { print $3 }' "$RECORD"
}

check_installed() {
  local p r v
  for p in $(awk '$1 == "installed" { print $2 }' "$RECORD"); do
    r=$(recorded installed "$p")
    v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null) || v="(not installed)"
    [ "$v" = "$r" ] || echo "build-deps: $p $v is installed; tools/deps/versions.txt records $r" >&2
  done
}

sources_init() {
  local apt=$1 codename
  mkdir -p "$apt/etc/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  : > "$apt/etc/sources.list"
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "build-deps: no VERSION_CODENAME in /etc/os-release" >&2; return 1; }
  {
    # deb822 files: every enabled stanza for this release, as deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v cn="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
        $0 ~ ("Suites:[^\n]*" cn) && $0 !~ /Enabled: *no/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
  } > "$apt/etc/sources.list.d/derived.sources"
  {
    # One-line files: every "deb" line for this release, as "deb-src".
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v cn="$codename" '$1 == "deb" && $0 ~ (" " cn) { $1 = "deb-src"; print }' "$f"
    done
  } > "$apt/etc/sources.list.d/derived.list"
  [ -s "$apt/etc/sources.list.d/derived.sources" ] || [ -s "$apt/etc/sources.list.d/derived.list" ] || {
    echo "build-deps: no apt source for $codename found in /etc/apt" >&2
    return 1
  }
  APT_OPTS=(-o "Dir::Etc::SourceList=$apt/etc/sources.list" -o "Dir::Etc::SourceParts=$apt/etc/sources.list.d"
            -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
  apt-get "${APT_OPTS[@]}" -qq update
}

versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" | awk -v p="$1" '$1 == "Package:" { ok = ($2 == p) } ok && $1 == "Version:" { print $2 }' |
    sort -u | python3 -c '
import sys, functools, subprocess
vs = [l.strip() for l in sys.stdin if l.strip()]
def cmp(a, b):
    if a == b: return 0
    return -1 if subprocess.call(["dpkg", "--compare-versions", a, "lt", b]) == 0 else 1
print("\n".join(sorted(vs, key=functools.cmp_to_key(cmp), reverse=True)))'
}

fetch() {
  local p=$1 prefix=$2 v want hash dsc
  shift 2
  want=$(recorded source "$p")
  hash=$(awk -v p="$p" '$1 == "source" && $2 == p { print $4 }' "$RECORD")
  for v in "$@" $want $(versions "$p"); do
    if apt-get "${APT_OPTS[@]}" -qq source --download-only "$p=$v" >/dev/null 2>"$p.fetch.log"; then
      dsc="${p}_${v#*:}.dsc"
      if [ "$v" = "$want" ]; then
        if [ "$(sha256sum "$dsc" | cut -d' ' -f1)" != "$hash" ]; then
          echo "build-deps: $dsc does not have the hash tools/deps/versions.txt records" >&2
          return 1
        fi
      else
        echo "build-deps: taking $p $v; tools/deps/versions.txt records ${want:-no version}" >&2
      fi
      dpkg-source -x "$dsc" "$p" >/dev/null 2>>"$p.fetch.log"
      echo "$p $v" >> "$prefix/VERSIONS"
      return 0
    fi
    echo "build-deps: $p $v is not served, trying an older version" >&2
  done
  cat "$p.fetch.log" >&2
  return 1
}
