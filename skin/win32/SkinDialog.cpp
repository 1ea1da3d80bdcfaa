/*
 * Draws a skinned page and forwards window messages to wrapper objects held in a fixed table.
 * makeCurrentDialog sets the one shared dialog and subclassPage then points the page at
 * dialogProc, while wrapControl points a child window at controlProc. Both static procedures reach
 * the dialog through the file-level pointer, so it has to be set for messages to find their
 * wrapper. What the dialog leaves unhandled goes to the page's saved procedure. freeCurrentDialog
 * undoes the page's subclassing before it destroys the dialog.
 */
#include "SkinDialog.h"

#include <cwctype>
#include <string>

namespace skin {

namespace {

std::unique_ptr<SkinDialog> current;
WNDPROC pagePrevious = nullptr;

// Class names compare without regard to case, so "Button" has to match "button". The buffer starts
// zeroed, so a failed call gives an empty name, which matches no wrapper.
std::wstring lowerClassName(HWND window)
{
    wchar_t name[63] = {};
    GetClassNameW(window, name, 63);
    std::wstring lower(name);
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    return lower;
}

void changeStyle(HWND window, LONG_PTR add, LONG_PTR remove)
{
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    // Bits are cleared before the new ones are set: an auto check box has type 0x3, which becomes
    // 0 under BS_TYPEMASK and then 0xB, BS_OWNERDRAW.
    SetWindowLongPtrW(window, GWL_STYLE, (style & ~remove) | add);
}

// A wrapper for a control window by its class, and the style change it needs.
struct Wrapping
{
    // Null for a class without a wrapper; wrapControl then leaves the window untouched.
    std::unique_ptr<BaseControl> control;
    LONG_PTR add = 0;
    LONG_PTR remove = 0;
};

Wrapping wrapperFor(HWND page, HWND window)
{
    const std::wstring name = lowerClassName(window);
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    // The button type is a 4-bit field: owner-draw replaces it, or-ing would make an
    // undefined type out of 3-state, radio and group-box styles.
    if (name == L"button" && (style & 0x2))
        return {std::make_unique<CheckBox>(page, window), BS_OWNERDRAW, BS_TYPEMASK};
    // Reached only with bit 0x2 clear, as in BS_PUSHBUTTON (0) and BS_DEFPUSHBUTTON (1);
    // BS_CHECKBOX (2) and BS_AUTOCHECKBOX (3) were taken above.
    if (name == L"button")
        return {std::make_unique<BitmapButton>(page, window), BS_OWNERDRAW, BS_TYPEMASK};
    if (name == L"edit")
        return {std::make_unique<EditBox>(page, window)};
    if (name == L"combobox")
        return {std::make_unique<ComboBox>(page, window), CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 0};
    if (name == L"static")
        return {std::make_unique<StaticControl>(page, window), 0, SS_NOTIFY};
    if (name == L"msctls_progress32")
        return {std::make_unique<ProgressBar>(page, window)};
    if (name == L"syslink")
        return {std::make_unique<SysLink>(page, window)};
    return {};
}

} // namespace

SkinDialog::SkinDialog(HWND page, std::int32_t mode) : page_(page), mode_(mode)
{
    filler_.create(1, 1, 32);
}

SkinDialog::~SkinDialog()
{
    release();
}

void SkinDialog::setBackground(Picture* background)
{
    background_ = background;
    // The pixel in column 0 of the last row becomes the filler colour that paint puts under the
    // picture. The picture must not be null, and since only its pointer is kept, it has to outlive
    // its use in paint.
    filler_.setPixel(0, 0, background->pixel(0, background->height() - 1));
}

BaseControl* SkinDialog::wrapControl(HWND window)
{
    Wrapping wrapping = wrapperFor(page_, window);
    if (!wrapping.control)
        return nullptr;
    BaseControl* kept = addControl(std::move(wrapping.control));
    // Owner-draw styles only for a control that has a wrapper to draw it: a refused one keeps
    // its own look instead of showing as a blank box.
    if (!kept)
        return nullptr;
    changeStyle(window, wrapping.add, wrapping.remove);
    // Comes after the wrapper has its slot, because controlProc looks it up there and answers 0
    // for a window it cannot find.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SkinDialog::controlProc));
    return kept;
}

// Takes ownership even when it refuses: a duplicate window or a full table destroys the wrapper on
// return. Slots are emptied only by release, so the table fills from the front.
BaseControl* SkinDialog::addControl(std::unique_ptr<BaseControl> control)
{
    if (findControl(control->window()))
        return nullptr;
    for (auto& slot : slots_)
    {
        if (!slot)
        {
            slot = std::move(control);
            ++count_;
            return slot.get();
        }
    }
    return nullptr; // a full table: the wrapper gives the window back at once
}

BaseControl* SkinDialog::findControl(HWND window) const
{
    for (const auto& slot : slots_)
        if (slot && slot->window() == window)
            return slot.get();
    return nullptr;
}

void SkinDialog::release()
{
    filler_.destroy();
    for (auto& slot : slots_)
        slot.reset();
    count_ = 0;
    background_ = nullptr;
}

LRESULT CALLBACK SkinDialog::controlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!current)
        return 0;
    BaseControl* control = current->findControl(window);
    return control ? control->windowProc(window, message, wParam, lParam) : 0;
}

