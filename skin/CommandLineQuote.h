// One argument of a Windows command line, written so that the C runtime's splitting rules
// give it back unchanged: blanks, tabs and double quotes stay inside one argument, an empty
// argument stays an argument, and backslashes before a quote (or before the closing quote)
// are doubled. Texts that need none of this are written as they stand.
#pragma once

#include <string>
#include <string_view>

namespace skin {

std::u16string quoteArgument(std::u16string_view argument);

} // namespace skin
