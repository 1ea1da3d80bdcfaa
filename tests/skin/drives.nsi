; SelectBestDrive in a prefix whose drives the test sets up.
!include "common.nsh"
Name "skin-drives"
SilentInstall silent

Function .onInit
  !insertmacro OpenResults
FunctionEnd

Section
  zelvoSkin::SelectBestDrive "ignored"
  Pop $0
  !insertmacro StackRest $1
  !insertmacro Result "drive" "$0|$1"
  zelvoSkin::Unload
  FileClose $results
SectionEnd
