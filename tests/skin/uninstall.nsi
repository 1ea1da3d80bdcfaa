; Silent calls of UninstallGame; the calls come from ${CASES}, written by the test. Each writes
; "uninstall<ID>=<top>|<next>|<rest>" with what it left on the stack.
!include "common.nsh"
Name "skin-uninstall"
SilentInstall silent

!macro Uninstall ID WINDOW URL GAME DRIVER BIN FLAG
  zelvoSkin::UninstallGame ${WINDOW} `${URL}` `${GAME}` `${DRIVER}` `${BIN}` ${FLAG}
  !insertmacro StackRest $0
  !insertmacro StackRest $1
  !insertmacro StackRest $2
  !insertmacro Result "uninstall${ID}" "$0|$1|$2"
!macroend

Function .onInit
  !insertmacro OpenResults
FunctionEnd

Section
  !include "${CASES}"
  !insertmacro Result "end" "reached"
  FileClose $results
SectionEnd
