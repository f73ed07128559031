; The clinic's installer: per user, no elevation, start at every logon.
;
; Built by release/release.sh with Debian's makensis:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.2.0 -DEXE=<signed program>
;            -DCONFIG=<deployment configuration> -DOUTFILE=<installer> -DICON=<program icon>
;            [-DSIGN_UNINSTALLER=<command that signs the file it is given>] installer.nsi
;
; First install (Japanese pages): a welcome page saying what is installed,
; that it starts at every logon and what the set-up in the browser asks for;
; the folder; the files; a finish page that offers to start the agent.
; An installer that finds the program already in its folder upgrades: started
; by hand, a page names the installed and the new version, then the files
; page shows the wait for a running agent (with a way to cancel); started by
; the agent's self-update (from the temporary folder, without arguments) the
; files page goes by itself and the new program is started. Either way it
; replaces the program and keeps the configuration, certificate container
; and logs. /S installs or upgrades silently and starts nothing.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION | EXE | CONFIG | OUTFILE | ICON
  !error "VERSION, EXE, CONFIG, OUTFILE and ICON must be defined"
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
!include nsDialogs.nsh

Name "ケルボラ (${PRODUCT}) ${VERSION}"
; No installer-maker line above the buttons.
BrandingText " "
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
Var ByAgent      ; 1: started by the agent's self-update
Var StartAfter   ; 1: start the agent once the files are in place
Var Installed    ; the installed version, as its Uninstall entry names it
Var FinishText
Var RemoveData   ; uninstaller: 1 removes everything the agent made
Var RemoveBox
Var UnFinishText

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "インストールを中止しますか？"

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOnUpgrade
; Japanese has no blanks to wrap at: the title breaks where a reader would.
!define MUI_WELCOMEPAGE_TITLE "ケルボラ電子処方箋ツール ${VERSION}$\r$\nのインストール"
!define MUI_WELCOMEPAGE_TEXT "ケルボラ電子処方箋ツール (${PRODUCT}) ${VERSION} をこのユーザーにインストールします。$\r$\n$\r$\nこのツールは、OQS端末の共有フォルダと電子処方箋サービスの間で、要求と応答のファイルを送受信します。インストールすると、Windows にログオンするたびに自動で起動します。$\r$\n$\r$\nインストールの後、ブラウザに設定画面が開き、次の 3 つを入力します:$\r$\n  ・クリニックID (5 桁の数字)$\r$\n  ・OQSネットワークフォルダ (req と res の 2 つ)$\r$\n  ・クリニックの証明書ファイル (.p12 / .pfx)$\r$\n$\r$\n「次へ」を押して続けてください。"
!insertmacro MUI_PAGE_WELCOME
Page custom UpgradePage UpgradePageLeave
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenByAgent
!define MUI_FINISHPAGE_TITLE "$(^Name)"
!define MUI_FINISHPAGE_TEXT "$FinishText"
; Room for six lines above the check box (the address is the last).
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "ツールを起動する"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "$(^Name)$\r$\nのアンインストール"
!define MUI_FINISHPAGE_TEXT "$UnFinishText"
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "Japanese"
; The language file writes the uninstaller's button in half-width kana.
LangString ^UninstallBtn ${LANG_JAPANESE} "アンインストール(&U)"

Function .onInit
  StrCpy $Upgrade 0
  StrCpy $ByAgent 0
  StrCpy $StartAfter 0
  ReadRegStr $Installed HKCU "${UNINST_KEY}" "DisplayVersion"
  ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
    StrCpy $Upgrade 1
    ; The agent's self-update starts the installer from the temporary
    ; folder without arguments: its pages go by themselves and the new
    ; program is started afterwards. With /S the caller decides.
    ${IfNot} ${Silent}
    ${AndIf} $EXEDIR == $TEMP
      StrCpy $ByAgent 1
      StrCpy $StartAfter 1
      SetAutoClose true
    ${EndIf}
  ${EndIf}
  ${If} $Upgrade == 1
    StrCpy $FinishText "ケルボラ電子処方箋ツールを ${VERSION} に更新しました。設定・証明書・ログはそのまま使われます。$\r$\n$\r$\n「完了」を押すとツールが起動します。"
  ${Else}
    ; Short enough to stay above the check box on a Japanese Windows.
    StrCpy $FinishText "インストールが完了しました。「完了」を押すとツールが起動し、ブラウザに設定画面が開きます。$\r$\n$\r$\nブラウザが開かないときは次のアドレスを開いてください:$\r$\nhttp://localhost:12380/html/init.html"
  ${EndIf}
FunctionEnd

Function SkipOnUpgrade
  ${If} $Upgrade == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipWhenByAgent
  ${If} $ByAgent == 1
    Abort
  ${EndIf}
FunctionEnd

