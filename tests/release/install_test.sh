#!/usr/bin/env bash
# The installer as a clinic meets it, under Wine in a throw-away prefix:
# silent install, upgrade over a set-up install, self-update end to end (a
# foreign publisher refused, then the real release taken), uninstall.
#
#   install_test.sh <release v1> <release v2> <test PKI> <answer_box.exe>
#
# Both releases are made by release/release.sh with the same signing inputs,
# v2 with a version that sorts after v1's. The test PKI is the one
# tools/mingw/run-tests.sh makes (client.p12 of clinic 10002, a foreign
# code-signing certificate). Keeps its folder when it fails.
set -euo pipefail
# Wine shows the agent's boxes only on a display: a virtual one here.
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"; fi
V1=$(cd "$1" && pwd) V2=$(cd "$2" && pwd) PKI=$(cd "$3" && pwd) ANSWER=$4
T=$(mktemp -d "${TMPDIR:-/tmp}/kt-install.XXXXXX")
export WINEPREFIX="$T/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
unset SSL_CERT_FILE
# Wine reads the command line in the locale's encoding: the box texts are UTF-8.
export LC_ALL=C.UTF-8
server=""
status=1
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  if [ $status = 0 ]; then rm -rf "$T"; else echo "install_test: kept $T" >&2; fi
}
trap cleanup EXIT

step() { echo "== $*"; }
# KT_SHOTS=<folder>: screenshots of the pages the test drives (for a person to look at).
shot() { if [ -n "${KT_SHOTS:-}" ] && command -v import >/dev/null; then mkdir -p "$KT_SHOTS"; sleep 0.5; import -window root "$KT_SHOTS/$1.png" || true; fi; }
# Presses a control (button or check box) labelled $3 on a window showing $2.
press() { wine "$ANSWER" "$1" press "$2" "$3" >/dev/null || fail "no window with '$2' and '$3'"; }
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_no_file() { [ ! -e "$1" ] || fail "still there: $1"; }
# Waits (at most $2 s) until the file $1 holds the text $3.
await_text() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "no '$3' in $1 within $2 s"
}

v1=$(cat "$V1/site/version.txt") v2=$(cat "$V2/site/version.txt")
[[ "$v1" < "$v2" ]] || fail "the second release ($v2) must sort after the first ($v1)"

step "both programs of each release carry a signature the development CA vouches for (the uninstaller: once installed)"
for r in "$V1" "$V2"; do
  for f in kelvora-tools.exe setup-kelvora-tools.exe; do
    osslsigncode verify -CAfile "$V1/dev-signing/ca.pem" -in "$r/$f" >/dev/null || fail "$r/$f: no valid signature"
  done
  (cd "$r" && sha256sum -c --quiet SHA256SUMS) || fail "$r/SHA256SUMS does not match"
done

step "a fresh Wine prefix that trusts the development CA (as a clinic's Windows trusts the publisher's root)"
wineboot --init >/dev/null 2>&1 || wine64 wineboot --init >/dev/null 2>&1
wineserver -w
wine "$(dirname "$ANSWER")/trust_root.exe" "$(winepath -w "$V1/dev-signing/ca.pem")" >/dev/null 2>&1 ||
  fail "the development CA could not be made trusted"
local_app=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")
roaming=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
INST="$local_app/Programs/kelvora-tools"
MENU="$roaming/Microsoft/Windows/Start Menu/Programs/kelvora-tools"
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\kelvora-tools'
version_of() { wine "$INST/kelvora-tools.exe" version -detail=false 2>/dev/null | tr -d "\r"; }

if [ -n "${KT_SHOTS:-}" ]; then
  step "the first install's pages, for a person to look at"
  (exec wine "$V1/setup-kelvora-tools.exe" /D='C:\kt-look' > /dev/null 2>&1) &
  wine "$ANSWER" 60 see "ログオン" >/dev/null && shot install-welcome
  press 60 "ログオン" "次へ"
  wine "$ANSWER" 60 see "kt-look" >/dev/null && shot install-folder
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi

