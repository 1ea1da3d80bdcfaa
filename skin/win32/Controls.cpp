/*
 * Gives edit boxes, labels, links, progress bars and combo boxes their skinned look. The simpler
 * controls mostly answer colour requests and leave the painting to the previous procedure, while
 * ProgressBar and ComboBox build their image in working_ and copy it to the window. For a combo
 * box, captureBackground draws the frame and saves it in clean_, compose adds the item pictures
 * and texts, and drawItem copies the part below the control into the open list. The list window
 * becomes known only through WM_CTLCOLORLISTBOX; until then list_ is null and the list steps are
 * skipped.
 */
#include "Controls.h"

#include "skin/ControlGeometry.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>

namespace skin {

namespace {

// Selects a font into a device context for a scope.
class SelectedFont
{
public:
    SelectedFont(HDC dc, HWND control)
        : dc_(dc)
        , previous_(SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0))))
    {
    }
    // The earlier font must go back before the context is released, so an object of this class has
    // to end before its context does.
    ~SelectedFont() { SelectObject(dc_, previous_); }
    SelectedFont(const SelectedFont&) = delete;
    SelectedFont& operator=(const SelectedFont&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

void drawPiece(HDC dc, const Picture& picture, const Piece& piece)
{
    picture.draw(dc, piece.destination.x, piece.destination.y, piece.destination.width, piece.destination.height,
                 piece.source.x, piece.source.y, piece.source.width, piece.source.height);
}

// The null brush fills nothing, so the text lies directly on whatever is behind the control. It is
// a stock object, so nobody has to delete it.
HBRUSH transparentText(HDC dc, COLORREF colour)
{
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colour);
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

} // namespace

// The text background is opaque and as white as the brush, so changed characters cover the old
// ones as the user types.
HBRUSH EditBox::onCtlColor(HDC dc, HWND, UINT)
{
    SetTextColor(dc, 0x808080);
    SetBkColor(dc, 0xFFFFFF);
    SetBkMode(dc, OPAQUE);
    return static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
}

void StaticControl::setTextColour(COLORREF colour)
{
    colour_ = colour;
    // The colour is only stored above; this repaint makes the control ask for it again through
    // onCtlColor.
    InvalidateRect(control_, nullptr, TRUE);
}

LRESULT StaticControl::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // With a picture set, the paint is handled here in full and the window's own text is not
    // drawn. BeginPaint also marks the area as painted; without it WM_PAINT would keep coming.
    if (message == WM_PAINT && picture_)
    {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(control_, &paint);
        RECT client;
        GetClientRect(control_, &client);
        picture_->draw(dc, client);
        EndPaint(control_, &paint);
        return 0;
    }
    return BaseControl::windowProc(window, message, wParam, lParam);
}

HBRUSH StaticControl::onCtlColor(HDC dc, HWND, UINT)
{
    return transparentText(dc, colour_);
}

LRESULT SysLink::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_ERASEBKGND)
        return 0;
    if (message == WM_NOTIFY)
    {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // A link sends WM_NOTIFY to its parent, so this branch runs only if the page passes the
        // message back to the link's own procedure. NM_RETURN is the keyboard's counterpart of a
        // click.
        if ((header->code == NM_CLICK || header->code == NM_RETURN) && header->hwndFrom == control_)
        {
            // NMLINK begins with the NMHDR, so the wider cast is valid once the code and sender
            // are known to be the link's. A link without a URL falls through to the previous
            // procedure.
            const auto* link = reinterpret_cast<const NMLINK*>(lParam);
            if (link->item.szUrl[0] != 0)
            {
                ShellExecuteW(nullptr, L"open", link->item.szUrl, nullptr, nullptr, SW_SHOW);
                return 1;
            }
        }
    }
    return BaseControl::windowProc(window, message, wParam, lParam);
}

HBRUSH SysLink::onCtlColor(HDC dc, HWND, UINT)
{
    return transparentText(dc, colour_);
}

// The left background picture is required: without it WM_PAINT draws nothing. The other three may
// be null, and their pieces are then skipped.
void ProgressBar::setCaps(Picture* backgroundLeft, Picture* backgroundRight, Picture* fillLeft, Picture* fillRight)
{
    backgroundLeft_ = backgroundLeft;
    backgroundRight_ = backgroundRight;
    fillLeft_ = fillLeft;
    fillRight_ = fillRight;
}

