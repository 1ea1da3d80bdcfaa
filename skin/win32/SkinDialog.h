// The skinned installer page: paints the background picture, the optional white panel and
// the frames of edit boxes, and routes the page's messages to the wrapped controls. At most
// one dialog is current in the process; it lives from NewDialog until the page is destroyed,
// FreeResources, Unload or the next NewDialog.
#pragma once

#include "BaseControl.h"
#include "Buttons.h"
#include "Controls.h"

#include <array>
#include <cstdint>
#include <memory>

namespace skin {

class SkinDialog
{
public:
    static constexpr std::size_t slotCount = 64;

    SkinDialog(HWND page, std::int32_t mode);
    ~SkinDialog();
    SkinDialog(const SkinDialog&) = delete;
    SkinDialog& operator=(const SkinDialog&) = delete;

    HWND page() const { return page_; }
    void setBackground(Picture* background);

    // Wraps a control window by its class; nothing for an unknown class, a window already
    // wrapped or a full table (the control then keeps its own look).
    BaseControl* wrapControl(HWND window);
    BaseControl* addControl(std::unique_ptr<BaseControl> control);

    BaseControl* findControl(HWND window) const;
    BitmapButton* findButton(HWND window) const { return find<BitmapButton>(window); }
    CheckBox* findCheckBox(HWND window) const { return find<CheckBox>(window); }
    StaticControl* findStatic(HWND window) const { return find<StaticControl>(window); }
    SysLink* findSysLink(HWND window) const { return find<SysLink>(window); }

    void release();

    static LRESULT CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK controlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    template<typename Control>
    Control* find(HWND window) const
    {
        return dynamic_cast<Control*>(findControl(window));
    }
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    void paint(HDC dc);

    Picture* background_ = nullptr;
    Picture filler_;
    HWND page_;
    std::int32_t count_ = 0;
    std::array<std::unique_ptr<BaseControl>, slotCount> slots_;
    std::int32_t mode_;
};

// The process's current dialog and the page's procedure saved when it was subclassed.
SkinDialog* currentDialog();
// Gives the page its previous procedure back and releases the current dialog, if any.
void freeCurrentDialog();
// Makes a new dialog current for the page (the caller freed any previous one).
SkinDialog& makeCurrentDialog(HWND page, std::int32_t mode);
void subclassPage(HWND page);

} // namespace skin
