#!/usr/bin/env bash
# Runs the Windows test programs of a build folder under Wine:
#   tools/mingw/run-tests.sh <build folder> [ctest arguments]
# Wine gets a throw-away prefix inside the build folder and keeps one server
# running for the whole run (its background processes would otherwise hold
# ctest's output pipes open). Fixtures that need the openssl tool are made
# here, on the build machine, before the tests start.
set -euo pipefail
BUILD=$(cd "${1:?usage: run-tests.sh <build folder> [ctest arguments]}" && pwd)
shift
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run-tests: making the Wine prefix"
  wineboot --init >/dev/null 2>&1 || wine64 wineboot --init >/dev/null 2>&1
  wineserver -w
fi
# Wine's display driver for the prefix: "null" makes windows that exist and
# take messages (the notification icon's) with nothing drawn, where there is
# no display; "" the default. Wine's desktop process reads it at its start:
# the server is started afresh when it changes.
graphics() {
  local now=""
  grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null && now=null
  [ "$now" != "$1" ] || return 0
  if [ -n "$1" ]; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$1" /f </dev/null >/dev/null 2>&1 || true
  else
    wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f </dev/null >/dev/null 2>&1 || true
  fi
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p 2>/dev/null || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
graphics ""
wineserver -p 2>/dev/null || true  # one is running already
# Wine's own services start with the first program; started here, they hold
# no pipe of ctest's.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT

# The certificates of the shared test PKI (clinic 10002 under its default
# password, from the build's deployment settings) and a foreign one (clinic
# 10003, a CA of its own).
prefix=$(sed -n 's/^KELVORA_DEFAULT_PASSWORD_PREFIX:STRING=//p' "$BUILD/CMakeCache.txt")
PKI="$BUILD/test-pki"
if [ ! -f "$PKI/.complete" ] || [ -n "$(find "$PKI/client.pem" -mtime +300 2>/dev/null)" ]; then
  rm -rf "$PKI"
  "$ROOT/tools/make-certs.sh" "$PKI" 10002 "${prefix}10002"
  "$ROOT/tools/make-certs.sh" "$PKI/foreign" 10003 "${prefix}10003"
  # A program signed by a publisher of its own, whom no root vouches for.
  mkdir -p "$PKI/codesign"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$PKI/codesign/key.pem" -out "$PKI/codesign/cert.pem" -days 400 \
    -subj "/CN=Foreign Publisher" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
  osslsigncode sign -certs "$PKI/codesign/cert.pem" -key "$PKI/codesign/key.pem" -h sha256 \
    -in "$BUILD/kelvora-tools.exe" -out "$PKI/codesign/signed.exe" >/dev/null
  touch "$PKI/.complete"
fi
# Signed copies for the signer comparison (WindowsSignature.*): this build's
# platform test program and agent signed by a home publisher (a certificate
# of the home CA), remade at every run since the programs change with every
# build. Beside them, each signed copy of the agent by:
#   renewed     the home publisher's renewed certificate (new key, same CA)
#   serverauth  the home publisher's name from the home CA, for TLS servers only
#   twin        the home publisher's name from a second trusted root that
#               copies the home CA's name with another key
#   lookalike   the home publisher's name, a root of its own nobody trusts
CS="$PKI/codesign"
[ -f "$CS/home-ca.pem" ] || rm -f "$CS"/home.* "$CS"/lookalike.*  # from before the home CA
leaf() {  # name, subject, extended key usage, CA name
  [ -f "$CS/$1.pem" ] && return 0
  openssl req -newkey rsa:2048 -nodes -keyout "$CS/$1.key" -out "$CS/$1.csr" -subj "$2" 2>/dev/null
  printf 'extendedKeyUsage=%s\n' "$3" > "$CS/$1.ext"
  openssl x509 -req -in "$CS/$1.csr" -CA "$CS/$4.pem" -CAkey "$CS/$4.key" -CAcreateserial -out "$CS/$1.pem" \
    -days 400 -extfile "$CS/$1.ext" 2>/dev/null
  cat "$CS/$1.pem" "$CS/$4.pem" > "$CS/$1-chain.pem"
}
for ca in home-ca twin-ca; do
  [ -f "$CS/$ca.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -keyout "$CS/$ca.key" -out "$CS/$ca.pem" \
    -days 400 -subj "/CN=Home CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
leaf home "/CN=Home Publisher" codeSigning home-ca
leaf renewed "/CN=Home Publisher" codeSigning home-ca
leaf serverauth "/CN=Home Publisher" serverAuth home-ca
leaf twin "/CN=Home Publisher" codeSigning twin-ca
if [ ! -f "$CS/lookalike.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$CS/lookalike.key" -out "$CS/lookalike.pem" \
    -days 400 -subj "/CN=Home Publisher" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
  cp "$CS/lookalike.pem" "$CS/lookalike-chain.pem"
fi
# The home CA, its twin and the foreign publisher are roots this prefix
# trusts (as a clinic's Windows trusts its publisher's root); the
# look-alike is not.
for root in home-ca.pem twin-ca.pem cert.pem; do
  wine "$BUILD/tests/trust_root.exe" "Z:$CS/$root" </dev/null >/dev/null 2>&1 ||
    { echo "run-tests: $root could not be made a trusted root" >&2; exit 1; }
done
sign() {  # signer, program, signed copy
  rm -f "$CS/$3"
  osslsigncode sign -certs "$CS/$1-chain.pem" -key "$CS/$1.key" -h sha256 -in "$BUILD/$2" -out "$CS/$3" >/dev/null
}
sign home tests/platform_tests.exe platform_tests-signed.exe
for signer in home renewed serverauth twin lookalike; do sign $signer kelvora-tools.exe $signer-signed.exe; done
export KELVORA_TEST_PKI="Z:$PKI"
# The service's certificate is checked against these roots (instead of the
# Windows store) in the tests.
export SSL_CERT_FILE="Z:$PKI/ca.pem"

cd "$BUILD"
# Wine now and then stalls a process showing a message box for a minute or
# more (the same test passes at once when run again). Such a test ends at
# its time-out (60 s, tests/CMakeLists.txt) and is given one more run; a
# test that fails otherwise fails at once.
#
# The tests that need windows (the notification icon's) run apart, with the
# null display driver where there is no display: there a message box would
# wait for a click for ever, so only tests that show none run then.
WINDOWED='^(WindowsTray\.|Transfer\.TheStatusFileFollowsTheWorkers$)'
status=0
ctest --output-on-failure -j2 --repeat after-timeout:2 --output-junit "$BUILD/Testing/windows-junit.xml" "$@" \
  -E "$WINDOWED" || status=$?
# A test program that printed nothing at all never reached its main: Wine
# did not start it (seen once: a failure after 0.01 s with no output, the
# test passing on every run since). When every failure is of that kind,
# those tests run once more, named here; a test that ran and failed fails
# the run.
if [ $status != 0 ]; then
  again=$(python3 - "$BUILD/Testing/windows-junit.xml" <<'PY'
import re, sys, xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError):
    sys.exit()
failed = [c for c in cases if c.get("status") == "fail"]
if failed and all(not (c.findtext("system-out") or "").strip() for c in failed):
    print("|".join(re.escape(c.get("name")) for c in failed))
PY
)
  if [ -n "$again" ]; then
    echo "run-tests: not started by Wine, run once more: $again"
    status=0
    ctest --output-on-failure -R "^($again)\$" || status=$?
  fi
fi
[ -n "${DISPLAY:-}" ] || graphics null
ctest --output-on-failure --repeat after-timeout:2 -R "$WINDOWED" || status=$?
[ -n "${DISPLAY:-}" ] || graphics ""
exit $status