; Started by hand on an installed program: what is installed, what comes.
Function UpgradePage
  ${If} $Upgrade != 1
  ${OrIf} $ByAgent == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "ツールの更新" "インストール済みのツールを新しいバージョンに更新します。"
  nsDialogs::Create 1018
  Pop $0
  ${If} $Installed == ""
    StrCpy $Installed "(不明)"
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 100% "ケルボラ電子処方箋ツールはすでにインストールされています。$\r$\n$\r$\n    インストール済み:  $Installed$\r$\n    新しいバージョン:  ${VERSION}$\r$\n    フォルダ:  $INSTDIR$\r$\n$\r$\n「更新」を押すと更新します。設定・証明書・ログはそのまま残ります。ツールが起動中の場合は、ツールが終了するのを待ってから更新します (タスクバーのケルボラのアイコンを右クリックし「終了」を選ぶと終了します)。"
  Pop $0
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:更新(&U)"
  nsDialogs::Show
FunctionEnd

Function UpgradePageLeave
FunctionEnd

; A folder this user cannot write is said at once: it is not a running agent.
Function CheckFolderWritable
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.${PRODUCT}-write-check" w
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "インストール先のフォルダに書き込めません: $INSTDIR$\r$\nフォルダの権限を確認するか、別のフォルダを選んでください。" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\.${PRODUCT}-write-check"
FunctionEnd

; Waits until the program can be replaced: the agent that started this
; installer ends itself once its "ready" box is closed. The files page shows
; the wait; started by hand, the installer asks every 30 seconds whether to
; go on waiting or to cancel. Silent, it gives up after WAIT_HALF_SECONDS.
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
    IntOp $2 $1 / 2
    SetDetailsPrint textonly
    DetailPrint "ツールの終了を待っています… ($2 秒)  タスクバーのケルボラのアイコンを右クリックし「終了」を選ぶと終了します。"
    SetDetailsPrint both
    ${If} ${Silent}
      ${If} $1 >= ${WAIT_HALF_SECONDS}
        SetErrorLevel 3
        Quit
      ${EndIf}
    ${Else}
      IntOp $2 $1 % 60
      ${If} $2 == 0
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "ツールが起動中のため、更新を続けられません。$\r$\nツールのウィンドウを閉じてから「再試行」を押してください。「キャンセル」を押すと更新を中止します (今のバージョンのまま使えます)。" IDRETRY waitMore
        SetErrorLevel 3
        Quit
        waitMore:
      ${EndIf}
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

Section "-program"
  Call CheckFolderWritable
  SetOutPath "$INSTDIR"
  ${If} $Upgrade == 1
    DetailPrint "$Installed から ${VERSION} に更新します"
    Call WaitForProgram
  ${EndIf}
  DetailPrint "プログラムを書き込んでいます"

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

  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "アンインストーラーを書き込めませんでした: $INSTDIR\uninstall.exe$\r$\nフォルダの権限と空き容量を確認して、もう一度インストールしてください。" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}

  ; Start at every logon, in the program's folder, its console minimized:
  ; the notification icon is its face, and a console on the desktop is
  ; closed by staff, which stops the agent.
  CreateShortCut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0 SW_SHOWMINIMIZED
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  ; The report for support staff, in a console that stays open.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT} check.lnk" "$SYSDIR\cmd.exe" \
    '/K ""$INSTDIR\${PROGRAM}" check"' "$INSTDIR\${PROGRAM}" 0
  ; A new certificate or a moved OQS folder, also while the agent does not run.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\ケルボラ 設定の変更.lnk" "$INSTDIR\${PROGRAM}" "settings" "$INSTDIR\${PROGRAM}" 0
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

Function un.onInit
  ; /REMOVEDATA removes everything the agent made, as the box does.
  StrCpy $RemoveData 0
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

; "アンインストール(&U)" in full-width kana is wider than the standard
; button: the button grows to the left by a third and the back button moves
; with it (in pixels of the dialog as it is shown, whatever its DPI).
Var Widened
Function un.WidenNextButton
  StrCmp $Widened 1 0 +2  ; once: the page shows again after a step back
    Return
  StrCpy $Widened 1
  GetDlgItem $1 $HWNDPARENT 1
  GetDlgItem $2 $HWNDPARENT 3
  System::Call '*(i,i,i,i)p.r3'
  System::Call 'user32::GetWindowRect(p r1, p r3)'
  System::Call 'user32::MapWindowPoints(p 0, p $HWNDPARENT, p r3, i 2)'
  System::Call '*$3(i.r4,i.r5,i.r6,i.r7)'
  IntOp $8 $6 - $4   ; width
  IntOp $9 $7 - $5   ; height
  IntOp $0 $8 / 3    ; what the button grows by
  IntOp $4 $4 - $0
  IntOp $8 $8 + $0
  System::Call 'user32::SetWindowPos(p r1, p 0, i r4, i r5, i r8, i r9, i 0x14)'
  System::Call 'user32::GetWindowRect(p r2, p r3)'
  System::Call 'user32::MapWindowPoints(p 0, p $HWNDPARENT, p r3, i 2)'
  System::Call '*$3(i.r4,i.r5,i.r6,i.r7)'
  IntOp $4 $4 - $0
  System::Call 'user32::SetWindowPos(p r2, p 0, i r4, i r5, i 0, i 0, i 0x15)'
  System::Free $3
