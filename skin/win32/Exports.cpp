// The installer-facing exports. Each one stores the host values first (ExportCall), pops its
// arguments in script order and stops silently when one is missing.
#include "FontTable.h"
#include "PictureCache.h"
#include "PluginApi.h"
#include "SkinDialog.h"
#include "Text.h"

#include "skin/DriveChoice.h"
#include "skin/PathRule.h"
#include "skin/RowLayout.h"

#include <commctrl.h>
#include <shlwapi.h>

#include <exception>
#include <stdexcept>
#include <vector>

using namespace skin;

namespace {

// Joined to picture names without a separator, so the script has to pass the folder with its
// trailing backslash: "C:\Temp\" gives "C:\Temp\bg.png", while "C:\Temp" would give
// "C:\Tempbg.png".
std::wstring mediaPath;

constexpr std::size_t faceNameLimit = 63; // LOGFONT's face buffer, terminator excluded

// Reinterprets the same buffer, which works because wchar_t has 16 bits on Windows. The view is
// usable only while the string it was made from lives.
std::u16string_view asUtf16(const std::wstring& text)
{
    return std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

std::wstring fromUtf16(const std::u16string& text)
{
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// Throws both when the cache is gone and when the file can't be read, so callers use the result
// without a null check. The cache keeps ownership of the picture.
Picture* loadPicture(const std::wstring& path)
{
    PictureCache* cache = pictureCache();
    if (!cache) // after Unload
        throw std::runtime_error("Failed to load picture '" + toUtf8(path) + "'");
    return cache->get(path);
}

Picture* mediaPicture(const std::wstring& name)
{
    return loadPicture(mediaPath + name);
}

// Style names are matched exactly, case included. A name outside the four leaves the button as it
// was, and no error reaches the script.
void skinButton(BitmapButton& button, const std::wstring& style)
{
    if (style == L"NONE")
    {
        Picture* link = mediaPicture(L"link2.png");
        button.setPictures({link, link, link, link, nullptr, nullptr});
    }
    else if (style == L"GREEN")
    {
        button.setPictures({mediaPicture(L"green_def.png"), mediaPicture(L"green_over.png"),
                            mediaPicture(L"green_pressed.png"), mediaPicture(L"green_disabled_def.png"),
                            mediaPicture(L"green_disabled_over.png"), mediaPicture(L"green_disabled_pressed.png")});
        button.setFont(tableFont(8));
    }
    else if (style == L"GRAY")
    {
        button.setPictures({mediaPicture(L"gray_def.png"), mediaPicture(L"gray_over.png"),
                            mediaPicture(L"gray_pressed.png"), nullptr, nullptr, nullptr});
        button.setFont(tableFont(2));
    }
    else if (style == L"LINK")
    {
        button.setFont(createFont(L"Arial", 15, false, true));
        button.setLinkColouring(true, 0x2547EE);
    }
}

// Pops the type's own values and skins the control; false when a value is missing.
// Without a current dialog nothing is wrapped: the values are popped as for an unknown control.
bool skinControl(ExportCall& call, SkinDialog* dialog, HWND window, const std::wstring& type)
{
    // Has to run before wrapControl: the PROGRESS branch reads a null here as the sign that this
    // very call did the wrapping.
    BaseControl* existing = dialog ? dialog->findControl(window) : nullptr;
    BaseControl* wrapped = dialog ? dialog->wrapControl(window) : nullptr;
    // A control skinned earlier can be skinned again, because the wrapper found above stands in
    // when wrapControl returns none.
    BaseControl* control = wrapped ? wrapped : existing;
    if (type == L"BUTTON")
    {
        // The value is popped before the control's kind is checked, so the script's stack stays in
        // step even when there is no matching control.
        std::wstring style;
        if (!call.pop(style))
            return false;
        if (auto* button = dynamic_cast<BitmapButton*>(control))
            skinButton(*button, style);
    }
    else if (type == L"CHECKBOX")
    {
        if (auto* box = dynamic_cast<CheckBox*>(control))
        {
            box->setPictures(mediaPicture(L"check_def.png"), mediaPicture(L"check.png"));
            box->setFont(createFont(L"Arial", 15, false, false));
        }
    }
    else if (type == L"STATIC")
    {
        std::wstring face, flags;
        std::int32_t size = 0, colour = 0;
        // The colour is popped separately, after the font has been set. A script that leaves it
        // out still gets the new font, but the call returns false and pushes no result.
        if (!call.pop(face) || !call.popNumber(size) || !call.pop(flags))
            return false;
        if (face.size() > faceNameLimit)
            face.resize(faceNameLimit);
        auto* label = dynamic_cast<StaticControl*>(control);
        // A capital B anywhere in the flags makes the font bold: "B" and "XB" do, "b" doesn't.
        if (label)
            label->setFont(createFont(face, size, flags.find(L'B') != std::wstring::npos, false));
        if (!call.popNumber(colour))
            return false;
        if (label)
        {
            // The number is taken as a COLORREF, with red in the lowest byte: 255 is pure red and
            // 16711680 (0xFF0000) is pure blue.
            label->setTextColour(static_cast<COLORREF>(colour));
            InvalidateRect(window, nullptr, TRUE);
        }
    }
    else if (type == L"PICTURE")
    {
        std::wstring path;
        if (!call.pop(path))
            return false;
        if (auto* label = dynamic_cast<StaticControl*>(control))
        {
            // This path is used as given, without the media folder in front. A failed load throws,
            // so the size below is read from a real picture.
            Picture* picture = loadPicture(path);
            label->setPicture(picture);
            label->resize(picture->width(), picture->height());
        }
    }
    else if (type == L"EDIT")
    {
        if (auto* edit = dynamic_cast<EditBox*>(control))
            edit->setFont(tableFont(5));
    }
    else if (type == L"PROGRESS")
    {
        // Only the call that wrapped the bar sets it up.
        auto* bar = existing ? nullptr : dynamic_cast<ProgressBar*>(wrapped);
        if (bar)
        {
            bar->setCaps(mediaPicture(L"progress_bkgl.png"), mediaPicture(L"progress_bkgr.png"),
                         mediaPicture(L"progress_fgl.png"), mediaPicture(L"progress_fgr.png"));
            bar->setFont(tableFont(6));
            // The bar gets a fixed place and size in its parent's client coordinates. SWP_NOZORDER
            // makes the null second argument ignored, so the stacking order stays.
            SetWindowPos(window, nullptr, 41, 166, 420, 30, SWP_NOZORDER);
        }
    }
    else
    {
        // Reaches the script as an error text through the catch in SkinControl. No further value
        // has been popped for the unknown type, so anything the script pushed for it is still on
        // the stack.
        throw std::runtime_error("unknown control: " + toUtf8(type));
    }
    return true;
}

// Works in two passes: each control is measured in its own font, then layoutRow computes the whole
// row from those measurements and the controls are moved. The vectors run in parallel, so index i
// means the same control in all of them.
void layoutControls(const std::vector<BaseControl*>& controls, int x)
{
    HDC dc = CreateCompatibleDC(nullptr);
    std::vector<RowItem> items;
    std::vector<int> heights;
    for (BaseControl* control : controls)
    {
        // Widths depend on the selected font, so the control's own one goes into the context
        // before anything is measured. The previous object is put back at the end of each round,
        // which leaves no control's font selected when the context is deleted.
        HGDIOBJ previousFont =
            SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control->window(), WM_GETFONT, 0, 0)));
        RowItem item;
        ABCFLOAT abc;
        // The three parts add up to the distance to the next character: 1 + 5.5 + 0.5 moves on by
        // 7. A and C can be negative where glyphs overhang.
        if (GetCharABCWidthsFloatW(dc, L' ', L' ', &abc))
            item.spaceWidth = abc.abcfA + abc.abcfB + abc.abcfC;
        TEXTMETRICW metrics = {};
        GetTextMetricsW(dc, &metrics);
        // Room for 255 characters and the terminator; a longer caption is measured by its first
        // 255 only.
        wchar_t text[256] = {};
        GetWindowTextW(control->window(), text, 256);
        for (const wchar_t* c = text; *c; ++c)
            if (GetCharABCWidthsFloatW(dc, *c, *c, &abc))
                item.textWidth += abc.abcfA + abc.abcfB + abc.abcfC;
        item.text = asUtf16(text).data();
        RECT client;
        GetClientRect(control->window(), &client);
        item.clientWidth = client.right - client.left;
        items.push_back(item);
        heights.push_back(metrics.tmHeight);
        SelectObject(dc, previousFont);
    }
    const std::vector<RowPlacement> row = layoutRow(items, x);
    for (std::size_t i = 0; i < controls.size(); ++i)
    {
        BaseControl& control = *controls[i];
        // Only the horizontal position changes, and the top is read back from the control. The
        // measured font height is applied just to those controls that layoutRow marked as resized.
        control.moveTo(row[i].x, control.rectOnPage().top);
        if (row[i].resized)
            control.resize(row[i].width, heights[i]);
    }
    DeleteDC(dc);
}