step "silent install of $v1"
start=$(date +%s%N)
wine "$V1/setup-kelvora-tools.exe" /S || fail "the installer ended with status $?"
echo "silent install: $(( ($(date +%s%N) - start) / 1000000 )) ms, installer $(stat -c %s "$V1/setup-kelvora-tools.exe") bytes"
expect_file "$INST/kelvora-tools.exe"
expect_file "$INST/uninstall.exe"
osslsigncode verify -CAfile "$V1/dev-signing/ca.pem" -in "$INST/uninstall.exe" >/dev/null ||
  fail "the installed uninstaller carries no valid signature"
# The Startup folder's letter case differs between Windows versions and Wine.
STARTUP="$(find "$roaming/Microsoft/Windows/Start Menu/Programs" -maxdepth 1 -iname startup | head -1)/kelvora-tools.lnk"
expect_file "$STARTUP"
expect_file "$MENU/kelvora-tools.lnk"
expect_file "$MENU/kelvora-tools check.lnk"
cmp -s "$INST/kelvora-tools.json" "$(dirname "$0")/../../deploy/kelvora-tools.sample.json" ||
  fail "the deployment's configuration was not installed as it is"
reg=$(wine reg query "$KEY" 2>/dev/null | tr -d '\r')
for value in DisplayName DisplayVersion Publisher InstallLocation UninstallString QuietUninstallString EstimatedSize; do
  grep -q "$value" <<<"$reg" || fail "the Uninstall entry has no $value: $reg"
done
grep -q "DisplayVersion.*${v1#v}" <<<"$reg" || fail "the Uninstall entry names another version: $reg"
[ "$(version_of)" = "$v1" ] || fail "the installed program says $(version_of), not $v1"

step "set-up: a container for clinic 10002 and a configuration with a worker"
mkdir -p "$INST/req" "$INST/res"
cp "$PKI/client.p12" "$INST/kelvora-tools.p12"
printf '{"init": true, "download_url": "http://127.0.0.1:9/", "thread_global": {"clinic_id": 10002}}' > "$INST/kelvora-tools.json"
(cd "$INST" && wine ./kelvora-tools.exe enc -in kelvora-tools.p12 -delete >/dev/null 2>&1) || fail "enc failed"
expect_file "$INST/kelvora-tools.dat"
write_config() {  # the configuration of an initialised install, with its update site
  cat > "$INST/kelvora-tools.json" <<JSON
{
	"init": true,
	"download_url": "$1",
	"log": {"level": "debug", "filename": "\${exec_folder}/kelvora-tools.log"},
	"thread_global": {
		"clinic_id": 10002,
		"part_url": "https://127.0.0.1:9",
		"request": {"part_folder": "\${exec_folder}/req", "dat_file": "\${exec_folder}/kelvora-tools.dat"},
		"response": {"part_folder": "\${exec_folder}/res"}
	},
	"threads": [
		{"title": "upload", "url": "\${part_url}/upload",
		 "request": {"type": "POST_FILE", "file": {"folder": "\${part_reqfolder}",
		             "infos": [{"content_type": "application/xml", "ext": ".xml"}]}},
		 "response": {"type": "single", "folder": "\${part_resfolder}", "file": {"prefix": "AM", "ext": ".xml"}}}
	]
}
JSON
}
write_config "http://127.0.0.1:9/"
echo "a line" > "$INST/kelvora-tools.log"
keep() { sha256sum "$INST/kelvora-tools.json" "$INST/kelvora-tools.dat" "$INST/kelvora-tools.log"; }
kept=$(keep)

step "silent upgrade to $v2 over the set-up install"
start=$(date +%s%N)
wine "$V2/setup-kelvora-tools.exe" /S || fail "the upgrade ended with status $?"
echo "silent upgrade: $(ms_since "$start") ms"
[ "$(version_of)" = "$v2" ] || fail "after the upgrade the program says $(version_of), not $v2"
[ "$(keep)" = "$kept" ] || fail "the upgrade changed the configuration, container or log"
expect_no_file "$INST/kelvora-tools.exe.old"
expect_no_file "$INST/kelvora-tools.exe.new"