LRESULT ProgressBar::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_PAINT:
    {
        PAINTSTRUCT paintInfo;
        HDC dc = BeginPaint(control_, &paintInfo);
        // Tested after BeginPaint, because that call sends WM_ERASEBKGND when an erase is pending,
        // and the erase is what creates working_.
        if (backgroundLeft_ && working_.hasBitmap())
            paint(dc);
        EndPaint(control_, &paintInfo);
        return 0;
    }
    case WM_NCPAINT:
        return 0;
    case WM_ERASEBKGND:
        captureBackground();
        return 0;
    default:
        return BaseControl::windowProc(window, message, wParam, lParam);
    }
}

void ProgressBar::paint(HDC dc)
{
    // Starting from the clean background removes the previous fill and text, which would otherwise
    // remain when the position goes back or the text changes.
    working_.copyFrom(clean_);
    RECT r;
    GetClientRect(control_, &r);
    // PBM_GETRANGE returns the low limit for TRUE and the high limit for FALSE.
    const int low = static_cast<int>(SendMessageW(control_, PBM_GETRANGE, TRUE, 0));
    const int high = static_cast<int>(SendMessageW(control_, PBM_GETRANGE, FALSE, 0));
    const int position = static_cast<int>(SendMessageW(control_, PBM_GETPOS, 0, 0));
    const Size rightCap = backgroundRight_ ? Size{backgroundRight_->width(), backgroundRight_->height()} : Size{};
    const ProgressLayout layout =
        progressLayout({r.left, r.top, r.right - r.left, r.bottom - r.top},
                       {backgroundLeft_->width(), backgroundLeft_->height()}, rightCap, position, low, high);
    if (layout.drawn)
    {
        PictureContext target(working_, dc);
        // The left picture supplies both the left cap and the middle piece, so only the third
        // piece needs the right picture.
        drawPiece(target.dc(), *backgroundLeft_, layout.background[0]);
        drawPiece(target.dc(), *backgroundLeft_, layout.background[1]);
        if (backgroundRight_)
            drawPiece(target.dc(), *backgroundRight_, layout.background[2]);
        if (fillLeft_)
            for (const Piece& piece : layout.fillLeft)
                drawPiece(target.dc(), *fillLeft_, piece);
        if (fillRight_)
            for (const Piece& piece : layout.fillRight)
                drawPiece(target.dc(), *fillRight_, piece);

        // Read after the background and fill are drawn, so the text contrasts with what is now at
        // the middle of the bar. For a client area from 0 to 200 this is column 100 of the top
        // row.
        const COLORREF under = working_.pixel(r.left + (r.right - r.left) / 2, r.top);
        SetBkMode(target.dc(), TRANSPARENT);
        SetTextColor(target.dc(), contrastTextColor(under));
        // Declared after target, so it is destroyed first and restores the font while the
        // picture's context still exists.
        SelectedFont font(target.dc(), control_);
        RECT area = r;
        DrawTextW(target.dc(), reinterpret_cast<const wchar_t*>(layout.text.c_str()), -1, &area,
                  DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    // Runs also when the layout draws nothing; the window then shows the clean background alone.
    // The scope above has ended by now, so working_ is no longer held by target.
    working_.draw(dc, r);
}

ComboBox::~ComboBox()
{
    // The list window belongs to the combo box window, so it is forgotten here, not destroyed.
    list_ = nullptr;
}

bool ComboBox::listOpen() const
{
    return SendMessageW(control_, CB_GETDROPPEDSTATE, 0, 0) != 0;
}

int ComboBox::listHeight() const
{
    if (!list_)
        return 0;
    RECT rect;
    GetWindowRect(list_, &rect);
    return rect.bottom - rect.top;
}

LRESULT ComboBox::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_KILLFOCUS:
        InvalidateRect(control_, nullptr, FALSE);
        return 0;
    case WM_PAINT:
    {
        // Also redraws the empty frame into working_, so compose does not put new texts on top of
        // earlier ones.
        captureBackground();
        PAINTSTRUCT paintInfo;
        BeginPaint(control_, &paintInfo);
        compose();
        // The context from BeginPaint is clipped to the update region; this one covers the whole
        // client area, so the complete control is renewed. BeginPaint and EndPaint are still
        // needed to end the paint request.
        HDC dc = GetDC(control_);
        working_.draw(dc, 0, 0);
        ReleaseDC(control_, dc);
        EndPaint(control_, &paintInfo);
        // The list shows a copy of working_, so it has to be redrawn through drawItem after the
        // picture has changed.
        if (list_)
            InvalidateRect(list_, nullptr, FALSE);
        return 0;
    }
    case WM_ERASEBKGND:
        captureBackground();
        return 0;
    case WM_MEASUREITEM:
    {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        // A height of 15 becomes 18, while 16 stays 16.
        if (measure->itemHeight < 16)
            measure->itemHeight = 18;
        return 1;
    }
    case WM_CTLCOLORLISTBOX:
    {
        // The only place where the list's handle is learnt. The null brush returned below keeps
        // the list from filling its background over the copied picture.
        list_ = reinterpret_cast<HWND>(lParam);
        const LONG_PTR style = GetWindowLongPtrW(list_, GWL_STYLE);
        if (style & WS_BORDER)
            SetWindowLongPtrW(list_, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_BORDER));
        return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    }
    case WM_LBUTTONDOWN:
        // The press toggles the list and is not passed on, so the combo box's own handling of the
        // click does not act on it a second time.
        SendMessageW(control_, CB_SHOWDROPDOWN, listOpen() ? FALSE : TRUE, 0);
        InvalidateRect(control_, nullptr, FALSE);
        return 0;
    case WM_MOUSEMOVE:
        if (!hover_)
        {
            hover_ = true;
            trackMouseLeave();
            InvalidateRect(control_, nullptr, FALSE);
            invalidateFrame(2);
        }
        return callPrevious(window, message, wParam, lParam);
    case WM_MOUSELEAVE:
        hover_ = false;
        InvalidateRect(control_, nullptr, FALSE);
        invalidateFrame(2);
        return callPrevious(window, message, wParam, lParam);
    default:
        return callPrevious(window, message, wParam, lParam);
    }
}

