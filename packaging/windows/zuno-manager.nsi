; The ZUNO manager's Windows installer: ZUNO_Updater.exe, zuno.exe and Zorvo.dll in
; Program Files (data.bin, the adapter's RAM loader, is the maker's file: the user puts it
; there, and neither an installation nor the uninstaller touches it), the zorvo driver
; package in the driver store, a Start-menu entry, and an
; entry with its uninstaller in the system's list of installed programs. One installer per
; architecture, itself of that architecture: ARCH x86_64 for 64-bit Windows, i686 for
; 32-bit Windows (a driver is installed by a process of the system's own bitness).
; Silent for administrators: /S (and /D=FOLDER, last, for another folder); the uninstaller
; takes /S too, and the registered quiet command runs it in place, so that the caller waits
; for it and gets its exit status.
;
;   makensis -DARCH=x86_64 -DVERSION=1.0.0 -DSTAGE=FOLDER -DOUTFILE=SETUP.exe [-DSIGN=COMMAND]
;            zuno-manager.nsi
;
; STAGE holds ARCH\ (the programs and the helper), the icon, licenses.txt and driver\ (each
; platform's zorvo.inf, zorvo.sys and zorvo.cat in x86\ and amd64\; a package takes its
; own). SIGN, when given, is run on the uninstaller and the installer as they are made
; ("COMMAND FILE"); UNINSTALLER_COPY, when given, receives a copy of the signed uninstaller
; (for the image checks: the installer writes it out only when it installs).

Unicode true
!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

!ifndef ARCH | VERSION | STAGE | OUTFILE
  !error "makensis -DARCH=x86_64|i686 -DVERSION=X.Y.Z -DSTAGE=FOLDER -DOUTFILE=FILE zuno-manager.nsi"
!endif
!if "${ARCH}" == "x86_64"
  Target amd64-unicode
  !addplugindir /amd64-unicode "${STAGE}\nsis-plugins\amd64-unicode"
  !define REGISTRY_VIEW 64
  !define PROGRAM_FILES "$PROGRAMFILES64"
  !define DRIVER_IMAGE "amd64"
  !define OTHER_INSTALLER "x86"
!else
  Target x86-unicode
  !addplugindir /x86-unicode "${STAGE}\nsis-plugins\x86-unicode"
  !define REGISTRY_VIEW 32
  !define PROGRAM_FILES "$PROGRAMFILES"
  !define DRIVER_IMAGE "x86"
  !define OTHER_INSTALLER "x64"
!endif

!define PRODUCT "ZUNO manager"
!define PUBLISHER "ZUNO"
!define SITE "https://zuno.example.com"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZUNO manager"
!define SETTINGS_KEY "Software\ZUNO manager"
; The adapter in boot mode, the device the driver package binds to.
!define HARDWARE_ID "USB\VID_1A92&PID_1001"
; Held by ZUNO_Updater.exe while it runs.
!define RUNNING_MUTEX "Global\ZUNO_Updater"
!define MOVEFILE_DELAY_UNTIL_REBOOT 4

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "${PROGRAM_FILES}\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION}: установка"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "© 2026 ZUNO"

!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"' = 0
  !finalize '${SIGN} "%1"' = 0
!endif
!ifdef UNINSTALLER_COPY
  !uninstfinalize 'cp "%1" "${UNINSTALLER_COPY}"' = 0
!endif

!define MUI_ICON "${STAGE}\zuno-updater.ico"
!define MUI_UNICON "${STAGE}\zuno-updater.ico"
; Started as the desktop's user, not with the installer's administrator rights: the shell
; starts it.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgramAsTheUser
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; Refuses to go on while the program runs: its files could not be replaced or removed.
!macro RefuseWhileRunning WHAT
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p.r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OK|MB_ICONSTOP "Программа ZUNO_Updater запущена. Закройте её и повторите ${WHAT}." /SD IDOK
    SetErrorLevel 5
    Quit
  ${EndIf}
!macroend

; The installer of the other architecture is the right one: a program and a driver of the
; system's own bitness only.
!macro RefuseOtherArchitecture
  !if "${ARCH}" == "x86_64"
    ${IfNot} ${RunningX64}
  !else
    ${If} ${RunningX64}
  !endif
    MessageBox MB_OK|MB_ICONSTOP "Эта программа установки — для ${ARCH} Windows. Используйте zuno-manager-${VERSION}-${OTHER_INSTALLER}-setup.exe." /SD IDOK
    SetErrorLevel 6
    Quit
  ${EndIf}
!macroend

Function StartProgramAsTheUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\ZUNO_Updater.exe"'
FunctionEnd

; An older version over a newer one would put back what the newer one mended: refused.
!macro RefuseDowngrade
  ReadRegStr $2 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $2 != ""
    ${VersionCompare} "${VERSION}" "$2" $3
    ${If} $3 == 2
      MessageBox MB_OK|MB_ICONSTOP "Установлена более новая версия ZUNO manager ($2). Чтобы вернуться к версии ${VERSION}, сначала удалите установленную." /SD IDOK
      SetErrorLevel 7
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  !insertmacro RefuseOtherArchitecture
  SetRegView ${REGISTRY_VIEW}
  !insertmacro RefuseDowngrade
  ; An installation there already: the new one replaces it in its folder, unless /D named
  ; another.
  ReadRegStr $1 HKLM "${SETTINGS_KEY}" "InstallDir"
  ${If} $1 != ""
  ${AndIf} $INSTDIR == "${PROGRAM_FILES}\${PRODUCT}"
    StrCpy $INSTDIR $1
  ${EndIf}
  !insertmacro RefuseWhileRunning "установку"
FunctionEnd

Section "ZUNO manager"
  SetOutPath "$INSTDIR"
  File "${STAGE}\${ARCH}\ZUNO_Updater.exe"
  File "${STAGE}\${ARCH}\zuno.exe"
  File "${STAGE}\${ARCH}\Zorvo.dll"
  File "${STAGE}\${ARCH}\zuno-driver-setup.exe"
  ; The notices of the libraries linked into the programs.
  File "${STAGE}\licenses.txt"
  ; The driver package of this platform as its INF lays it out: the image beside the INF.
  SetOutPath "$INSTDIR\driver"
  File "${STAGE}\driver\${DRIVER_IMAGE}\zorvo.inf"
  File "${STAGE}\driver\${DRIVER_IMAGE}\zorvo.sys"
  File "${STAGE}\driver\${DRIVER_IMAGE}\zorvo.cat"
  SetOutPath "$INSTDIR"

  DetailPrint "Установка драйвера адаптера..."
  ${If} ${Silent}
    nsExec::ExecToLog '"$INSTDIR\zuno-driver-setup.exe" install "$INSTDIR\driver\zorvo.inf" "${HARDWARE_ID}" --quiet'
  ${Else}
    nsExec::ExecToLog '"$INSTDIR\zuno-driver-setup.exe" install "$INSTDIR\driver\zorvo.inf" "${HARDWARE_ID}"'
  ${EndIf}
  Pop $0
  ${If} $0 == 3010
    SetRebootFlag true
  ${ElseIf} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "Драйвер адаптера не установлен (код $0). Программа установлена; для обновления адаптера установите драйвер из папки $INSTDIR\driver." /SD IDOK
    SetErrorLevel 4
  ${EndIf}

  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\ZUNO Updater.lnk" "$INSTDIR\ZUNO_Updater.exe"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${SITE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ZUNO_Updater.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; Run in place (_?=, last and unquoted), as a deployment tool runs it: by default the
  ; uninstaller copies itself to the temporary folder, starts the copy and returns at once,
  ; and the tool would neither wait nor learn the exit status (4, 3010).
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; A restart Windows needs is the caller's to know in silent mode (3010, as Windows'
; own installers say it); shown, the finish page offers it.
Function .onInstSuccess
  ${If} ${RebootFlag}
    SetErrorLevel 3010
  ${EndIf}