LRESULT CALLBACK SkinDialog::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Copied first because freeCurrentDialog clears pagePrevious, and WM_DESTROY must still reach
    // the page's own procedure afterwards.
    WNDPROC previous = pagePrevious;
    if (message == WM_DESTROY)
    {
        freeCurrentDialog();
        return CallWindowProcW(previous, window, message, wParam, lParam);
    }
    if (current)
    {
        bool handled = false;
        const LRESULT result = current->handleMessage(message, wParam, lParam, handled);
        if (handled)
            return result;
    }
    return CallWindowProcW(previous, window, message, wParam, lParam);
}

LRESULT SkinDialog::handleMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled)
{
    switch (message)
    {
    case WM_PAINT:
    {
        PAINTSTRUCT paintInfo;
        HDC dc = BeginPaint(page_, &paintInfo);
        paint(dc);
        EndPaint(page_, &paintInfo);
        handled = true;
        return 0;
    }
    // Claimed so that the page's own procedure does not erase with its brush before paint draws.
    case WM_ERASEBKGND:
        handled = true;
        return 0;
    case WM_DRAWITEM:
    {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        for (auto& slot : slots_)
            if (slot && slot->window() == item->hwndItem)
                slot->drawItem(*item);
        handled = true;
        return 1;
    }
    case WM_NOTIFY:
        for (auto& slot : slots_)
            if (slot && slot->windowProc(page_, WM_NOTIFY, wParam, lParam) != 0)
                break;
        return 0;
    case WM_COMMAND:
        for (auto& slot : slots_)
        {
            if (slot && slot->window() == reinterpret_cast<HWND>(lParam))
            {
                // The 1 counts only if onCommand reports the command as handled; otherwise
                // dialogProc drops it and calls the page's procedure.
                handled = slot->onCommand(wParam, lParam);
                return 1;
            }
        }
        return 0;
    case WM_CTLCOLOREDIT:
    // Read-only and disabled edit boxes send this message instead of WM_CTLCOLOREDIT, so both
    // share one lookup. The result is the brush Windows uses for the control's background.
    case WM_CTLCOLORSTATIC:
        for (auto& slot : slots_)
        {
            if (slot && slot->window() == reinterpret_cast<HWND>(lParam))
            {
                handled = true;
                return reinterpret_cast<LRESULT>(
                    slot->onCtlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), message));
            }
        }
        return 0;
    default:
        return 0;
    }
}

void SkinDialog::paint(HDC dc)
{
    RECT r;
    GetClientRect(page_, &r);
    if (background_)
    {
        filler_.draw(dc, r);
        background_->draw(dc, r.left, r.top);
    }
    if (mode_ == 2)
    {
        RECT panel = r;
        // The panel moves up so that its rounded top corners fall outside the page: a 500 by 300
        // page gives left 10, top -10, right 490, bottom 290.
        OffsetRect(&panel, 0, -10);
        panel.left += 10;
        panel.right -= 10;
        HPEN pen = CreatePen(PS_SOLID, 1, 0xFFFFFF);
        HBRUSH brush = CreateSolidBrush(0xFFFFFF);
        HGDIOBJ previousPen = SelectObject(dc, pen);
        HGDIOBJ previousBrush = SelectObject(dc, brush);
        RoundRect(dc, panel.left, panel.top, panel.right, panel.bottom, 10, 10);
        SelectObject(dc, previousBrush);
        SelectObject(dc, previousPen);
        DeleteObject(brush);
        DeleteObject(pen);
    }
    for (auto& slot : slots_)
    {
        if (!slot || !dynamic_cast<EditBox*>(slot.get()))
            continue;
        RECT frame = slot->rectOnPage();
        // Leaves room to the right of the box inside the same frame: an edit box from 20 to 220
        // gets a frame from 17 to 313, including the 3-pixel margin.
        frame.right += 90;
        InflateRect(&frame, 3, 3);
        SetBkMode(dc, TRANSPARENT);
        HPEN pen = CreatePen(PS_SOLID, 1, 0x808080);
        HBRUSH brush = GetSysColorBrush(COLOR_WINDOW);
        HGDIOBJ previousPen = SelectObject(dc, pen);
        HGDIOBJ previousBrush = SelectObject(dc, brush);
        RoundRect(dc, frame.left, frame.top, frame.right, frame.bottom, 10, 10);
        SelectObject(dc, previousBrush);
        SelectObject(dc, previousPen);
        // Only the pen is deleted, after it is out of the device context; the brush belongs to the
        // system.
        DeleteObject(pen);
    }
}

SkinDialog* currentDialog()
{
    return current.get();
}

void freeCurrentDialog()
{
    if (!current)
        return;
    HWND page = current->page();
    // The window may already be gone, and pagePrevious is null if the page was never subclassed.
    if (pagePrevious && IsWindow(page))
        SetWindowLongPtrW(page, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pagePrevious));
    current.reset();
    pagePrevious = nullptr;
}

SkinDialog& makeCurrentDialog(HWND page, std::int32_t mode)
{
    if (current)
    {
        MessageBoxW(page, L"Something went wrong with plugin", L"Error", MB_ICONERROR);
        // Frees the old dialog before the new one exists, so that its page gets its procedure back
        // while pagePrevious still holds it.
        freeCurrentDialog();
    }
    current = std::make_unique<SkinDialog>(page, mode);
    return *current;
}

void subclassPage(HWND page)
{
    // Call once per page until freeCurrentDialog: a second call would save dialogProc as its own
    // predecessor, and forwarding would recurse without end.
    pagePrevious = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(page, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SkinDialog::dialogProc)));
}

} // namespace skin
