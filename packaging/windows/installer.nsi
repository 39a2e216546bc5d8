; The Windows installer of the Veltrix Service: per user, without an
; administrator. The program goes to the user's own Programs folder, the start
; entry and the entry in the list of installed programs to the user's registry.
; makensis is given VERSION, SERVICE_EXE, LAUNCHER_EXE, COPYRIGHT and OUTFILE.

; A 64-bit installer for the 64-bit program.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Veltrix Service"
!define PUBLISHER "Veltrix"
!define SERVICE "veltrix-service.exe"
!define LAUNCHER "veltrix-service-launcher.exe"
!define UNINSTALLER "uninstall.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Starts the service without a console window; the same at sign-in.
!define START_COMMAND '"$INSTDIR\${LAUNCHER}"'
!define STOP_COMMAND '"$INSTDIR\${LAUNCHER}" --stop'

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "${PRODUCT}"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey FileDescription "${PRODUCT} Setup"
VIAddVersionKey CompanyName "${PUBLISHER}"
VIAddVersionKey LegalCopyright "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  SetOutPath "$INSTDIR"
  ; A running copy keeps its program file open: stop it before replacing it.
  File "/oname=${LAUNCHER}" "${LAUNCHER_EXE}"
  ExecWait '${STOP_COMMAND}'
  File "/oname=${SERVICE}" "${SERVICE_EXE}"
  File "/oname=copyright.txt" "${COPYRIGHT}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '${START_COMMAND}'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${SERVICE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Exec '${START_COMMAND}'
SectionEnd

; The state file under %LOCALAPPDATA%\Veltrix\Service is the user's and stays.
Section "Uninstall"
  ExecWait '${STOP_COMMAND}'
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${SERVICE}"
  Delete "$INSTDIR\${LAUNCHER}"
  Delete "$INSTDIR\copyright.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
