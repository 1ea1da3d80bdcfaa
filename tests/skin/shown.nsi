; A shown installer whose first page is skinned; the test drives it with the mouse and the
; page's "Step" button, and samples the screen. Control positions are pixels on the page.
!include "common.nsh"
!include nsDialogs.nsh
!include WinMessages.nsh
Name "skin-shown"
Caption "skin-shown"
XPStyle on
Page custom skinPage
Page custom fullPage
Page custom plainPage

Var page
Var edit
Var green
Var narrow
Var link
Var check
Var bar
Var step
Var pic
Var missing
Var phrase
Var word
Var comma
Var ptSans
Var arial
Var steps
Var clicks
Var gray
Var none
Var combo
Var spare

; Writes a control's rectangle on the page as "left,top,right,bottom".
!macro WriteRect KEY HWND
  System::Call "*(i,i,i,i) p .r8"
  System::Call "user32::GetWindowRect(p ${HWND}, p r8)"
  System::Call "user32::MapWindowPoints(p 0, p $page, p r8, i 2)"
  System::Call "*$8(i .r4, i .r5, i .r6, i .r7)"
  System::Free $8
  !insertmacro Result "${KEY}" "$4,$5,$6,$7"
!macroend

!macro Skin KEY HWND ARGS
  zelvoSkin::SkinControl ${HWND} ${ARGS}
  Pop $0
  !insertmacro Result "skin_${KEY}" "$0"
!macroend

!macro Label VAR X Y W H TEXT
  ${NSD_CreateLabel} ${X}px ${Y}px ${W}px ${H}px "${TEXT}"
  Pop ${VAR}
!macroend

Function .onInit
  !insertmacro OpenResults
  StrCpy $steps 0
  StrCpy $clicks 0
FunctionEnd

Function .onGUIEnd
  zelvoSkin::Unload
  !insertmacro StackRest $0
  !insertmacro Result "unloaded" "$0"
  FileClose $results
FunctionEnd

