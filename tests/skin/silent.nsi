; Silent checks of the plug-in's stack convention and path rules. The cases come from
; ${CASES}, written by the test.
!include "common.nsh"
Name "skin-silent"
SilentInstall silent

; IsValidPath: the result on top, the normalised path below it when valid, then nothing.
!macro CheckPath ID PATH
  zelvoSkin::IsValidPath `${PATH}`
  Pop $0
  StrCpy $1 "-"
  ${If} $0 == "1"
    Pop $1
  ${EndIf}
  !insertmacro StackRest $2
  !insertmacro Result "valid${ID}" "$0|$1|$2"
!macroend

!macro CheckExists ID PATH
  zelvoSkin::IsPathExists `${PATH}`
  Pop $0
  !insertmacro StackRest $2
  !insertmacro Result "exists${ID}" "$0|$2"
!macroend

; A call short of arguments on an empty stack pushes nothing.
!macro ShortCall ID CALL
  ${CALL}
  !insertmacro StackRest $0
  !insertmacro Result "short${ID}" "$0"
!macroend

; A call that answers with one entry.
!macro OneAnswer ID CALL
  ${CALL}
  Pop $0
  !insertmacro StackRest $2
  !insertmacro Result "answer${ID}" "$0|$2"
!macroend

; NewDialog with a media folder that has no bg.png: its error text and nothing else.
!macro NewDialogError ID MEDIA
  zelvoSkin::SetupMediaPath `${MEDIA}`
  zelvoSkin::NewDialog 0 2
  Pop $0
  !insertmacro StackRest $2
  !insertmacro Result "newdialog${ID}" "$0|$2"
!macroend

Function .onInit
  !insertmacro OpenResults
FunctionEnd

Section
  !include "${CASES}"

  ; A long lower-case type is unknown; its error text is cut to the string size.
  StrCpy $5 ""
  ${For} $6 1 100
    StrCpy $5 "$5abcdefghij"
  ${Next}
  zelvoSkin::SkinControl 0 $5
  Pop $0
  StrLen $1 $0
  StrCpy $3 $0 60
  StrCpy $4 $0 "" -10
  !insertmacro StackRest $2
  !insertmacro Result "longtype" "$1|$3|$4|$2"
  !insertmacro Result "stringsize" "${NSIS_MAX_STRLEN}"

  zelvoSkin::Unload
  !insertmacro StackRest $0
  !insertmacro Result "unload" "$0"
  FileClose $results
SectionEnd
