// The plug-in's fonts: ten made at load (index 0 "Arial" 10, 1 to 9 "PT Sans" in several
// sizes), and the fonts made later for single controls. All live until Unload. The PT Sans
// faces come from the two font files embedded in the library.
#pragma once

#include <windows.h>

#include <string>

namespace skin {

void registerEmbeddedFonts(HMODULE module);
void createFontTable();
// The font of an index from 1 to 9, font 0 for any other index.
HFONT tableFont(int index);
HFONT createFont(const std::wstring& face, int height, bool bold, bool underline);
void releaseFonts();

} // namespace skin