void ComboBox::captureBackground()
{
    RECT dropped;
    SendMessageW(control_, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    MapWindowPoints(HWND_DESKTOP, control_, reinterpret_cast<POINT*>(&dropped), 2);
    RECT client;
    GetClientRect(control_, &client);
    // Wine's dropped rectangle is as tall as the list alone: the pictures must still reach the
    // list's bottom, or its last rows are copied from beyond them and show black.
    const int width = dropped.right - dropped.left;
    // With a client height of 24, a list 100 high and a dropped rectangle also 100 high, this
    // gives 124, enough for the control and the list below it.
    const int height = std::max<int>(dropped.bottom - dropped.top, client.bottom + listHeight());
    if (width <= 0 || height <= 0)
        return;
    if (!working_.hasBitmap() || working_.width() != width || working_.height() != height)
    {
        working_.create(width, height, 32);
        clean_.create(width, height, 32);
    }
    // The working picture must leave its device context before it is copied: a bitmap is
    // selected into one context at a time, and the copy would find it taken.
    {
        HDC windowDc = GetWindowDC(control_);
        PictureContext target(working_, windowDc);
        BitBlt(target.dc(), 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
        ReleaseDC(control_, windowDc);
        drawFrame(target.dc());
    }
    // clean_ now holds the background with the frame but without item texts, which is the state
    // drawItem returns to before composing again.
    clean_.copyFrom(working_);
}

void ComboBox::drawFrame(HDC dc)
{
    RECT r;
    GetClientRect(control_, &r);
    const int h = r.bottom - r.top;
    const bool open = listOpen();
    // The frame grows over the open list so that both look like one box: a control 24 high with a
    // list of 100 gets a frame 124 high.
    if (open && list_)
        r.bottom += listHeight();
    HPEN pen = CreatePen(PS_SOLID, 1, 0x808080);
    HGDIOBJ previousPen = SelectObject(dc, pen);
    HGDIOBJ previousBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
    RoundRect(dc, r.left, r.top, r.right, r.bottom, 10, 10);
    // The pen must be out of the context before it is deleted. The white brush is a stock object
    // and is left alone.
    SelectObject(dc, previousBrush);
    SelectObject(dc, previousPen);
    DeleteObject(pen);

    if (!open && !hover_ && closedPicture_)
    {
        RECT inner = r;
        InflateRect(&inner, -1, -1);
        closedPicture_->draw(dc, inner);
    }
    if (arrowPicture_)
        arrowPicture_->draw(dc, r.right - h / 2 - arrowPicture_->width() / 2,
                            r.top + h / 2 - arrowPicture_->height() / 2);
}

void ComboBox::drawItemText(HDC dc, int index, RECT area, bool asListItem)
{
    wchar_t text[256] = {};
    LRESULT length =
        list_ ? SendMessageW(list_, LB_GETTEXTLEN, index, 0) : SendMessageW(control_, CB_GETLBTEXTLEN, index, 0);
    // LB_ERR and CB_ERR are -1, so an invalid index ends here too. A text of 255 characters just
    // fits together with its terminating zero.
    if (length < 0 || length >= 256)
        return; // a text that fills the buffer is not drawn
    SendMessageW(list_ ? list_ : control_, list_ ? LB_GETTEXT : CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, asListItem && index == hotItem_ ? 0x808080 : 0x000000);
    SelectedFont font(dc, control_);
    DrawTextW(dc, text, -1, &area, DT_SINGLELINE);
}

void ComboBox::compose()
{
    if (!working_.hasBitmap())
        return;
    RECT client;
    GetClientRect(control_, &client);
    const int h = client.bottom - client.top;
    // With a base unit width of 8 this is 8 / 4 + 3 = 5: pictures start at x 5 and texts at 2 * 5
    // + 16 = 26.
    const int a = LOWORD(GetDialogBaseUnits()) / 4 + 3;
    // Draws on top of what working_ holds, so callers must first bring it back to the empty frame,
    // through captureBackground or a copy of clean_.
    PictureContext target(working_);
    if (listOpen() && list_)
    {
        const int count = static_cast<int>(SendMessageW(list_, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i)
        {
            RECT item;
            SendMessageW(list_, LB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&item));
            // Item data must be null or point to a Picture that lives as long as the item. LB_ERR,
            // returned on failure, is not null and has to be ruled out separately.
            const auto* picture = reinterpret_cast<const Picture*>(SendMessageW(list_, LB_GETITEMDATA, i, 0));
            if (picture && picture != reinterpret_cast<const Picture*>(LB_ERR))
                picture->draw(target.dc(), a, h - 1 + item.top);
            // Item rectangles are relative to the list, while working_ has the list below the
            // control. With h at 24, an item whose top is 18 gets its text at 42.
            OffsetRect(&item, 2 * a + 16, h);
            drawItemText(target.dc(), i, item, true);
        }
    }
    const int selected = static_cast<int>(SendMessageW(control_, CB_GETCURSEL, 0, 0));
    // CB_GETCURSEL gives CB_ERR, which is -1, when nothing is selected; the field then stays
    // empty.
    if (selected >= 0)
    {
        const auto* picture = reinterpret_cast<const Picture*>(SendMessageW(control_, CB_GETITEMDATA, selected, 0));
        if (picture && picture != reinterpret_cast<const Picture*>(CB_ERR))
            picture->draw(target.dc(), a, (h - picture->height()) / 2);
        RECT field = {0, 0, client.right - client.left - 20, 18};
        OffsetRect(&field, 2 * a + 16, 4);
        drawItemText(target.dc(), selected, field, false);
    }
}

void ComboBox::drawItem(const DRAWITEMSTRUCT& item)
{
    // An itemID of -1 means there is no item to draw, and before the first captureBackground there
    // is no clean picture to start from.
    if (static_cast<int>(item.itemID) == -1 || !clean_.hasBitmap())
        return;
    working_.copyFrom(clean_);
    // Remembered before the list check, so compose shows the last focused item in grey as soon as
    // the list is known.
    if (item.itemState & ODS_FOCUS)
        hotItem_ = static_cast<int>(item.itemID);
    if (!list_)
        return;
    // Composes the control and all list items on every call, not just the item named in the
    // request.
    compose();
    RECT client, listRect;
    GetClientRect(control_, &client);
    GetClientRect(list_, &listRect);
    HDC listDc = GetDC(list_);
    // Comes after compose has returned, because compose holds working_ in a context of its own
    // until then.
    PictureContext source(working_, listDc);
    // The source starts at client.bottom, the row where compose placed the top of the list, so it
    // lands at the list's own origin.
    BitBlt(listDc, 0, 0, listRect.right, listRect.bottom, source.dc(), 0, client.bottom, SRCCOPY);
    ReleaseDC(list_, listDc);
}

bool ComboBox::onCommand(WPARAM wParam, LPARAM lParam)
{
    if (reinterpret_cast<HWND>(lParam) != control_ || HIWORD(wParam) != CBN_CLOSEUP)
        return false;
    // When the list closes, the page repaints the control's rectangle extended down by the list's
    // height, plus one pixel on each side, so nothing of the list remains there.
    RECT rect = rectOnPage();
    rect.bottom += listHeight();
    InflateRect(&rect, 1, 1);
    InvalidateRect(page_, &rect, FALSE);
    return false;
}

} // namespace skin
