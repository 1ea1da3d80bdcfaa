// A skinned control: wraps a control window of an installer page, which the dialog
// subclasses with its control procedure. The wrapper saves the window's previous procedure
// and gives it back when destroyed. Runs only on the thread that owns the page.
#pragma once

#include "Picture.h"

#include <windows.h>

namespace skin {

class BaseControl
{
public:
    BaseControl(HWND page, HWND control);
    virtual ~BaseControl();
    BaseControl(const BaseControl&) = delete;
    BaseControl& operator=(const BaseControl&) = delete;

    virtual LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    virtual HBRUSH onCtlColor(HDC dc, HWND window, UINT message);
    virtual void drawItem(const DRAWITEMSTRUCT& item);
    virtual bool onCommand(WPARAM wParam, LPARAM lParam);
    virtual void captureBackground();

    HWND window() const { return control_; }
    void setFont(HFONT font);
    // The control's window rectangle in page client coordinates, grown by margin, invalidated
    // on the page without erasing.
    void invalidateFrame(int margin);
    RECT rectOnPage() const;
    void moveTo(int x, int y);
    void resize(int width, int height);

protected:
    LRESULT callPrevious(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void trackMouseLeave();
    int readWindowText(wchar_t (&text)[256]) const;

    HWND page_;
    HWND control_;
    bool hover_ = false;
    WNDPROC previous_ = nullptr;
    Picture working_;
    Picture clean_;
};

} // namespace skin
