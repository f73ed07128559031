#!/usr/bin/env bash
# release.sh refuses bad options and a version no agent would take, before
# it builds anything.
set -uo pipefail
R="$(dirname "$0")/../../release/release.sh"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
status=0
expect() {  # expect STATUS TEXT ARGS...
  local want=$1 text=$2
  shift 2
  local out rc
  out=$("$R" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ] || [[ $out != *"$text"* ]]; then
    echo "FAIL: release.sh $*: status $rc, said: $out (wanted $want and '$text')"
    status=1
  fi
}
expect 2 "--out needs a value" --out
expect 2 "--out needs a value" --out --version 1.0.0
expect 2 "--published needs a value" --published
expect 2 "unknown option --bogus" --bogus
expect 1 "does not sort after the published v0.9.0" --out "$T/r" --version 0.10.0 --published v0.9.0
expect 1 "does not sort after the published v1.2.0" --out "$T/r" --version 1.2.0 --published 1.2.0
expect 1 "VERSION must look like 1.2.0" --out "$T/r" --version 1.2
[ ! -e "$T/r/cmake" ] || { echo "FAIL: something was built"; status=1; }
[ $status = 0 ] && echo "release options: passed"
exit $status