// The dialog goes first because its controls were handed raw picture pointers and font handles,
// which the next two calls invalidate.
void releaseAll()
{
    freeCurrentDialog();
    releaseFonts();
    destroyPictureCache();
}

} // namespace

// Leaves "0" on the stack on success and an error text otherwise. With an argument missing nothing
// is pushed, and the previous dialog stays, since it is freed only after both pops.
SKIN_EXPORT NewDialog(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    HWND page = nullptr;
    std::int32_t mode = 0;
    if (!call.popHandle(page) || !call.popNumber(mode))
        return;
    freeCurrentDialog();
    try
    {
        SkinDialog& dialog = makeCurrentDialog(page, mode);
        // A missing background throws here, before the page is subclassed, and the script gets the
        // message instead of "0".
        dialog.setBackground(mediaPicture(L"bg.png"));
        subclassPage(page);
        push(L"0");
    }
    catch (const std::exception& error)
    {
        push(L"std::exception in [NewDialog]: " + toWideText(error.what()));
    }
    catch (...)
    {
        push(L"unknown exception in [NewDialog]");
    }
}

// Pushes "0", an error text, or nothing when a value is missing. Both catches are needed because a
// C++ exception must not leave an extern "C" export and run into the host.
SKIN_EXPORT SkinControl(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    HWND window = nullptr;
    std::wstring type;
    if (!call.popHandle(window) || !call.pop(type))
        return;
    try
    {
        if (skinControl(call, currentDialog(), window, type))
            push(L"0");
    }
    catch (const std::exception& error)
    {
        push(L"std::exception in [SkinControl]: " + toWideText(error.what()));
    }
    catch (...)
    {
        push(L"unknown exception in [SkinControl]");
    }
}

