; Per-user installer of the Windows player. makensis gets the build's settings as defines:
; VERSION, VERSION_QUAD, PRODUCT_NAME, PRODUCT_ID, APP_USER_MODEL_ID, PUBLISHER, SITE_URL, DOWNLOAD_URL,
; EXE, ICON, OUTFILE, WELCOME_BITMAP, HEADER_BITMAP, and SIGN (a command that signs the file it is
; given) when signing.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include Integration.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define EXE_NAME "${PRODUCT_ID}.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_ID}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_FOLDER "Microsoft\EdgeWebView\Application"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
!define ICON_NAME "${PRODUCT_ID}.ico"
; Windows names the program by this key wherever it shows it by its AppUserModelID.
!define APP_ID_KEY "Software\Classes\AppUserModelId\${APP_USER_MODEL_ID}"

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_ID}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT_NAME} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

; The station's pictures on every page (drawn from logo.svg at build time), and with a
; certificate the signatures of both programs as makensis writes them (make-installer.sh).
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME_BITMAP}"
!define MUI_WELCOMEFINISHPAGE_BITMAP_STRETCH AspectFitHeight ; never wider than drawn, whatever the dialog font
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP_STRETCH AspectFitHeight
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BITMAP}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER_BITMAP}"
!ifdef SIGN
  !finalize '${SIGN} "%1" "${PRODUCT_NAME}" "${SITE_URL}"'
  !uninstfinalize '${SIGN} "%1" "${PRODUCT_NAME}" "${SITE_URL}"'
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Avvia ${PRODUCT_NAME}"
; What this installer does, in place of the stock advice to close other programs: a per-user
; install changes no system file.
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Italian"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ITALIAN} "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_ITALIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ITALIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ITALIAN} "FileDescription" "Installazione di ${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_ITALIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ITALIAN} "LegalCopyright" "${PUBLISHER}"

LangString WelcomeText ${LANG_ITALIAN} "Questo programma installa ${PRODUCT_NAME} nella tua cartella personale dei programmi e lo aggiunge al menu Start. Non servono i diritti di amministratore e non viene modificato nessun file di sistema.$\r$\n$\r$\nPuoi far partire ${PRODUCT_NAME} insieme al computer, o smettere quando vuoi, con «Avvia con il computer» nel menu della sua icona.$\r$\n$\r$\n$_CLICK"
LangString RuntimeMissing ${LANG_ITALIAN} "Per ascoltare ${PRODUCT_NAME} serve Microsoft Edge WebView2, che su questo computer non risulta installato.$\n$\nVuoi aprire la pagina per scaricarlo gratuitamente da Microsoft? L'installazione prosegue comunque."
LangString NewerInstalled ${LANG_ITALIAN} "È già installata la versione $0 di ${PRODUCT_NAME}, più recente di questa (${VERSION}).$\n$\nVuoi installare comunque la versione ${VERSION}?"
LangString PlayerRunning ${LANG_ITALIAN} "${PRODUCT_NAME} è aperto.$\n$\nChiudilo con «Esci» dal menu della sua icona e premi Riprova, oppure premi Ignora per chiuderlo subito."
LangString PlayerNotClosed ${LANG_ITALIAN} "Non è stato possibile chiudere ${PRODUCT_NAME}: non è stato modificato nulla.$\n$\nChiudilo con «Esci» dal menu della sua icona e riprova."
LangString FilesInUse ${LANG_ITALIAN} "Un altro programma sta usando i file di ${PRODUCT_NAME}, che quindi non possono essere rimossi; finora non è stato rimosso nulla.$\n$\nChiudi quel programma e premi Riprova."
LangString RemoveProfile ${LANG_ITALIAN} "Vuoi eliminare anche il profilo di ${PRODUCT_NAME} (dati e cache della pagina del player)?"
LangString ProfileLeft ${LANG_ITALIAN} "Il profilo di ${PRODUCT_NAME} non è stato eliminato del tutto: alcuni suoi file sono ancora in uso da un altro programma.$\n$\nCiò che resta è nella cartella $LOCALAPPDATA\${PRODUCT_ID}, che puoi eliminare più tardi."

Var OldDir        ; where an earlier install lives, or empty
Var PlayerProcess ; open handle of the running player, or 0
Var PlayerWindow  ; the window it was found by
Var Found