FunctionEnd

Function un.onUninstSuccess
  ${If} ${RebootFlag}
    SetErrorLevel 3010
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView ${REGISTRY_VIEW}
  !insertmacro RefuseWhileRunning "удаление"
FunctionEnd

Section "Uninstall"
  DetailPrint "Удаление драйвера адаптера..."
  nsExec::ExecToLog '"$INSTDIR\zuno-driver-setup.exe" uninstall'
  Pop $0
  StrCpy $1 0
  ${If} $0 == 3010
    SetRebootFlag true
  ${ElseIf} $0 != 0
    ; Reported as a failure: the program goes, but the caller and the user must know that
    ; the driver may still bind the adapter. The package's record stays for a next try.
    StrCpy $1 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "Драйвер адаптера удалён не полностью (код $0). Удалите устройство ZUNO в диспетчере устройств вместе с драйвером." /SD IDOK
  ${EndIf}

  ; Only what the installer put here: files the user saved in the folder stay, and so
  ; does the folder then.
  Delete "$INSTDIR\ZUNO_Updater.exe"
  Delete "$INSTDIR\zuno.exe"
  Delete "$INSTDIR\Zorvo.dll"
  Delete "$INSTDIR\zuno-driver-setup.exe"
  Delete "$INSTDIR\licenses.txt"
  ; data.bin is the maker's file the user put here: it stays, and the folder with it.
  Delete "$INSTDIR\driver\zorvo.sys"
  Delete "$INSTDIR\driver\zorvo.inf"
  Delete "$INSTDIR\driver\zorvo.cat"
  RMDir "$INSTDIR\driver"
  ; Run in place, the uninstaller cannot delete its own running image: it moves it out of
  ; the folder, to a temporary file that Windows deletes at the next restart (without asking
  ; for that restart: nothing depends on it), and the folder can go.
  ${If} $EXEDIR == $INSTDIR
    GetTempFileName $2
    Delete $2
    ClearErrors
    Rename "$INSTDIR\uninstall.exe" $2
    ${If} ${Errors}
      ; Not renamed (the temporary folder is on another volume; Wine renames no running
      ; program): the image goes at the restart where it is, and the folder after it
      ; (Windows leaves a folder that still holds something).
      StrCpy $2 "$INSTDIR\uninstall.exe"
      System::Call 'kernel32::MoveFileExW(w r2, p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
      System::Call 'kernel32::MoveFileExW(w "$INSTDIR", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
    ${Else}
      System::Call 'kernel32::MoveFileExW(w r2, p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
    ${EndIf}
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
  ${EndIf}
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}\ZUNO Updater.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} $1 == 0
    DeleteRegKey HKLM "${SETTINGS_KEY}"
  ${Else}
    SetErrorLevel 4
  ${EndIf}
SectionEnd
