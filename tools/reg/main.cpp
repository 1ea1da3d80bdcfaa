// zelvo-reg: the registry stand-in's command-line tool (see RegTool.h).
#include "tools/reg/RegTool.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

// Syntax errors from run point the user to "/?", which prints this text.
const char* const usage = "ZELVO-REG <operation> <key> [parameters]\n"
                          "\n"
                          "  zelvo-reg query  <key> [/v <name> | /ve] [/s]\n"
                          "  zelvo-reg add    <key> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]\n"
                          "  zelvo-reg add    <key> <name> <type> <data>\n"
                          "  zelvo-reg delete <key> [/v <name> | /ve | /va] [/f]\n"
                          "\n"
                          "  <key>   HKEY_LOCAL_MACHINE\\... (HKLM\\...) or HKEY_CURRENT_USER\\... (HKCU\\...)\n"
                          "  <type>  REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY\n"
                          "  <data>  numbers in decimal or 0x hexadecimal; REG_BINARY as hexadecimal digits\n"
                          "\n"
                          "The registry lives under $ZELVO_ROOT (default /).\n";

} // namespace

int main(int argc, char** argv)
{
    // Leaves out the program name, since run takes the operation as its first element.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help is answered here, and only as the sole argument: run needs at least an operation and a
    // key, so it would refuse "/?" as invalid syntax. The text goes to standard output with status
    // 0, as a request for help isn't an error.
    if (arguments.size() == 1 && (arguments[0] == "/?" || arguments[0] == "-?" || arguments[0] == "--help"))
    {
        std::cout << usage;
        return 0;
    }
    return regtool::run(arguments, std::cout, std::cerr);
}
