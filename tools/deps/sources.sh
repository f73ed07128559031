# Debian source packages for the dependency builds (sourced by
# tools/mingw/build-deps.sh and tools/linux/build-deps.sh).
#
# The sources come through `apt-get source` with a source list derived from
# this machine's apt configuration (its Debian entries for this release, as
# deb-src), kept under the cache folder; no host name is written in the tree.
#
#   sources_init <apt folder>   derives the list and refreshes it
#   versions <package>          the versions the mirror lists, newest first
#   fetch <package> <prefix> [version...]
#                               unpacks the first of the versions given (else
#                               the newest) that the mirror serves into
#                               ./<package>, Debian's patches applied, and
#                               notes it in <prefix>/VERSIONS
APT_OPTS=()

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
  local p=$1 prefix=$2 v
  shift 2
  for v in "$@" $(versions "$p"); do
    if apt-get "${APT_OPTS[@]}" -qq source --download-only "$p=$v" >/dev/null 2>"$p.fetch.log"; then
      dpkg-source -x "${p}_${v#*:}.dsc" "$p" >/dev/null 2>>"$p.fetch.log"
      echo "$p $v" >> "$prefix/VERSIONS"
      return 0
    fi
    echo "build-deps: $p $v is not served, trying an older version" >&2
  done
  cat "$p.fetch.log" >&2
  return 1
}