Function skinPage
  nsDialogs::Create 1018
  Pop $page
  ; Room for the bar, which the plug-in puts at 41,166 with 420 x 30 pixels.
  System::Call "user32::SetWindowPos(p $HWNDPARENT, p 0, i 0, i 0, i 640, i 480, i 0x16)"
  System::Call "user32::SetWindowPos(p $page, p 0, i 0, i 0, i 520, i 300, i 0x16)"
  zelvoSkin::SetupMediaPath "$EXEDIR\media\"
  zelvoSkin::NewDialog $page 2
  Pop $0
  !insertmacro Result "newdialog" "$0"

  ${NSD_CreateText} 20px 10px 150px 20px "edit"
  Pop $edit
  !insertmacro Skin edit $edit EDIT

  ${NSD_CreateButton} 280px 10px 100px 30px "Go"
  Pop $green
  !insertmacro Skin green $green "BUTTON GREEN"
  ${NSD_CreateButton} 400px 10px 40px 30px ""
  Pop $narrow
  !insertmacro Skin narrow $narrow "BUTTON GREEN"
  ${NSD_CreateButton} 280px 50px 110px 24px "Link text"
  Pop $link
  !insertmacro Skin link $link "BUTTON LINK"

  ; A three-state box: owner-draw must replace its type, not be or-ed into it.
  nsDialogs::CreateControl BUTTON ${DEFAULT_STYLES}|${WS_TABSTOP}|${BS_AUTO3STATE} 0 20px 50px 150px 20px "Agree"
  Pop $check
  ${NSD_SetFocus} $check
  SendMessage $check ${BM_GETSTATE} 0 0 $0
  !insertmacro Result "checkstate_before" "$0"
  !insertmacro Skin check $check CHECKBOX
  zelvoSkin::GetCheckboxState $check
  Pop $0
  !insertmacro Result "checkbox0" "$0"
  ${NSD_OnClick} $check onCheck

  ; The same red written three ways.
  !insertmacro Label $1 20 80 60 20 "MMMM"
  !insertmacro Skin red1 $1 "STATIC Arial 18 x 0"
  zelvoSkin::ChangeTextColor $1 0x0000FF
  !insertmacro Label $2 90 80 60 20 "MMMM"
  !insertmacro Skin red2 $2 "STATIC Arial 18 x 0"
  zelvoSkin::ChangeTextColor $2 255
  !insertmacro Label $3 160 80 60 20 "MMMM"
  !insertmacro Skin red3 $3 "STATIC Arial 18 x 0"
  zelvoSkin::ChangeTextColor $3 0377

  !insertmacro Label $1 20 105 90 20 "Wide text"
  !insertmacro Skin bold $1 "STATIC Arial 18 IB 0"
  !insertmacro Label $2 120 105 90 20 "Wide text"
  !insertmacro Skin notbold $2 "STATIC Arial 18 b 0"

  !insertmacro Label $pic 230 100 10 10 ""
  !insertmacro Skin pic $pic "PICTURE $EXEDIR\media\pic.png"
  !insertmacro Label $missing 230 130 10 10 ""
  !insertmacro Skin missing $missing "PICTURE $EXEDIR\media\missing.png"

  ; A row: phrase, word, comma. A call short of its x lays out nothing.
  !insertmacro Label $phrase 300 100 120 16 "I agree to"
  !insertmacro Skin phrase $phrase "STATIC Arial 15 x 0"
  !insertmacro Label $word 300 120 120 16 "terms"
  !insertmacro Skin word $word "STATIC Arial 15 x 0"
  !insertmacro Label $comma 300 140 120 16 ","
  !insertmacro Skin comma $comma "STATIC Arial 15 x 0"
  zelvoSkin::LeftAlignControls 2 $phrase
  !insertmacro StackRest $0
  !insertmacro Result "short_layout" "$0"
  !insertmacro WriteRect "rect_short" $phrase
  zelvoSkin::LeftAlignControls 3 $phrase $word $comma 300
  !insertmacro WriteRect "rect_phrase" $phrase
  !insertmacro WriteRect "rect_word" $word
  !insertmacro WriteRect "rect_comma" $comma

  ; The embedded face measures differently from the substitute of "Arial".
  !insertmacro Label $ptSans 20 130 200 20 "Measure this text"
  !insertmacro Skin ptsans $ptSans "STATIC `PT Sans` 20 x 0"
  !insertmacro Label $arial 20 130 200 20 "Measure this text"
  !insertmacro Skin arial $arial "STATIC Arial 20 x 0"
  zelvoSkin::LeftAlignControls 1 $ptSans 20
  zelvoSkin::LeftAlignControls 1 $arial 20
  !insertmacro WriteRect "rect_ptsans" $ptSans
  !insertmacro WriteRect "rect_arial" $arial
  ShowWindow $ptSans ${SW_HIDE}
  ShowWindow $arial ${SW_HIDE}

  ${NSD_CreateProgressBar} 0px 0px 10px 10px ""
  Pop $bar
  !insertmacro Skin bar $bar PROGRESS
  !insertmacro Skin bar_again $bar PROGRESS
  !insertmacro WriteRect "rect_bar" $bar

  ${NSD_CreateButton} 100px 200px 90px 30px "Gray"
  Pop $gray
  !insertmacro Skin gray $gray "BUTTON GRAY"
  ${NSD_CreateButton} 200px 200px 90px 30px "None"
  Pop $none
  !insertmacro Skin none $none "BUTTON NONE"

  ; An owner-drawn list from the start: the list box takes its style when it is made. No type
  ; skins a combo box: any type wraps it, and this one changes nothing else.
  nsDialogs::CreateControl COMBOBOX \
    ${DEFAULT_STYLES}|${WS_TABSTOP}|${WS_VSCROLL}|${CBS_DROPDOWNLIST}|${CBS_OWNERDRAWFIXED}|${CBS_HASSTRINGS} \
    0 20px 135px 150px 100px ""
  Pop $combo
  !insertmacro Skin combo $combo EDIT
  ${NSD_CB_AddString} $combo "Alpha"
  ${NSD_CB_AddString} $combo "Beta"
  ${NSD_CB_AddString} $combo "Gamma"
  !insertmacro WriteRect "rect_combo" $combo

  zelvoSkin::AddSysLink 130 240 100 18 `<a href="https://example.test/skin?x=1">Site</a>`
  zelvoSkin::AddSysLink 130 265 100 18 `<a>Nowhere</a>`

  ${NSD_CreateButton} 400px 50px 40px 24px "Step"
  Pop $step
  ${NSD_OnClick} $step onStep

  System::Call "*(i 0, i 0) p .r8"
  System::Call "user32::ClientToScreen(p $page, p r8)"
  System::Call "*$8(i .r4, i .r5)"
  System::Free $8
  !insertmacro Result "origin" "$4,$5"
  System::Call "*(i,i,i,i) p .r8"
  System::Call "user32::GetClientRect(p $page, p r8)"
  System::Call "*$8(i, i, i .r6, i .r7)"
  System::Free $8
  !insertmacro Result "size" "$6,$7"
  !insertmacro StackRest $0
  !insertmacro Result "exedir" "$EXEDIR"
  !insertmacro Result "ready" "$0"
  nsDialogs::Show