; --- The WebView2 runtime, looked for where the player looks: the registered versions of the
; --- user's and the machine's runtime, then any version folder, each with the runtime's files.

Function RuntimeFolderUsable ; $0 = folder
  ${If} ${FileExists} "$0\msedgewebview2.exe"
  ${AndIf} ${FileExists} "$0\EBWebView\x64\EmbeddedBrowserWebView.dll"
    StrCpy $Found 1
  ${EndIf}
FunctionEnd

Function RuntimeRegistered ; $1 = root folder, $2 = registered version
  ${If} $1 != ""
  ${AndIf} $2 != ""
  ${AndIf} $2 != "0.0.0.0"
    StrCpy $0 "$1\$2"
    Call RuntimeFolderUsable
  ${EndIf}
FunctionEnd

Function RuntimeScan ; $1 = root folder
  ${If} $1 == ""
    Return
  ${EndIf}
  FindFirst $3 $2 "$1\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
    ${AndIf} $2 != "0.0.0.0"
      StrCpy $0 "$1\$2"
      Call RuntimeFolderUsable
    ${EndIf}
    FindNext $3 $2
  ${Loop}
  FindClose $3
FunctionEnd

Function RuntimeInstalled ; sets $Found to 1 when the runtime is there
  StrCpy $Found ""
  ReadEnvStr $4 "LOCALAPPDATA"
  ${If} $4 != ""
    StrCpy $4 "$4\${RUNTIME_FOLDER}"
  ${EndIf}
  ReadEnvStr $5 "ProgramFiles(x86)"
  ${If} $5 != ""
    StrCpy $5 "$5\${RUNTIME_FOLDER}"
  ${EndIf}
  SetRegView 64
  StrCpy $1 $4
  ReadRegStr $2 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  Call RuntimeRegistered
  StrCpy $1 $5
  ReadRegStr $2 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  Call RuntimeRegistered
  ReadRegStr $2 HKLM "SOFTWARE\${RUNTIME_CLIENT}" "pv"
  Call RuntimeRegistered
  ${If} $Found != 1
    StrCpy $1 $4
    Call RuntimeScan
    StrCpy $1 $5
    Call RuntimeScan
  ${EndIf}
FunctionEnd

; --- The running player: the process behind the player's window (or its tray window, which
; --- exists without the other while the player starts), when it runs from this install.

!macro PLAYER_FUNCTIONS un
Function ${un}FindPlayer ; sets $PlayerProcess and $PlayerWindow
  StrCpy $PlayerProcess 0
  System::Call 'user32::FindWindowW(w "${PRODUCT_ID}WebView", p 0) p .r0'
  ${If} $0 == 0
    System::Call 'user32::FindWindowW(w "${PRODUCT_ID}Tray", p 0) p .r0'
  ${EndIf}
  ${If} $0 == 0
    Return
  ${EndIf}
  StrCpy $PlayerWindow $0
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
  ; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE
  System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r1) p .r2'
  ${If} $2 == 0
    Return
  ${EndIf}
  System::Call 'kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r3, *i ${NSIS_MAX_STRLEN})'
  ${If} $3 == "$INSTDIR\${EXE_NAME}"
  ${OrIf} $3 == "$OldDir\${EXE_NAME}"
    StrCpy $PlayerProcess $2
  ${Else}
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
FunctionEnd

; Asks the listener to quit the player, or ends it; gives up (changing nothing) when it cannot.
Function ${un}ClosePlayer
  StrCpy $R0 0 ; ended once already
  again:
  Call ${un}FindPlayer
  ${If} $PlayerProcess == 0
    Return
  ${EndIf}
  ${If} $R0 == 1
    System::Call 'kernel32::CloseHandle(p $PlayerProcess)'
    MessageBox MB_OK|MB_ICONSTOP "$(PlayerNotClosed)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  MessageBox MB_ABORTRETRYIGNORE|MB_ICONEXCLAMATION "$(PlayerRunning)" /SD IDIGNORE IDRETRY retry IDIGNORE end
  System::Call 'kernel32::CloseHandle(p $PlayerProcess)'
  SetErrorLevel 1
  Quit
  end:
  StrCpy $R0 1
  Call ${un}QuitPlayer
  retry:
  System::Call 'kernel32::CloseHandle(p $PlayerProcess)'
  Sleep 200
  Goto again
