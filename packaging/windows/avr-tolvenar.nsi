; The Windows installer, made on Linux with Debian's makensis by
; scripts/package-windows.sh, which defines:
;   VERSION   the program's version ("1.0")
;   STAGE     the program's folder as cmake --install made it
;   FILES     an include file that installs every file of STAGE (generated)
;   REMOVE    an include file that deletes exactly those files (generated)
;   ICON      the program's icon (.ico)
;   SIZE_KB   the installed size in KiB
;   OUTFILE   the installer to write
;
; It installs for the current user (no administrator rights needed) or for
; all users, adds a Start-menu entry and an entry in the system's list of
; installed programs, and writes an uninstaller. The uninstaller deletes the
; files that were installed and nothing else: a file the user put into the
; program's folder stays, and so does the folder with it.
;
; Silent use: setup.exe /S [/CurrentUser | /AllUsers] [/D=FOLDER]
;             Uninstall.exe /S

Unicode true
; Debian's default stub is 32-bit, and a 64-bit Windows without the 32-bit
; layer (or a 64-bit-only Wine) cannot run it.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define APP_NAME "AVR Tolvenar"
!define APP_EXE "avr-tolvenar.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_LIST "Software\Microsoft\Windows\CurrentVersion\Uninstall"
!define UNINSTALL_KEY "${UNINSTALL_LIST}\AvrTolvenar"
!define SHORTCUT "$SMPROGRAMS\${APP_NAME}.lnk"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "AVR Tolvenar developers"
VIAddVersionKey /LANG=1033 "LegalCopyright" "AVR Tolvenar developers"

; For all users or for the current user: chosen on the first page when the
; user may install for all, with /AllUsers or /CurrentUser when silent. The
; current user is the default, as it needs no administrator rights.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${APP_NAME}"
; An installer run again goes to the folder of the installation there is.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"

!insertmacro MULTIUSER_PAGE_INSTALLMODE
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ConfirmReplacing
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

; Run again over an installation: say what happens to it before anything is
; replaced. Silent runs replace it.
!define REPLACING "${APP_NAME} is already installed in $INSTDIR.$\r$\n$\r$\nIts program files will be replaced by those of version ${VERSION}; files of your own in that folder are kept."
Function ConfirmReplacing
  ${If} ${FileExists} "$INSTDIR\${APP_EXE}"
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${REPLACING}" /SD IDOK IDOK replace
    Abort
    replace:
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  ; A profile may have no list of installed programs yet: then this
  ; installation made it, and its uninstaller removes it again if empty.
  ClearErrors
  EnumRegKey $0 SHCTX "${UNINSTALL_LIST}" 0
  ${If} ${Errors}
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "MadeUninstallList" 1
  ${EndIf}
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "AVR Tolvenar developers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" \
    '"$INSTDIR\${UNINSTALLER}" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\${UNINSTALLER}" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

; The installation this uninstaller belongs to is the one whose folder it
; stands in, whichever way it was started. An uninstaller left in a folder
; that no registration names (the program was installed again elsewhere)
; removes its folder's files but leaves the registration and the Start-menu
; entry to the installation they belong to.
Var Registered

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  StrCpy $Registered 1
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    Call un.MultiUser.InstallMode.AllUsers
  ${ElseIf} $1 == $INSTDIR
    Call un.MultiUser.InstallMode.CurrentUser
  ${Else}
    StrCpy $Registered 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; A running program holds its file: nothing is removed until it ends.
  retry:
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\${APP_EXE}"
    Delete "$INSTDIR\${APP_EXE}"
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${APP_NAME} is still running. Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
      Abort "${APP_NAME} is still running; nothing was removed."
    ${EndIf}
  ${EndIf}

  !include "${REMOVE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ${If} $Registered == 1
    Delete "${SHORTCUT}"
    ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "MadeUninstallList"
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    ${If} $0 == 1
      DeleteRegKey /ifempty SHCTX "${UNINSTALL_LIST}"
    ${EndIf}
  ${EndIf}

  ; This uninstaller runs as a copy of itself in the temporary folder, which
  ; Windows deletes at the next restart. That copy is running, and its
  ; folder is removed only once empty, so both are named once more here,
  ; after the copy, for a restart to take them in that order.
  ${If} $EXEDIR != $INSTDIR
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}

  ; Only an empty folder is removed: what the user put there stays.
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*.*"
    MessageBox MB_OK|MB_ICONINFORMATION \
      "The folder $INSTDIR was kept: it holds files that were not installed with ${APP_NAME}." \
      /SD IDOK
  ${EndIf}
SectionEnd
