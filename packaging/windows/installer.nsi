; The Windows installer: the program's licence on its first page; the program, its licence and
; the notices of everything linked into it into Program Files; a Start-menu shortcut, an entry
; in Add/Remove Programs and an uninstaller. It installs no driver: its last page says which
; one the Korvel's boot loader needs and how to install it. Made by packaging/windows/
; make-installer, with the definitions the Windows build writes (packaging/windows/
; Installer.cmake):
;   PRODUCT_NAME, DISPLAY_NAME (the product name, marked on a test package), VERSION (x.y.z),
;   VERSION_NUMBERS (x.y.z.0), COMPANY_NAME, ICON (the program's .ico), LICENSE_FILE (the
;   program's licence), NOTICES (the folder of notices, packaging/windows/Notices.cmake)
; and by make-installer itself: PROGRAM (the .exe to install), OUTFILE, and UNINSTALLER_SIGNER
; when the uninstaller is to be signed (a command that signs the file it is given in place).
; A silent install or uninstall takes /S.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
; The packed files keep no modification time (they get the time of installation): the same
; files then make the same installer, whenever they were built.
SetDateSave off

!include MUI2.nsh
!include x64.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PROGRAM_FILE "${PRODUCT_NAME}.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_NAME}"

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT_NAME}"
BrandingText "${DISPLAY_NAME} ${VERSION}"

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY_NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${DISPLAY_NAME} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "GPL-3.0-or-later"

; The uninstaller is written when the installer is made, not only when it runs: signed here, it
; is installed signed.
!ifdef UNINSTALLER_SIGNER
  !uninstfinalize '"${UNINSTALLER_SIGNER}" "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

; The GPL asks for no acceptance: the page shows the licence, and "Next" goes on.
!define MUI_LICENSEPAGE_TEXT_TOP "${PRODUCT_NAME} is free software under the GNU General Public License, version 3 or later:"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "The licences and copyright notices of the libraries built into the program are installed with it, in the $\"licences$\" folder beside it."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${DISPLAY_NAME} is installed"
!define MUI_FINISHPAGE_TEXT "Before the first update, the Korvel's boot loader needs Microsoft's WinUSB driver; Windows does not install one for it by itself.$\r$\n$\r$\nConnect the Korvel in its boot loader mode and install WinUSB for it, for example with Zadig: Options > List All Devices, choose the device with USB ID 0483 DF11 (usually $\"STM32 BOOTLOADER$\"), select WinUSB and click Install Driver (or Replace Driver).$\r$\n$\r$\nThen start ${PRODUCT_NAME} from the Start menu."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; The installer itself is a 64-bit program, which 32-bit Windows refuses to start with a
  ; message of its own; this covers whatever still gets this far without 64-bit Windows.
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} needs 64-bit Windows. Nothing was installed." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM_FILE}" "${PROGRAM}"
  SetOutPath "$INSTDIR\licences"
  File /r "${NOTICES}\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${PROGRAM_FILE}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\Uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\Uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  Delete "$INSTDIR\${PROGRAM_FILE}"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only the installer's own folder of notices, whatever the install folder is.
  RMDir /r "$INSTDIR\licences"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
