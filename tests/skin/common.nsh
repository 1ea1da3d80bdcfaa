; Shared by the test installers: the plug-in, and a results file beside the installer in
; which every check writes one UTF-16LE line "key=value".
Unicode true
Target amd64-unicode
!addplugindir /amd64-unicode "${PLUGINS}/amd64-unicode"
RequestExecutionLevel user
OutFile "${OUTFILE}"
!include LogicLib.nsh

Var results

!macro OpenResults
  FileOpen $results "$EXEDIR\results.txt" w
  FileWriteWord $results 0xFEFF
!macroend

!macro Result KEY VALUE
  FileWriteUTF16LE $results "${KEY}=${VALUE}$\r$\n"
!macroend

; What is left on the stack: "empty", or the next entry (which is consumed).
!macro StackRest VAR
  ClearErrors
  Pop ${VAR}
  ${If} ${Errors}
    StrCpy ${VAR} "empty"
  ${EndIf}
!macroend