step "by hand, while $v2 runs: the upgrade page names both versions, the wait is shown, then back to $v1"
(cd "$INST" && exec wine ./kelvora-tools.exe > "$T/agent-running.out" 2>&1) &
agent=$!
await_text "$INST/kelvora-tools.log" 30 "msg=upload"
start=$(date +%s%N)
(exec wine "$V1/setup-kelvora-tools.exe" > "$T/installer-by-hand.out" 2>&1) &
installer=$!
wine "$ANSWER" 60 see "${v2#v}" >/dev/null || fail "no upgrade page naming $v2"
shot upgrade-page
press 60 "${v2#v}" "更新"
# The files page says that it waits for the running agent.
wine "$ANSWER" 60 see "ツールの終了を待っています" >/dev/null || fail "the files page does not show the wait"
shot upgrade-waiting
kill -9 "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
wine "$ANSWER" 60 see "更新しました" >/dev/null || fail "no finish page"
shot upgrade-finish
press 60 "更新しました" "完了"
wait "$installer" || fail "the installer started by hand ended with status $?"
echo "interactive upgrade (by hand, with a running agent): $(ms_since "$start") ms"
[ "$(version_of)" = "$v1" ] || fail "the program says $(version_of), not $v1"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

# The update site: $v2 as released, and $v2 re-signed by a foreign publisher.
mkdir -p "$T/www"
cp -r "$V2/site" "$T/www/site"
osslsigncode remove-signature -in "$V2/setup-kelvora-tools.exe" -out "$T/unsigned.exe" >/dev/null
osslsigncode sign -certs "$PKI/codesign/cert.pem" -key "$PKI/codesign/key.pem" -h sha256 \
  -in "$T/unsigned.exe" -out "$T/foreign.exe" >/dev/null
