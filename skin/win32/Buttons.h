// Owner-drawn buttons: a picture button with hover, pressed and disabled looks (also used
// for links), and a check box that keeps its own check mark.
#pragma once

#include "BaseControl.h"

#include <array>

namespace skin {

class CommonButton : public BaseControl
{
public:
    using BaseControl::BaseControl;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    // Slots: 0 normal, 1 hover, 2 pressed, 3 to 5 the same with the disabled look.
    std::array<Picture*, 6> pictures_ = {};
};

class BitmapButton : public CommonButton
{
public:
    using CommonButton::CommonButton;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void drawItem(const DRAWITEMSTRUCT& item) override;

    void setPictures(const std::array<Picture*, 6>& pictures) { pictures_ = pictures; }
    void setDisabledLook(bool on) { disabledLook_ = on; }
    bool disabledLook() const { return disabledLook_; }
    void setLinkColouring(bool on, COLORREF hoverColour);

private:
    bool disabledLook_ = false;
    bool linkColouring_ = false;
    COLORREF hoverTextColour_ = 0;
};

class CheckBox : public CommonButton
{
public:
    CheckBox(HWND page, HWND control);
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void drawItem(const DRAWITEMSTRUCT& item) override;
    bool onCommand(WPARAM wParam, LPARAM lParam) override;

    void setPictures(Picture* box, Picture* mark);
    bool checked() const { return checked_; }

private:
    bool checked_ = false;
    std::array<Picture*, 4> boxes_ = {};
    Picture* mark_ = nullptr;
};

} // namespace skin
