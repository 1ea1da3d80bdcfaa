/*
 * Wraps one control window of a page and supplies the behaviour that derived controls override or
 * fall back on. Messages enter windowProc and end in callPrevious, which hands them to the
 * procedure the window had at construction. captureBackground fills two pictures of the control's
 * size: working_ to draw on, and clean_ to restore it from. Repaints of the control's surroundings
 * go through the page, by way of rectOnPage and invalidateFrame.
 */
#include "BaseControl.h"

namespace skin {

// Must run before the window's procedure is replaced: the procedure read here is the one messages
// are later passed to.
BaseControl::BaseControl(HWND page, HWND control)
    : page_(page)
    , control_(control)
    , previous_(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(control, GWLP_WNDPROC)))
{
    // The class style is shared by the process's windows of this class, not set for this one
    // alone. Without CS_DBLCLKS a quick second click arrives as another WM_LBUTTONDOWN instead of
    // WM_LBUTTONDBLCLK.
    const ULONG_PTR classStyle = GetClassLongPtrW(control, GCL_STYLE);
    SetClassLongPtrW(control, GCL_STYLE, static_cast<LONG_PTR>(classStyle & ~static_cast<ULONG_PTR>(CS_DBLCLKS)));
}

BaseControl::~BaseControl()
{
    working_.destroy();
    clean_.destroy();
    if (previous_)
        SetWindowLongPtrW(control_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
}

LRESULT BaseControl::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS)
        invalidateFrame(2);
    return callPrevious(window, message, wParam, lParam);
}

HBRUSH BaseControl::onCtlColor(HDC, HWND, UINT)
{
    return nullptr;
}

void BaseControl::drawItem(const DRAWITEMSTRUCT&)
{
}

bool BaseControl::onCommand(WPARAM, LPARAM)
{
    return false;
}

void BaseControl::captureBackground()
{
    RECT client;
    GetClientRect(control_, &client);
    const int width = client.right - client.left, height = client.bottom - client.top;
    if (width <= 0 || height <= 0)
        return;
    if (!working_.hasBitmap() || working_.width() != width || working_.height() != height)
    {
        working_.create(width, height, 32);
        clean_.create(width, height, 32);
    }
    HDC windowDc = GetWindowDC(control_);
    {
        PictureContext target(working_, windowDc);
        BitBlt(target.dc(), 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
    }
    ReleaseDC(control_, windowDc);
    clean_.copyFrom(working_);
}

void BaseControl::setFont(HFONT font)
{
    SendMessageW(control_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    invalidateFrame(1);
}

RECT BaseControl::rectOnPage() const
{
    RECT rect;
    GetWindowRect(control_, &rect);
    // A RECT is laid out as two POINTs, so a count of 2 converts both corners from screen to page
    // coordinates.
    MapWindowPoints(HWND_DESKTOP, page_, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

void BaseControl::invalidateFrame(int margin)
{
    RECT rect = rectOnPage();
    InflateRect(&rect, margin, margin);
    InvalidateRect(page_, &rect, FALSE);
}

void BaseControl::moveTo(int x, int y)
{
    SetWindowPos(control_, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
}

void BaseControl::resize(int width, int height)
{
    SetWindowPos(control_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOMOVE);
}

LRESULT BaseControl::callPrevious(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return previous_ ? CallWindowProcW(previous_, window, message, wParam, lParam)
                     : DefWindowProcW(window, message, wParam, lParam);
}

void BaseControl::trackMouseLeave()
{
    TRACKMOUSEEVENT track = {sizeof(TRACKMOUSEEVENT), TME_LEAVE, control_, 0};
    TrackMouseEvent(&track);
}

int BaseControl::readWindowText(wchar_t (&text)[256]) const
{
    text[0] = 0;
    return GetWindowTextW(control_, text, 256);
}

} // namespace skin
