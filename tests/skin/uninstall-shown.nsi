; A shown installer that uninstalls a game with its own window as the progress window, then
; waits until the test has read the window's title (the file ${RELEASE} appears).
!include "common.nsh"
Name "skin-uninstall-shown"
Caption "Removing game"
SubCaption 3 " "
Page instfiles
AutoCloseWindow true

Function .onInit
  !insertmacro OpenResults
FunctionEnd

Section
  System::Call "user32::GetWindowTextW(p $HWNDPARENT, w .r1, i 1024)"
  !insertmacro Result "caption" "$1"
  zelvoSkin::UninstallGame $HWNDPARENT `${URL}` `${GAME}` "" `${BIN}` ${FLAG}
  !insertmacro StackRest $0
  !insertmacro StackRest $2
  !insertmacro Result "uninstall" "$0|$2"
  ${For} $3 1 600
    ${If} ${FileExists} "${RELEASE}"
      ${Break}
    ${EndIf}
    Sleep 100
  ${Next}
  FileClose $results
SectionEnd