FunctionEnd

Function onCheck
  Pop $0
  IntOp $clicks $clicks + 1
  zelvoSkin::GetCheckboxState $check
  Pop $0
  !insertmacro Result "click$clicks" "$0"
FunctionEnd

Function onStep
  Pop $0
  IntOp $steps $steps + 1
  ${If} $steps == 1
    zelvoSkin::SimulateDisabledButton $green 0
    zelvoSkin::GetButtonSpecialState $green
    Pop $0
    !insertmacro Result "special" "$0"
    zelvoSkin::GetButtonSpecialState $narrow
    Pop $0
    !insertmacro Result "special_other" "$0"
  ${ElseIf} $steps == 2
    SendMessage $bar ${PBM_SETPOS} 42 0
  ${ElseIf} $steps == 3
    SendMessage $bar ${PBM_SETPOS} 100 0
  ${Else}
    SendMessage $HWNDPARENT ${WM_COMMAND} 1 0
  ${EndIf}
  !insertmacro Result "step$steps" "done"
FunctionEnd

; A page that asks for more wrappers than the table holds: the one too many is refused and
; keeps its own look. The next page is reached with the button where "Step" was.
Function fullPage
  nsDialogs::Create 1018
  Pop $page
  System::Call "user32::SetWindowPos(p $page, p 0, i 0, i 0, i 520, i 300, i 0x16)"
  zelvoSkin::NewDialog $page 2
  Pop $0
  !insertmacro Result "newdialog_full" "$0"
  ${For} $R0 1 64
    ${NSD_CreateLabel} 0px 0px 1px 1px ""
    Pop $1
    zelvoSkin::SkinControl $1 EDIT
    Pop $0
  ${Next}
  ${NSD_CreateButton} 20px 20px 100px 30px "Spare"
  Pop $spare
  !insertmacro Skin spare $spare "BUTTON GREEN"
  System::Call "user32::GetWindowLongW(p $spare, i -16) i .r0"
  IntOp $0 $0 & 0xF
  !insertmacro Result "spare_type" "$0"
  zelvoSkin::SimulateDisabledButton $spare 0
  zelvoSkin::GetButtonSpecialState $spare
  Pop $0
  !insertmacro Result "spare_special" "$0"
  !insertmacro WriteRect "rect_spare" $spare
  ${NSD_CreateButton} 400px 50px 40px 24px "Next"
  Pop $step
  ${NSD_OnClick} $step onDone
  !insertmacro Result "page3" "ready"
  nsDialogs::Show
FunctionEnd

Function plainPage
  nsDialogs::Create 1018
  Pop $page
  ${NSD_CreateLabel} 20px 20px 200px 20px "Plain page"
  Pop $0
  ${NSD_CreateButton} 300px 50px 40px 24px "Done"
  Pop $step
  ${NSD_OnClick} $step onDone
  zelvoSkin::GetCheckboxState $check
  Pop $0
  !insertmacro Result "old_checkbox" "$0"
  !insertmacro Result "page2" "ready"
  nsDialogs::Show
FunctionEnd

Function onDone
  Pop $0
  SendMessage $HWNDPARENT ${WM_COMMAND} 1 0
FunctionEnd

Section
SectionEnd