SKIN_EXPORT AddSysLink(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::wstring text;
    if (!call.popNumber(x) || !call.popNumber(y) || !call.popNumber(width) || !call.popNumber(height)
        || !call.pop(text))
        return;
    // Checked after the five pops, so the arguments are off the stack even when no dialog exists.
    // This export pushes no result in any case.
    SkinDialog* dialog = currentDialog();
    if (!dialog)
        return;
    // Registers the SysLink window class, without which the creation below would fail.
    INITCOMMONCONTROLSEX controls = {sizeof(INITCOMMONCONTROLSEX), ICC_LINK_CLASS};
    InitCommonControlsEx(&controls);
    HWND link = CreateWindowExW(0, L"SysLink", text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP, x, y, width, height,
                                dialog->page(), nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!link)
    {
        MessageBoxW(nullptr, L"Something went wrong with plugin", L"Error", MB_ICONERROR);
        return;
    }
    dialog->wrapControl(link);
    // The wrapper is looked up again by window, so the font is set only if the dialog now knows
    // the link as a SysLink.
    if (BaseControl* wrapped = dialog->findSysLink(link))
        wrapped->setFont(createFont(L"Arial", 15, false, false));
}

SKIN_EXPORT ChangeTextColor(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    HWND window = nullptr;
    std::int32_t colour = 0;
    if (!call.popHandle(window) || !call.popNumber(colour))
        return;
    SkinDialog* dialog = currentDialog();
    StaticControl* label = dialog ? dialog->findStatic(window) : nullptr;
    if (!label)
        return;
    label->setTextColour(static_cast<COLORREF>(colour));
    label->invalidateFrame(2);
}

SKIN_EXPORT SimulateDisabledButton(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    HWND window = nullptr;
    if (!call.popHandle(window))
        return;
    SkinDialog* dialog = currentDialog();
    BitmapButton* button = dialog ? dialog->findButton(window) : nullptr;
    if (button)
        button->invalidateFrame(2);
    // Popped after the frame has been invalidated, so a call with only the handle still triggers a
    // repaint but leaves the look alone.
    std::int32_t enabled = 0;
    if (!call.popNumber(enabled))
        return;
    if (button)
    {
        // The script passes an enabled flag, so the meaning is reversed: "0" turns the disabled
        // look on, any other number turns it off.
        button->setDisabledLook(enabled == 0);
        InvalidateRect(window, nullptr, FALSE);
    }
}