FunctionEnd

; Asks the player to quit as "Esci" does, so that its icon goes with it; ends it only when it
; is still there after a while (a player that cannot answer, or still starting).
Function ${un}QuitPlayer ; $PlayerWindow, $PlayerProcess
  System::Call 'user32::RegisterWindowMessageW(w "${PRODUCT_ID}Quit") i .r0'
  System::Call 'user32::PostMessageW(p $PlayerWindow, i r0, p 0, p 0)'
  System::Call 'kernel32::WaitForSingleObject(p $PlayerProcess, i 8000) i .r0'
  ${If} $0 != 0 ; not WAIT_OBJECT_0
    System::Call 'kernel32::TerminateProcess(p $PlayerProcess, i 0)'
    System::Call 'kernel32::WaitForSingleObject(p $PlayerProcess, i 10000)'
  ${EndIf}
FunctionEnd
!macroend
!insertmacro PLAYER_FUNCTIONS ""
!insertmacro PLAYER_FUNCTIONS "un."

; --- The program's identity: the Start-menu shortcut carries its AppUserModelID, so that the
; --- taskbar ties the player's window and its pins to the shortcut. A shortcut the shell will not
; --- give the property to still starts the player: any failure here leaves it as it was.

Function ShortcutIdentity
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
  ${If} $0 P= 0
    Return
  ${EndIf}
  ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
  ${If} $1 P<> 0
    ${IPersistFile::Load} $1 '("${SHORTCUT}",${STGM_READWRITE}).r2'
    ${If} $2 == 0
      ${IUnknown::QueryInterface} $0 '("${IID_IPropertyStore}",.r3)'
      ${If} $3 P<> 0
        Call SetIdentityProperty
        ${IUnknown::Release} $3 ""
      ${EndIf}
    ${EndIf}
    ${IUnknown::Release} $1 ""
  ${EndIf}
  ${IUnknown::Release} $0 ""
FunctionEnd

; HRESULTs are compared as text: the System plugin answers "error" for a call it could not make.
Function SetIdentityProperty ; $1 the link's IPersistFile, $3 its IPropertyStore
  StrCpy $4 0
  System::Call 'SHLWAPI::SHStrDupW(w "${APP_USER_MODEL_ID}", *p .r4) i .r2'
  ${If} $2 != 0
  ${OrIf} $4 P= 0
    Return
  ${EndIf}
  System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID}) p .r5'
  System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,p r4) p .r6' ; PropVariantClear frees the copy
  ${IPropertyStore::SetValue} $3 '(r5,r6).r2'
  ${If} $2 == 0
    ${IPropertyStore::Commit} $3 '().r2'
    ${If} $2 == 0
      ${IPersistFile::Save} $1 '("${SHORTCUT}",1)'
    ${EndIf}
  ${EndIf}
  !insertmacro PropVariantClear $6
  System::Free $6
  System::Free $5
FunctionEnd

; --- Installer

Function .onInit
  SetShellVarContext current
  ReadRegStr $OldDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 == 1
      MessageBox MB_YESNO|MB_ICONQUESTION "$(NewerInstalled)" /SD IDYES IDYES downgrade
      SetErrorLevel 1
      Quit
      downgrade:
    ${EndIf}
  ${EndIf}
  Call RuntimeInstalled
  ${If} $Found != 1
    MessageBox MB_YESNO|MB_ICONINFORMATION "$(RuntimeMissing)" /SD IDNO IDNO goOn
    ExecShell "open" "${DOWNLOAD_URL}"
    goOn:
  ${EndIf}
FunctionEnd