"$(dirname "$0")/../../release/make-site.sh" "$T/www/foreign" "$v2" "$T/foreign.exe"
python3 -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
h = functools.partial(Quiet, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
print(s.server_address[1], flush=True)
s.serve_forever()' "$T/www" > "$T/port" &
server=$!
for ((i = 0; i < 50; i++)); do [ -s "$T/port" ] && break; sleep 0.1; done
port=$(cat "$T/port")
[ -n "$port" ] || fail "the update site did not start"
kept=$(keep)
rm -f "$INST/kelvora-tools.log"

step "self-update from a foreign publisher: step 10, nothing started, $v1 goes on"
write_config "http://127.0.0.1:$port/foreign/"
(cd "$INST" && exec wine ./kelvora-tools.exe > "$T/agent-foreign.out" 2>&1) &
agent=$!
wine "$ANSWER" 60 yes "更新しますか" || fail "no update question"
wine "$ANSWER" 60 ok "ツールのインストーラーの起動に失敗しました(10)" || fail "no step-10 box"
await_text "$INST/kelvora-tools.log" 30 "no=10"
await_text "$INST/kelvora-tools.log" 30 "msg=upload"
kill -0 "$agent" 2>/dev/null || fail "$v1 ended after the refused update"
[ "$(version_of)" = "$v1" ] || fail "the program was replaced by a foreign installer"
kill -9 "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

step "self-update to $v2: question, download, check, installer, $v2 runs"
write_config "http://127.0.0.1:$port/site/"
kept_config=$(sha256sum < "$INST/kelvora-tools.json")
kept_dat=$(sha256sum < "$INST/kelvora-tools.dat")
(cd "$INST" && exec wine ./kelvora-tools.exe > "$T/agent-update.out" 2>&1) &
agent=$!
wine "$ANSWER" 60 yes "更新しますか" || fail "no update question"
wine "$ANSWER" 60 ok "更新する準備が完了しました" || fail "no ready box"
agent_status=0
wait "$agent" || agent_status=$?
[ $agent_status = 0 ] || fail "$v1 ended with status $agent_status after starting the installer"
# The installer waits for the program, replaces it and starts it again.
await_text "$INST/kelvora-tools.log" 60 "currentVersion=$v2"
await_text "$INST/kelvora-tools.log" 30 "msg=upload"
[ "$(version_of)" = "$v2" ] || fail "after the update the program says $(version_of)"
[ "$(sha256sum < "$INST/kelvora-tools.json")" = "$kept_config" ] || fail "the update changed the configuration"
[ "$(sha256sum < "$INST/kelvora-tools.dat")" = "$kept_dat" ] || fail "the update changed the container"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

step "uninstall: program and shortcuts go, the set-up stays"
wine "$INST/uninstall.exe" /S || fail "the uninstaller ended with status $?"
# It goes on from a copy of itself in the temporary folder; wait for it.
wineserver -w
expect_no_file "$INST/kelvora-tools.exe"
expect_no_file "$STARTUP"
expect_no_file "$MENU/kelvora-tools.lnk"
expect_file "$INST/kelvora-tools.json"
expect_file "$INST/kelvora-tools.dat"
expect_file "$INST/kelvora-tools.log"
if wine reg query "$KEY" >/dev/null 2>&1; then fail "the Uninstall entry is still there"; fi

step "uninstall by hand with the box ticked: everything the agent made goes, and the folder"
wine "$V2/setup-kelvora-tools.exe" /S || fail "the reinstall ended with status $?"
mkdir -p "$INST/req_bak" "$INST/res_bak/old" "$INST/kelvora-tools-spool"
for f in req_bak/a.xml res_bak/old/b.xml kelvora-tools-spool/1.json kelvora-tools-2026-01-01T00-00-00.000.log \
         kelvora-tools.status.json; do echo x > "$INST/$f"; done
# Links out of the folder, as a hostile user or a careless helper makes
# them: a linked backup folder, folder and file links inside the agent's
# folders, a linked old log. What they point at must stay as it is.
OUT="$T/outside"
mkdir -p "$OUT/bak/deep" "$OUT/in-req" "$OUT/in-spool"
for f in bak/deep/r.xml in-req/q.xml in-spool/s.json file.xml old.log; do echo keep > "$OUT/$f"; done
outside_before=$(cd "$OUT" && find . -type f -exec sha256sum {} + | sort)
ln -s "$OUT/bak" "$INST/res_bak/linked"
ln -s "$OUT/in-req" "$INST/req_bak/linked"
ln -s "$OUT/file.xml" "$INST/req_bak/linked.xml"
ln -s "$OUT/in-spool" "$INST/kelvora-tools-spool/linked"
ln -s "$OUT/old.log" "$INST/kelvora-tools-2025-12-31T00-00-00.000.log"
rm -rf "$INST/req" "$INST/res"  # the test's own request and response folders
(exec wine "$INST/uninstall.exe" > "$T/uninstaller.out" 2>&1) &
press 60 "アンインストール" "次へ"
press 60 "すべて削除する" "すべて削除する"
shot uninstall-options
press 60 "すべて削除する" "アンインストール(&U)"  # in full-width kana, not the language file's half-width
wine "$ANSWER" 60 see "削除しました" >/dev/null || fail "no finish page of the uninstaller"
shot uninstall-finish
press 60 "削除しました" "完了"
wineserver -w
[ "$(cd "$OUT" && find . -type f -exec sha256sum {} + | sort)" = "$outside_before" ] ||
  fail "the uninstaller touched what links in its folder point at: $(cd "$OUT" && find . | tr '\n' ' ')"
# Windows removes the links themselves; Wine cannot remove a link to a
# folder or see a link to a file, so there only links (and the folders
# holding them) may stay.
if [ -e "$INST" ]; then
  left=$(cd "$INST" && find . -mindepth 1 ! -type l ! -type d)
  [ -z "$left" ] || fail "left behind: $left"
fi

status=0
echo "install_test: passed"
