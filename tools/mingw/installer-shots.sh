#!/usr/bin/env bash
# Screenshots of the installer's and uninstaller's pages as a Japanese
# Windows shows them, for a person to look at:
#
#   tools/mingw/installer-shots.sh <out folder> [build-windows]
#
# A Wine prefix of its own (kept in ~/.cache/kelvora-tools/jp-prefix) in the
# Japanese locale, with Windows' UI fonts (MS PGothic, MS UI Gothic, MS
# Gothic) replaced by IPA fonts of the same kind (proportional for the
# proportional ones): the language file's buttons are sized for MS PGothic,
# and a fixed-width stand-in cuts them. Needs fonts-ipafont-gothic,
# imagemagick, xvfb and the answer_box test helper of a Windows build.
set -euo pipefail
OUT=$(mkdir -p "$1" && cd "$1" && pwd)
BUILD=$(cd "${2:-build-windows}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$OUT" "$BUILD"; fi
ANSWER=$(find "$BUILD" -name answer_box.exe | head -1)
[ -n "$ANSWER" ] || { echo "no answer_box.exe under $BUILD" >&2; exit 1; }
export WINEPREFIX=${KT_JP_PREFIX:-$HOME/.cache/kelvora-tools/jp-prefix} LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
T=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$T"' EXIT

: > "$T/empty.exe"
echo '{}' > "$T/empty.json"
makensis -V1 -INPUTCHARSET UTF8 -DVERSION=1.2.0 -DEXE="$T/empty.exe" -DCONFIG="$T/empty.json" \
  -DICON="$ROOT/assets/img/kelvora-tools.ico" -DOUTFILE="$T/setup.exe" "$ROOT/release/installer.nsi"

if [ ! -d "$WINEPREFIX" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
  for f in "ＭＳ Ｐゴシック" "MS PGothic" "MS UI Gothic" "Meiryo UI" "Yu Gothic UI"; do printf '"%s"="IPAPGothic"\r\n' "$f"; done
  for f in "ＭＳ ゴシック" "MS Gothic"; do printf '"%s"="IPAGothic"\r\n' "$f"; done
} | iconv -f utf-8 -t utf-16le | { printf '\xff\xfe'; cat; } > "$T/fonts.reg"
wine regedit "$T/fonts.reg"
wineserver -w

shot() { sleep 0.7; import -window root "$OUT/$1.png"; echo "$OUT/$1.png"; }
see() { wine "$ANSWER" 60 see "$1" >/dev/null; }
press() { wine "$ANSWER" 60 press "$1" "$2" >/dev/null; }
rm -rf "$WINEPREFIX/drive_c/kt-look"

(exec wine "$T/setup.exe" '/D=C:\kt-look' >/dev/null 2>&1) &
see "ログオン" && shot install-welcome
press "ログオン" "次へ"
see "インストール先のフォルダ" && shot install-folder
press "インストール先のフォルダ" "インストール"
see "ブラウザが開かない" && shot install-finish
wineserver -k; sleep 1

(exec wine 'C:\kt-look\uninstall.exe' >/dev/null 2>&1) &
see "アンインストール元" && shot uninstall-confirm
press "アンインストール元" "次へ"
see "残すデータの選択" && shot uninstall-data
press "残すデータの選択" "アンインストール"
see "アンインストールしました" && shot uninstall-finish