SKIN_EXPORT GetButtonSpecialState(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    HWND window = nullptr;
    if (!call.popHandle(window))
        return;
    SkinDialog* dialog = currentDialog();
    BitmapButton* button = dialog ? dialog->findButton(window) : nullptr;
    // "0" also stands for no dialog and for a window that isn't a known button, so the script gets
    // an answer whenever the handle could be popped.
    push(button && button->disabledLook() ? L"1" : L"0");
}

SKIN_EXPORT GetCheckboxState(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    HWND window = nullptr;
    if (!call.popHandle(window))
        return;
    SkinDialog* dialog = currentDialog();
    CheckBox* box = dialog ? dialog->findCheckBox(window) : nullptr;
    push(box && box->checked() ? L"1" : L"0");
}

// Expects the count, that many handles, then the left position: 2, first, second, 10 lines up two
// controls from x = 10. A count of zero or less goes straight to the position.
SKIN_EXPORT LeftAlignControls(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    std::int32_t count = 0;
    if (!call.popNumber(count))
        return;
    SkinDialog* dialog = currentDialog();
    std::vector<BaseControl*> controls;
    for (std::int32_t i = 0; i < count; ++i)
    {
        HWND window = nullptr;
        if (!call.popHandle(window))
            return;
        // Unknown windows are left out of the row, but their handles have been popped, so the
        // position is still found at its place.
        if (BaseControl* control = dialog ? dialog->findControl(window) : nullptr)
            controls.push_back(control);
    }
    std::int32_t x = 0;
    if (!call.popNumber(x))
        return;
    layoutControls(controls, x);
}

SKIN_EXPORT SetupMediaPath(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    std::wstring folder;
    if (call.pop(folder))
        mediaPath = folder;
}

// Drops just the dialog. Pictures and fonts stay loaded, so a following NewDialog can use them
// again.
SKIN_EXPORT FreeResources(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(false);
    freeCurrentDialog();
}

// Final for the process: the cache and font table are built only when the library is attached, so
// a later picture load throws.
SKIN_EXPORT Unload(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(false);
    releaseAll();
}

SKIN_EXPORT IsValidPath(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    std::wstring path;
    if (!call.pop(path))
        return;
    const PathCheck check = isValidPathRule(asUtf16(path));
    if (check.valid)
    {
        // The path goes on first and the flag on top of it. The script pops "1" and then the
        // normalised path; after "0" there is no path to pop.
        push(fromUtf16(check.normalised));
        push(L"1");
    }
    else
    {
        push(L"0");
    }
}

SKIN_EXPORT IsPathExists(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    std::wstring path;
    if (!call.pop(path))
        return;
    push(PathFileExistsW(path.c_str()) ? L"1" : L"0");
}

SKIN_EXPORT SelectBestDrive(SKIN_EXPORT_ARGS)
{
    SKIN_CALL(true);
    // Taken off the stack only to keep it in step; the choice doesn't depend on it.
    std::wstring ignored;
    if (!call.pop(ignored))
        return;
    std::vector<DriveInfo> drives;
    try
    {
        wchar_t roots[256] = {};
        const DWORD length = GetLogicalDriveStringsW(256, roots);
        // The buffer holds the roots one after another, each with its own terminator, and an empty
        // one at the end: "C:\", "D:\", "". Adding the length plus 1 steps from one to the next. A
        // length of 0 means failure, 256 or more that the buffer was too small, and both leave the
        // list empty.
        for (const wchar_t* root = roots; length > 0 && length < 256 && *root; root += wcslen(root) + 1)
        {
            DriveInfo drive;
            drive.root = asUtf16(root).data();
            drive.fixed = GetDriveTypeW(root) == DRIVE_FIXED;
            ULARGE_INTEGER available;
            // Only fixed drives are asked for their space. The figure is what the calling user may
            // use, which a disk quota can make smaller than the total free space.
            if (drive.fixed && GetDiskFreeSpaceExW(root, &available, nullptr, nullptr))
                drive.freeBytes = available.QuadPart;
            drives.push_back(drive);
        }
    }
    catch (...)
    {
        // what was listed so far still counts
    }
    push(fromUtf16(chooseBestDrive(drives)));
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Runs once, when the process loads the library. The embedded faces are registered before the
    // fonts that name them are made, and the picture cache starts empty, so GDI+ isn't touched
    // here.
    if (reason == DLL_PROCESS_ATTACH)
    {
        setModuleHandle(instance);
        registerEmbeddedFonts(instance);
        createPictureCache();
        createFontTable();
    }
    return TRUE;
}
