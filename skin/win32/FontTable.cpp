/*
 * Makes and owns the GDI fonts that the skinned controls draw with. The embedded faces are
 * registered first, then the fixed table is filled, and further fonts are added on request.
 * Callers get plain handles they must not delete, since releaseFonts deletes them all together.
 */
#include "FontTable.h"

#include <array>
#include <vector>

namespace skin {

namespace {

constexpr int regularFontResource = 101;
constexpr int boldFontResource = 103;

std::array<HFONT, 10> table = {};
// Remembers each font handed out by createFont so that it can be deleted at the end. Equal
// requests aren't shared: two calls with the same values make two fonts.
std::vector<HFONT> created;

HFONT makeFont(const wchar_t* face, int height, int weight, bool underline)
{
    // A positive height asks for the height of the character cell, not of the letters alone, and
    // width 0 lets GDI choose the matching width.
    return CreateFontW(height, 0, 0, 0, weight, FALSE, underline ? TRUE : FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_OUTLINE_PRECIS, CLIP_DEFAULT_PRECIS, PROOF_QUALITY, VARIABLE_PITCH, face);
}

// A missing resource is passed over silently. GDI then substitutes another face, so text still
// appears but with different widths.
void registerFontResource(HMODULE module, int id)
{
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!resource)
        return;
    HGLOBAL loaded = LoadResource(module, resource);
    const DWORD size = SizeofResource(module, resource);
    void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data)
        return;
    DWORD fonts = 0;
    AddFontMemResourceEx(data, size, nullptr, &fonts); // kept for the process's life
}

} // namespace

void registerEmbeddedFonts(HMODULE module)
{
    registerFontResource(module, regularFontResource);
    registerFontResource(module, boldFontResource);
}

void createFontTable()
{
    struct Entry
    {
        const wchar_t* face;
        int height;
        int weight;
    };
    static const Entry entries[10] = {{L"Arial", 10, FW_NORMAL},   {L"PT Sans", 8, FW_NORMAL},
                                      {L"PT Sans", 14, FW_NORMAL}, {L"PT Sans", 17, FW_NORMAL},
                                      {L"PT Sans", 18, FW_BOLD},   {L"PT Sans", 20, FW_NORMAL},
                                      {L"PT Sans", 20, FW_BOLD},   {L"PT Sans", 24, FW_NORMAL},
                                      {L"PT Sans", 24, FW_BOLD},   {L"PT Sans", 30, FW_BOLD}};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = makeFont(entries[i].face, entries[i].height, entries[i].weight, false);
}

HFONT tableFont(int index)
{
    return index >= 1 && index <= 9 ? table[static_cast<std::size_t>(index)] : table[0];
}

HFONT createFont(const std::wstring& face, int height, bool bold, bool underline)
{
    HFONT font = makeFont(face.c_str(), height, bold ? FW_BOLD : FW_NORMAL, underline);
    created.push_back(font);
    return font;
}

void releaseFonts()
{
    for (HFONT& font : table)
    {
        if (font)
            DeleteObject(font);
        // Cleared so that tableFont returns null after the release, not a deleted handle.
        font = nullptr;
    }
    for (HFONT font : created)
        DeleteObject(font);
    created.clear();
}

} // namespace skin
