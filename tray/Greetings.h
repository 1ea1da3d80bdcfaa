// tray::readGreetings: the greeting an installation configures ("Greetings" under the maker's
// product key), "" when it is missing or cannot be read.
#pragma once

#include <string>

namespace tray {

std::string readGreetings();

} // namespace tray
