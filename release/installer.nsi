; The clinic's installer: per user, no elevation, start at every logon.
;
; Built by release/release.sh with Debian's makensis:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.2.0 -DEXE=<signed program>
;            -DCONFIG=<deployment configuration> -DOUTFILE=<installer>
;            [-DSIGN_UNINSTALLER=<command that signs the file it is given>] installer.nsi
;
; First install: pages (in Japanese) for the folder, then the files, then an
; offer to start the agent. An installer that finds the program already in
; its folder (the self-update starts it without arguments) upgrades without
; pages: it waits a bounded time for the running agent to end, replaces the
; program, keeps the configuration, certificate container and logs, and
; starts the new program. /S installs silently and starts nothing.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION | EXE | CONFIG | OUTFILE
  !error "VERSION, EXE, CONFIG and OUTFILE must be defined"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Kelvora"
!endif
; How long an upgrade waits for the running agent to end (the agent ends
; once its "ready" box is closed), in half seconds.
!ifndef WAIT_HALF_SECONDS
  !define WAIT_HALF_SECONDS 600
!endif

; The uninstaller is signed like the installer: makensis runs this command
; on it before packing it (release.sh gives it).
!ifdef SIGN_UNINSTALLER
  !uninstfinalize '"${SIGN_UNINSTALLER}" "%1"' = 0
!endif

!define PRODUCT "kelvora-tools"
!define PROGRAM "kelvora-tools.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kelvora-tools"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "ケルボラ (${PRODUCT})"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An earlier install's folder is the default (/D= still wins).
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

Var Upgrade      ; 1: the program is already installed in $INSTDIR
Var StartAfter   ; 1: start the agent once the files are in place

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "ツールを起動する"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Japanese"

Function .onInit
  StrCpy $Upgrade 0
  StrCpy $StartAfter 0
  ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
    StrCpy $Upgrade 1
    ; Started by the agent's update (no /S): upgrade without questions and
    ; start the new program afterwards. With /S the caller decides.
    ${IfNot} ${Silent}
      SetSilent silent
      StrCpy $StartAfter 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Waits until the program can be replaced: the agent that started this
; installer ends itself once its "ready" box is closed.
Function WaitForProgram
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $0 "$INSTDIR\${PROGRAM}" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= ${WAIT_HALF_SECONDS}
      MessageBox MB_ICONSTOP "ツールが終了しないため更新できませんでした。ツールを終了してから、もう一度インストールしてください。" /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

Section "-program"
  SetOutPath "$INSTDIR"
  ${If} $Upgrade == 1
    Call WaitForProgram
  ${EndIf}

  ; The new program goes in under a name of its own and replaces the old one
  ; by renames, so a failure at any point leaves a working program.
  Delete "$INSTDIR\${PROGRAM}.new"
  Delete "$INSTDIR\${PROGRAM}.old"
  ClearErrors
  File "/oname=${PROGRAM}.new" "${EXE}"
  ${If} ${Errors}
    Delete "$INSTDIR\${PROGRAM}.new"
    MessageBox MB_ICONSTOP "プログラムを書き込めませんでした: $INSTDIR" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
    ClearErrors
    Rename "$INSTDIR\${PROGRAM}" "$INSTDIR\${PROGRAM}.old"
    ${If} ${Errors}
      Delete "$INSTDIR\${PROGRAM}.new"
      MessageBox MB_ICONSTOP "プログラムを置き換えられませんでした: $INSTDIR\${PROGRAM}" /SD IDOK
      SetErrorLevel 4
      Quit
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${PROGRAM}.new" "$INSTDIR\${PROGRAM}"
  ${If} ${Errors}
    Rename "$INSTDIR\${PROGRAM}.old" "$INSTDIR\${PROGRAM}"
    Delete "$INSTDIR\${PROGRAM}.new"
    MessageBox MB_ICONSTOP "プログラムを置き換えられませんでした: $INSTDIR\${PROGRAM}" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM}.old"

  ; The deployment's configuration only where none exists: a clinic's set-up
  ; (configuration, certificate container, logs) is never touched.
  ${IfNot} ${FileExists} "$INSTDIR\kelvora-tools.json"
    File "/oname=kelvora-tools.json" "${CONFIG}"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Start at every logon, in the program's folder.
  CreateShortCut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  ; The report for support staff, in a console that stays open.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT} check.lnk" "$SYSDIR\cmd.exe" \
    '/K ""$INSTDIR\${PROGRAM}" check"' "$INSTDIR\${PROGRAM}" 0
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\アンインストール.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "ケルボラ (${PRODUCT})"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ${If} $StartAfter == 1
    Exec '"$INSTDIR\${PROGRAM}"'
  ${EndIf}
SectionEnd

; --- uninstaller ---------------------------------------------------------------

Section "-un.program"
  ClearErrors
  Delete "$INSTDIR\${PROGRAM}"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "ツールが実行中のためアンインストールできません。ツールを終了してから、もう一度実行してください。" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} check.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\アンインストール.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; Not chosen unless the user ticks it: a clinic that reinstalls keeps its
; set-up.
Section /o "un.設定・証明書・ログも削除する" UnData
  Delete "$INSTDIR\kelvora-tools.json"
  Delete "$INSTDIR\kelvora-tools.dat"
  Delete "$INSTDIR\kelvora-tools*.log"
SectionEnd

Section "-un.last"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: whatever the clinic keeps there stays.
  RMDir "$INSTDIR"
SectionEnd