Section
  SetShellVarContext current
  Call ClosePlayer
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  File "/oname=${ICON_NAME}" "${ICON}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0 SW_SHOWNORMAL "" "${PRODUCT_NAME} - radio in diretta"
  Call ShortcutIdentity
  WriteRegStr HKCU "${APP_ID_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${APP_ID_KEY}" "IconUri" "$INSTDIR\${ICON_NAME}"

  ; An earlier install in another folder: its files go, and a start-with-the-computer value
  ; that pointed at it follows the program to its new place.
  ${If} $OldDir != ""
  ${AndIf} $OldDir != $INSTDIR
    ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT_ID}"
    ${If} $0 == '"$OldDir\${EXE_NAME}"'
      WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT_ID}" '"$INSTDIR\${EXE_NAME}"'
    ${EndIf}
    Delete "$OldDir\${EXE_NAME}"
    Delete "$OldDir\${ICON_NAME}"
    Delete "$OldDir\${UNINSTALLER}"
    RMDir "$OldDir"
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${SITE_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; --- Uninstaller

Function un.onInit
  SetShellVarContext current
  StrCpy $OldDir ""
FunctionEnd

; The runtime's processes can hold the profile for a few seconds after the player ended: it
; goes once nothing holds it, or the listener is told what stayed.
Function un.RemoveProfile
  StrCpy $R1 0
  ${Do}
    RMDir /r "$LOCALAPPDATA\${PRODUCT_ID}"
    ${IfNot} ${FileExists} "$LOCALAPPDATA\${PRODUCT_ID}\*.*"
      Return
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 >= 10
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  MessageBox MB_OK|MB_ICONEXCLAMATION "$(ProfileLeft)" /SD IDOK
FunctionEnd

; $R2: a folder, given back with links and junctions resolved (unchanged when it cannot be).
Function un.FinalPath
  ; FILE_SHARE_READ|WRITE|DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS (a folder opens only so)
  System::Call 'kernel32::CreateFileW(w R2, i 0, i 7, p 0, i 3, i 0x02000000, p 0) p .r6'
  ${If} $6 == -1
    Return
  ${EndIf}
  System::Call 'kernel32::GetFinalPathNameByHandleW(p r6, w .r7, i ${NSIS_MAX_STRLEN}, i 0) i .r8'
  System::Call 'kernel32::CloseHandle(p r6)'
  ${If} $8 <= 0
  ${OrIf} $8 >= ${NSIS_MAX_STRLEN}
    Return
  ${EndIf}
  StrCpy $9 $7 8
  ${If} $9 == "\\?\UNC\"
    StrCpy $9 $7 "" 8
    StrCpy $R2 "\\$9"
    Return
  ${EndIf}
  StrCpy $9 $7 4
  ${If} $9 == "\\?\"
    StrCpy $R2 $7 "" 4
  ${Else}
    StrCpy $R2 $7
  ${EndIf}
FunctionEnd

; Sets $1 to 1 when the Run value $0 starts this copy. The player writes its path with links
; resolved, so an install reached through a junction is compared by resolved folders.
Function un.RunValueIsOurs
  StrCpy $1 0
  ${If} $0 == '"$INSTDIR\${EXE_NAME}"'
    StrCpy $1 1
    Return
  ${EndIf}
  StrCpy $2 '\${EXE_NAME}"'
  StrLen $3 $2
  IntOp $4 0 - $3
  StrCpy $5 $0 "" $4
  StrCpy $6 $0 1
  ${If} $5 != $2
  ${OrIf} $6 != '"'
    Return
  ${EndIf}
  StrLen $4 $0
  IntOp $4 $4 - $3
  IntOp $4 $4 - 1
  StrCpy $R2 $0 $4 1
  Call un.FinalPath
  StrCpy $R3 $R2
  StrCpy $R2 $INSTDIR
  Call un.FinalPath
  ${If} $R2 == $R3
    StrCpy $1 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.ClosePlayer

  ; The program must be removable before anything is removed, or the install stays whole.
  filesCheck:
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ClearErrors
    Rename "$INSTDIR\${EXE_NAME}" "$INSTDIR\${EXE_NAME}.old"
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(FilesInUse)" /SD IDCANCEL IDRETRY filesCheck
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}

  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(RemoveProfile)" /SD IDNO IDNO keepProfile
  Call un.RemoveProfile
  keepProfile:

  ; The start-with-the-computer value only when it starts this copy; Windows' approval
  ; entry for that name only when no value of that name is left.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT_ID}"
  Call un.RunValueIsOurs
  ${If} $1 == 1
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_ID}"
  ${EndIf}
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT_ID}"
  ${If} ${Errors}
    DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT_ID}"
  ${EndIf}

  ${UnpinShortcut} "${SHORTCUT}"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${APP_ID_KEY}"
  Delete "$INSTDIR\${EXE_NAME}.old"
  Delete "$INSTDIR\${ICON_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR" ; kept when it holds files of the listener's
  ; Last, so that a removal cut short can be run again from the program list.
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
