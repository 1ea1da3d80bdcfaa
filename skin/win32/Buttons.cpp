/*
 * Draws picture buttons and check boxes and keeps the hover state that the buttons are drawn from.
 * CommonButton turns mouse, focus and enable messages into page invalidations before passing them
 * to the previous procedure, and drawItem later chooses its pictures from the stored state.
 * CheckBox reads the window's check state once, at construction, and from then on flips its own
 * flag on click notifications. Pictures are held by pointer and not deleted here, so they must
 * outlive their use by the controls.
 */
#include "Buttons.h"

#include "skin/ControlGeometry.h"

namespace skin {

namespace {

constexpr COLORREF buttonTextColour = 0x263C30;

void drawPiece(HDC dc, const Picture& picture, const Piece& piece)
{
    picture.draw(dc, piece.destination.x, piece.destination.y, piece.destination.width, piece.destination.height,
                 piece.source.x, piece.source.y, piece.source.width, piece.source.height);
}

} // namespace

LRESULT CommonButton::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_ERASEBKGND:
        // Not passed on, so the window's own erase does not paint over the background before the
        // item is drawn.
        return 0;
    case WM_MOUSEMOVE:
        // Only the first move after entering acts. A leave request is used up when WM_MOUSELEAVE
        // arrives, so tracking has to be asked for again on the next entry.
        if (!hover_)
        {
            hover_ = true;
            trackMouseLeave();
            InvalidateRect(control_, nullptr, FALSE);
            invalidateFrame(2);
        }
        break;
    case WM_MOUSELEAVE:
        hover_ = false;
        InvalidateRect(control_, nullptr, FALSE);
        invalidateFrame(2);
        break;
    case WM_ENABLE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        invalidateFrame(2);
        break;
    default:
        break;
    }
    return callPrevious(window, message, wParam, lParam);
}

void BitmapButton::setLinkColouring(bool on, COLORREF hoverColour)
{
    linkColouring_ = on;
    hoverTextColour_ = hoverColour;
}

LRESULT BitmapButton::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The same pointer in slots 0 and 1, both null included, means that hovering changes no
    // picture; the cursor shows it instead. Returning 1 keeps the default handling from setting
    // another cursor.
    if (message == WM_SETCURSOR && pictures_[0] == pictures_[1])
    {
        SetCursor(LoadCursorW(nullptr, hover_ ? IDC_HAND : IDC_ARROW));
        return 1;
    }
    return CommonButton::windowProc(window, message, wParam, lParam);
}

void BitmapButton::drawItem(const DRAWITEMSTRUCT& item)
{
    const RECT& r = item.rcItem;
    // The disabled look comes from setDisabledLook, not from ODS_DISABLED in the item state, so a
    // window that is still enabled can look disabled.
    const int slot = buttonPictureSlot((item.itemState & ODS_SELECTED) != 0, disabledLook_, hover_);
    if (const Picture* picture = pictures_[static_cast<std::size_t>(slot)])
    {
        const Rect area{r.left, r.top, r.right - r.left, r.bottom - r.top};
        for (const Piece& piece : buttonPieces(area, picture->width(), picture->height()))
            drawPiece(item.hDC, *picture, piece);
    }
    wchar_t text[256];
    readWindowText(text);
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, linkColouring_ && hover_ ? hoverTextColour_ : buttonTextColour);
    HGDIOBJ previousFont = SelectObject(item.hDC, reinterpret_cast<HFONT>(SendMessageW(control_, WM_GETFONT, 0, 0)));
    RECT area = r;
    DrawTextW(item.hDC, text, -1, &area, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    SelectObject(item.hDC, previousFont);
}

// Only a real check shows the mark at first: focus or hot state alone is not a choice.
CheckBox::CheckBox(HWND page, HWND control)
    : CommonButton(page, control)
    , checked_((SendMessageW(control, BM_GETSTATE, 0, 0) & BST_CHECKED) != 0)
{
}

void CheckBox::setPictures(Picture* box, Picture* mark)
{
    boxes_.fill(box);
    mark_ = mark;
}

LRESULT CheckBox::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_ERASEBKGND)
    {
        captureBackground();
        return 0;
    }
    return CommonButton::windowProc(window, message, wParam, lParam);
}

void CheckBox::drawItem(const DRAWITEMSTRUCT& item)
{
    const Picture* box = boxes_[(item.itemState & ODS_SELECTED) ? 2 : 0];
    int boxWidth = 0;
    if (box)
    {
        box->draw(item.hDC, 0, 0);
        // Without a box picture the width stays 0 and the text starts at the item's left edge;
        // with a box 16 wide it starts 16 further right.
        boxWidth = box->width();
        if (checked_ && mark_)
            mark_->draw(item.hDC, 0, 0, box->width(), box->height(), 0, 0, mark_->width(), mark_->height());
    }
    wchar_t text[256];
    readWindowText(text);
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, buttonTextColour);
    HGDIOBJ previousFont = SelectObject(item.hDC, reinterpret_cast<HFONT>(SendMessageW(control_, WM_GETFONT, 0, 0)));
    RECT area = item.rcItem;
    area.left += boxWidth;
    DrawTextW(item.hDC, text, -1, &area, DT_SINGLELINE | DT_VCENTER);
    SelectObject(item.hDC, previousFont);
}

bool CheckBox::onCommand(WPARAM wParam, LPARAM lParam)
{
    // The high word of wParam is the notification code, and lParam is the sending window. Nothing
    // else changes checked_ after construction, so a check state set on the window itself does not
    // reach it.
    if (HIWORD(wParam) == BN_CLICKED && reinterpret_cast<HWND>(lParam) == control_)
        checked_ = !checked_;
    return false;
}

} // namespace skin
