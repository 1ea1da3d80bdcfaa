// The other skinned controls: an edit box on white, a label or picture, a link, a progress
// bar drawn from cap pictures, and an owner-drawn combo box.
#pragma once

#include "BaseControl.h"

namespace skin {

constexpr COLORREF defaultTextColour = 0x362B2E;

class EditBox : public BaseControl
{
public:
    using BaseControl::BaseControl;
    HBRUSH onCtlColor(HDC dc, HWND window, UINT message) override;
};

class StaticControl : public BaseControl
{
public:
    using BaseControl::BaseControl;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    HBRUSH onCtlColor(HDC dc, HWND window, UINT message) override;

    void setPicture(Picture* picture) { picture_ = picture; }
    void setTextColour(COLORREF colour);

private:
    Picture* picture_ = nullptr;
    COLORREF colour_ = defaultTextColour;
};

class SysLink : public BaseControl
{
public:
    using BaseControl::BaseControl;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    HBRUSH onCtlColor(HDC dc, HWND window, UINT message) override;

private:
    COLORREF colour_ = defaultTextColour;
};

class ProgressBar : public BaseControl
{
public:
    using BaseControl::BaseControl;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

    void setCaps(Picture* backgroundLeft, Picture* backgroundRight, Picture* fillLeft, Picture* fillRight);

private:
    void paint(HDC dc);

    Picture* backgroundRight_ = nullptr;
    Picture* backgroundLeft_ = nullptr;
    Picture* fillRight_ = nullptr;
    Picture* fillLeft_ = nullptr;
};

class ComboBox : public BaseControl
{
public:
    using BaseControl::BaseControl;
    ~ComboBox() override;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void drawItem(const DRAWITEMSTRUCT& item) override;
    bool onCommand(WPARAM wParam, LPARAM lParam) override;
    void captureBackground() override;

private:
    // The rounded white frame over the control (and its open list) with its pictures.
    void drawFrame(HDC dc);
    void compose();
    void drawItemText(HDC dc, int index, RECT area, bool asListItem);
    bool listOpen() const;
    int listHeight() const;

    HWND list_ = nullptr;
    int hotItem_ = -1;
    Picture* closedPicture_ = nullptr;
    Picture* arrowPicture_ = nullptr;
};

} // namespace skin
