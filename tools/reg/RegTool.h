// zelvo-reg: reads and writes the registry stand-in from the command line, like reg.exe:
//   query  <key> [/v <name> | /ve] [/s]
//   add    <key> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]
//   add    <key> <name> <type> <data>          (the short form)
//   delete <key> [/v <name> | /ve | /va] [/f]
// Keys are "HKEY_LOCAL_MACHINE\..." / "HKLM\..." / "HKEY_CURRENT_USER\..." / "HKCU\...";
// switches may start with '/' or '-'. Output and messages are reg.exe's. Never prompts: /f is
// accepted and changes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace regtool {

// Runs one command (arguments without the program name); 0 on success, 1 on failure.
// Results go to out, errors to err.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

} // namespace regtool