FunctionEnd

; Not ticked unless the user says so: a clinic that reinstalls keeps its
; set-up.
Function un.DataPage
  !insertmacro MUI_HEADER_TEXT "残すデータの選択" "ツールが作ったファイルを残すか削除するかを選んでください。"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 24u "設定・証明書・ログ・バックアップもすべて削除する"
  Pop $RemoveBox
  ${If} $RemoveData == 1
    ${NSD_Check} $RemoveBox
  ${EndIf}
  ${NSD_CreateLabel} 0 30u 100% -30u "チェックしない場合、設定ファイル、証明書 (kelvora-tools.dat)、ログ、バックアップフォルダ (req_bak、res_bak) は $INSTDIR に残り、再インストールするとそのまま使えます。$\r$\n$\r$\nチェックすると、それらもすべて削除します。証明書を削除すると、再インストールの後にもう一度初期設定が必要です。"
  Pop $0
  Call un.WidenNextButton
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

Section "-un.program"
  ClearErrors
  Delete "$INSTDIR\${PROGRAM}"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "ツールが実行中のためアンインストールできません。タスクバーのケルボラのアイコンを右クリックし「終了」を選んでツールを終了してから、もう一度実行してください。" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} check.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\ケルボラ 設定の変更.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\アンインストール.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; The final path of a file or folder as Windows resolves it, "" when it
; cannot be opened or is too long. Takes the path on the stack, leaves the
; final path there.
Function un.FinalPath
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $2 ""
  ; FILE_READ_ATTRIBUTES, any sharing, OPEN_EXISTING, folders too.
  System::Call 'kernel32::CreateFileW(w r0, i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p .r1'
  ${If} $1 != -1
  ${AndIf} $1 != 0
    System::Call 'kernel32::GetFinalPathNameByHandleW(p r1, w .r2, i ${NSIS_MAX_STRLEN}, i 0) i .r3'
    ${If} $3 = 0
    ${OrIf} $3 >= ${NSIS_MAX_STRLEN}
      StrCpy $2 ""
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  StrCpy $0 $2
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Removes the entries of a folder that match a pattern, never through a
; link: a link (a symbolic link or junction: a reparse point) is removed
; itself, a folder is emptied the same way and then removed, and an entry
; whose final path is not its own place (a link this system does not show
; as one) is left where it is, with what it points at. Nothing outside the
; folder is touched.
; Stack (pushed in this order): the folder, its final path, the pattern.
Function un.RemoveEntries
  Exch $6
  Exch
  Exch $5
  Exch 2
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  ClearErrors
  FindFirst $1 $2 "$0\$6"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      System::Call 'kernel32::GetFileAttributesW(w "$0\$2") i .r3'
      ${If} $3 <> -1
        IntOp $4 $3 & 0x400
        ${If} $4 <> 0
          IntOp $4 $3 & 0x10
          ${If} $4 <> 0
            RMDir "$0\$2"
          ${Else}
            Delete "$0\$2"
          ${EndIf}
        ${Else}
          Push "$0\$2"
          Call un.FinalPath
          Pop $4
          ${If} $4 == "$5\$2"
            IntOp $4 $3 & 0x10
            ${If} $4 <> 0
              Push "$0\$2"
              Push "$5\$2"
              Push "*"
              Call un.RemoveEntries
              RMDir "$0\$2"
            ${Else}
              Delete "$0\$2"
            ${EndIf}
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $6
  Pop $5
FunctionEnd

!macro RemoveData PATTERN
  Push "$INSTDIR"
  Push "$R9"
  Push "${PATTERN}"
  Call un.RemoveEntries
!macroend

Section "-un.data"
  ${If} $RemoveData == 1
    ; Everything the agent makes in its folder, never what a link there
    ; points at.
    Push "$INSTDIR"
    Call un.FinalPath
    Pop $R9
    ${If} $R9 != ""
      !insertmacro RemoveData "kelvora-tools.json"
      !insertmacro RemoveData "kelvora-tools.dat"
      !insertmacro RemoveData "kelvora-tools*.log"
      !insertmacro RemoveData "kelvora-tools.status.json"
      ; Writes cut short by a crash (".<random>.tmp").
      !insertmacro RemoveData ".*.tmp"
      !insertmacro RemoveData "req_bak"
      !insertmacro RemoveData "res_bak"
      !insertmacro RemoveData "kelvora-tools-spool"
    ${EndIf}
    StrCpy $UnFinishText "ツールをアンインストールしました。$\r$\n$\r$\n設定・証明書・ログ・バックアップも削除しました。"
  ${Else}
    StrCpy $UnFinishText "ツールをアンインストールしました。$\r$\n$\r$\n次のものは残しています (再インストールするとそのまま使えます):$\r$\n  ・設定ファイルと証明書 (kelvora-tools.json、kelvora-tools.dat)$\r$\n  ・ログとバックアップフォルダ$\r$\n場所: $INSTDIR"
  ${EndIf}
SectionEnd

Section "-un.last"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: whatever the clinic keeps there stays.
  RMDir "$INSTDIR"
SectionEnd
