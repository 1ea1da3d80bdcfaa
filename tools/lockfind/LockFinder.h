// lockfind: lists the running programs that hold given files, so that an installer can tell
// the user which programs to close before it replaces files.
//
// Normal mode: every process whose executable, mapped files or open regular files has a
// path containing one of the inputs (case-sensitive) is reported by its executable's path.
// Quick mode (--quick exactly "true"): every process whose lower-case executable file name
// is a key of the configuration's [named] section is reported by that name.
// One templated line per distinct result goes to the standard output or to the -o file; the
// exit code is the number of lines, capped at 250, and 251 to 255 for the failures (see
// toExitStatus). Texts are UTF-8 bytes throughout.
#pragma once

#include "tools/lockfind/ProcessStatus.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lockfind {

// A failure of the system that ends the program, with its Windows error code.
class win32_error : public std::runtime_error
{
public:
    win32_error(const std::string& message, std::uint32_t code);
    std::uint32_t code() const noexcept { return _code; }

private:
    std::uint32_t _code;
};

// The option values, as parsed from the command line and the configuration file.
struct Settings
{
    std::vector<std::string> inputs;
    std::string config = "lockfindFiles.cfg";
    std::string quick = "false";
    std::string output;
    int verbose = 0;
    std::string header;
    std::string footer;
    std::string line = "{name} - {file}";

    bool quickMode() const { return quick == "true"; }
};

// Executable file name (as written, matched only when lower case) -> display name.
using DisplayNameMap = std::map<std::string, std::string>;
using ResultSet = std::set<std::string>;

// The text after the last "/" (all of it when there is none), with A-Z lowered.
std::string getLowercaseFileName(const std::string& path);

// From the configuration file's unrecognised entries, given as name, value, name, value...:
// each name containing "named." (case-sensitive) becomes a key without its first "named.",
// and the token after it its display name; a later key wins. Other tokens are skipped.
DisplayNameMap buildDisplayNameMap(const std::vector<std::string>& tokens);

// The line template with every "{file}" and "{name}" (in any letter case) replaced, in one
// pass: a replacement text is never searched again, so a path holding "{name}" stays as is.
std::string fillLineTemplate(const std::string& lineTemplate, const std::string& file, const std::string& name);

// Whether the process's executable, mapped or open files include a path that contains one
// of the inputs. Unreadable modules are skipped (and reported on err when verbose > 0).
bool processHasModule(int processId, const OpenedProcess& process, const std::vector<std::string>& inputs,
                      const Settings& settings, std::ostream& err);

// Adds what each process found contributes to result (see the file comment). Processes that
// cannot be opened or read are skipped, and reported on err when verbose > 0. Throws
// win32_error when the processes cannot be listed.
void findLockingProcesses(const ProcessStatus& processes, const Settings& settings, const DisplayNameMap& names,
                          ResultSet& result, std::ostream& err);

// Writes the header, one filled line per result entry in order, and the footer (each
// followed by a line end; an empty header or footer is left out) to the output file when
// settings.output is set, else to out. An empty result writes nothing, and a file that cannot
// be opened is left alone.
void writeOutput(const ResultSet& result, const Settings& settings, const DisplayNameMap& names, std::ostream& out);

// The whole program (arguments without the program name): the number of results, -1 after
// help, -2 after version, -3 after a win32_error, -4 after another standard exception (every
// option error among them), -5 after anything else.
int run(const std::vector<std::string>& arguments, const ProcessStatus& processes, std::ostream& out,
        std::ostream& err);

// run's result as a process exit status, which keeps 8 bits: -1 to -5 become 255 to 251,
// and a count is capped at 250 so that it never reads as one of them.
int toExitStatus(int result);

} // namespace lockfind
