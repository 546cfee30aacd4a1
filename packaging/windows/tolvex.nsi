; The Windows installer: tolvex-setup.exe. Installs for the current user (no administrator
; rights), under %LOCALAPPDATA%\Programs\Tolvex unless /D= says otherwise; /S installs silently.
;   makensis -DBIN_DIR=<folder with tolvexctl.exe> -DOUT_FILE=<setup.exe> [-DWINDOW_DIR=<folder>]
; WINDOW_DIR, when given, is a folder prepared by windeployqt with tolvex.exe and its Qt DLLs
; (docs/INSTALL.md); the window then gets its own Start-menu entry.
Unicode true
; A 64-bit installer, like the program it installs (and Wine without 32-bit support runs it).
Target amd64-unicode
!include "MUI2.nsh"

!ifndef BIN_DIR
  !error "BIN_DIR is required"
!endif
!ifndef OUT_FILE
  !define OUT_FILE "tolvex-setup.exe"
!endif

Name "Tolvex"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Tolvex"
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvex"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

Section "Tolvex"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\tolvexctl.exe"
!ifdef WINDOW_DIR
  File /r "${WINDOW_DIR}\*.*"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Tolvex"
  ; tolvexctl is a console program: its entry opens a command prompt in the program's folder.
  CreateShortcut "$SMPROGRAMS\Tolvex\Tolvex command line.lnk" "$SYSDIR\cmd.exe" \
      '/K "cd /d "$INSTDIR" && tolvexctl.exe --help"' "$INSTDIR\tolvexctl.exe"
!ifdef WINDOW_DIR
  CreateShortcut "$SMPROGRAMS\Tolvex\Tolvex.lnk" "$INSTDIR\tolvex.exe"
!endif
  CreateShortcut "$SMPROGRAMS\Tolvex\Uninstall Tolvex.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tolvex"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "norvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's settings (HKCU\Software\norvane\Tolvex_Client) stay: they are the user's, not the
; program's.
Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\tolvexctl.exe"
!ifdef WINDOW_DIR
  Delete "$INSTDIR\tolvex.exe"
!endif
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\Tolvex\Tolvex command line.lnk"
  Delete "$SMPROGRAMS\Tolvex\Tolvex.lnk"
  Delete "$SMPROGRAMS\Tolvex\Uninstall Tolvex.lnk"
  RMDir "$SMPROGRAMS\Tolvex"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
