/*
 * Lists the processes that have loaded a module whose path contains one of the given inputs, or,
 * in quick mode, those whose executable name is among the configured display names. The command
 * line is read first and the configuration file second, filling one Settings object that steers
 * the search and the output. The search collects paths or names in a result set, which is then
 * printed through the header, line and footer templates. The number of results, or a negative code
 * for help, version and failures, travels back through run and is squeezed into an exit status at
 * the end.
 */
#include "tools/lockfind/LockFinder.h"

#include "platform/AsciiText.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <ostream>

namespace lockfind {

namespace po = boost::program_options;

namespace {

const char* const version = "1.0.0";

// Whether text holds word (lower case) at position, ignoring letter case.
bool holdsAt(const std::string& text, std::size_t position, const std::string& word)
{
    // Needs position <= text.size(), or the unsigned subtraction wraps to a huge number; the
    // caller's loop condition ensures it. With 10 characters, position 7 and a word of 6, only 3
    // are left and the answer is no.
    if (text.size() - position < word.size())
        return false;
    for (std::size_t index = 0; index < word.size(); ++index)
    {
        if (platform::asciiLower(text[position + index]) != word[index])
            return false;
    }
    return true;
}

// A plain substring search that minds letter case: "lib/foo" is found in "/usr/lib/foo.so".
// Without inputs nothing matches, while an empty input matches every path.
bool containsAny(const std::string& path, const std::vector<std::string>& inputs)
{
    return std::any_of(inputs.begin(), inputs.end(),
                       [&path](const std::string& input) { return path.find(input) != std::string::npos; });
}

struct OptionGroups
{
    po::options_description generic{"Generic options", 80, 40};
    po::options_description configuration{"Configuration", 80, 40};
};

// The configuration group is part of the generic one, so the templates may be given on the
// command line as well as in the file.
void describeOptions(OptionGroups& groups, Settings& settings)
{
    // The values are bound to the settings' fields but reach them only in po::notify, so settings
    // must outlive the parsing. An option that is not given leaves its field as it was, except
    // verbose, which gets its default 0. Option input may be repeated, once per value.
    groups.generic.add_options()("version,v", "print version string")("help,h", "produce help message")(
        "input", po::value(&settings.inputs), "input files")("config", po::value(&settings.config), "config file path")(
        "quick", po::value(&settings.quick), "perform quick check")("output,o", po::value(&settings.output),
                                                                    "output file path")(
        "verbose", po::value(&settings.verbose)->default_value(0), "set to 1 to output ignored errors to stderr");
    groups.configuration.add_options()("template.header", po::value(&settings.header), "header template")(
        "template.footer", po::value(&settings.footer), "footer template")(
        "template.line", po::value(&settings.line), "line template (available variables: {file} and {name})");
    // add copies the group as it stands, so it has to come after the configuration options are
    // described.
    groups.generic.add(groups.configuration);
}

// Reads the configuration file into the settings, where the command line left a value unset,
// and gives back its unrecognised entries as name, value, name, value...
std::vector<std::string> readConfigurationFile(const OptionGroups& groups, po::variables_map& values,
                                               const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened is no error: the templates may come from the command line, and
    // there are simply no display names.
    if (!file)
        return {};
    // The last argument lets undescribed entries through; without it the first display name entry
    // would raise an exception.
    const po::parsed_options parsed = po::parse_config_file(file, groups.configuration, true);
    // store keeps values that an earlier store has set, so the command line wins only because it
    // was stored first. The second notify is what carries the file's values into the settings.
    po::store(parsed, values);
    po::notify(values);
    return po::collect_unrecognized(parsed.options, po::include_positional);
}

int runChecked(const std::vector<std::string>& arguments, const ProcessStatus& processes, std::ostream& out,
               std::ostream& err)
{
    Settings settings;
    OptionGroups groups;
    describeOptions(groups, settings);

    // No positional options: a word without an option name is refused, not ignored.
    const po::positional_options_description noPositionalOptions;
    po::variables_map values;
    po::store(po::command_line_parser(arguments).options(groups.generic).positional(noPositionalOptions).run(), values);
    // Has to run before settings.config is read below, since the path is not in the settings until
    // then.
    po::notify(values);

    // Help and version answer before the configuration or the processes are touched; help wins
    // when both are given.
    if (values.count("help"))
    {
        out << groups.generic << '\n';
        return -1;
    }
    if (values.count("version"))
    {
        out << version << '\n';
        return -2;
    }

    // Besides yielding the names, reading the file fills in the templates, so it must precede
    // writeOutput.
    const DisplayNameMap names = buildDisplayNameMap(readConfigurationFile(groups, values, settings.config));
    ResultSet result;
    findLockingProcesses(processes, settings, names, result, err);
    writeOutput(result, settings, names, out);
    return static_cast<int>(result.size());
}

} // namespace

win32_error::win32_error(const std::string& message, std::uint32_t code) : std::runtime_error(message), _code(code)
{
}

// "/opt/App/Run.BIN" gives "run.bin"; a path without a slash is taken whole, and one ending in a
// slash gives "". The result serves as the key into the display names.
std::string getLowercaseFileName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return platform::asciiLower(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Takes the tokens as alternating names and values: "named.run.bin" followed by "Runner" gives the
// entry "run.bin" -> "Runner". Keys keep their letter case but are looked up in lower case, so
// they have to be written that way. A repeated key takes the later value.
DisplayNameMap buildDisplayNameMap(const std::vector<std::string>& tokens)
{
    static const std::string marker = "named.";
    DisplayNameMap names;
    std::optional<std::string> key;
    for (const std::string& token : tokens)
    {
        // A waiting key claims the next token before the marker is searched for, so a value that
        // itself contains "named." is not mistaken for a key.
        if (key)
        {
            names[*key] = token;
            key.reset();
            continue;
        }
        const std::size_t position = token.find(marker);
        if (position != std::string::npos)
            key = std::string(token).erase(position, marker.size());
    }
    return names;
}

// Goes through the template once from left to right and never rescans inserted text, so a file
// called "{name}" is printed as it is. The variables match in any letter case; other text in
// braces is copied unchanged.
std::string fillLineTemplate(const std::string& lineTemplate, const std::string& file, const std::string& name)
{
    static const std::string fileVariable = "{file}";
    static const std::string nameVariable = "{name}";
    std::string line;
    std::size_t position = 0;
    while (position < lineTemplate.size())
    {
        if (holdsAt(lineTemplate, position, fileVariable))
        {
            line += file;
            position += fileVariable.size();
        }
        else if (holdsAt(lineTemplate, position, nameVariable))
        {
            line += name;
            position += nameVariable.size();
        }
        else
        {
            line += lineTemplate[position++];
        }
    }
    return line;
}

// Says whether at least one module path contains an input. A process whose modules cannot be
// listed counts as having none.
bool processHasModule(int processId, const OpenedProcess& process, const std::vector<std::string>& inputs,
                      const Settings& settings, std::ostream& err)
{
    std::vector<ModuleEntry> modules;
    std::uint32_t error = 0;
    if (!process.modules(modules, error))
    {
        if (settings.verbose > 0)
            err << "Couldn't enumerate modules for PID: " << processId << ", error code: " << error << '\n';
        return false;
    }
    for (const ModuleEntry& module : modules)
    {
        // An empty path marks a module whose name could not be read; the remaining modules may
        // still match, so the search goes on.
        if (module.path.empty())
        {
            if (settings.verbose > 0)
                err << "Couldn't get module name for PID : " << processId << " HMODULE: " << module.handle
                    << ", error code: " << module.error << '\n';
            continue;
        }
        if (containsAny(module.path, inputs))
            return true;
    }
    return false;
}

void findLockingProcesses(const ProcessStatus& processes, const Settings& settings, const DisplayNameMap& names,
                          ResultSet& result, std::ostream& err)
{
    std::vector<int> ids;
    std::uint32_t error = 0;
    // Without the list of processes there is nothing to search, so this failure ends the run,
    // whereas one process that cannot be opened is merely passed over.
    if (!processes.processIds(ids, error))
        throw win32_error("Couldn't enumerate processes", error);

    for (const int processId : ids)
    {
        const std::optional<OpenedProcess> process = processes.open(processId, error);
        if (!process)
        {
            if (settings.verbose > 0)
                err << "Couldn't open process with PID: " << processId << ", error code: " << error << '\n';
            continue;
        }
        // Quick mode looks at neither modules nor inputs. It stores the lower-case file name
        // instead of the path, so {file} later prints just that name.
        if (settings.quickMode())
        {
            std::string path;
            if (process->executablePath(path, error))
            {
                const std::string name = getLowercaseFileName(path);
                if (names.count(name))
                    result.insert(name);
            }
        }
        else if (processHasModule(processId, *process, settings.inputs, settings, err))
        {
            std::string path;
            if (process->executablePath(path, error))
                result.insert(path);
            else if (settings.verbose > 0)
                err << "Couldn't get process name for PID : " << processId << ", error code: " << error << '\n';
        }
    }
}

void writeOutput(const ResultSet& result, const Settings& settings, const DisplayNameMap& names, std::ostream& out)
{
    // Returns before the output file is opened, so an empty result writes no header or footer and
    // leaves an existing file untouched.
    if (result.empty())
        return;
    std::ofstream file;
    if (!settings.output.empty())
    {
        file.open(settings.output, std::ios::binary | std::ios::trunc);
        if (!file)
            return;
    }
    std::ostream& target = settings.output.empty() ? out : file;

    if (!settings.header.empty())
        target << settings.header << '\n';
    for (const std::string& entry : result)
    {
        // Works for full paths and for quick mode's bare names alike. With "run" -> "Runner", the
        // entry "/opt/App/Run" and the template "{name}: {file}" give "Runner: /opt/App/Run";
        // without a display name, "run" is printed.
        std::string name = getLowercaseFileName(entry);
        const auto display = names.find(name);
        if (display != names.end())
            name = display->second;
        target << fillLineTemplate(settings.line, entry, name) << '\n';
    }
    if (!settings.footer.empty())
        target << settings.footer << '\n';
    target.flush();
}

// Turns exceptions into codes below those of help (-1) and version (-2), so the caller can tell
// them from a count. win32_error is itself a std::exception and must be caught first, or its error
// code would be lost from the message.
int run(const std::vector<std::string>& arguments, const ProcessStatus& processes, std::ostream& out, std::ostream& err)
{
    try
    {
        return runChecked(arguments, processes, out, err);
    }
    catch (const win32_error& error)
    {
        err << "Program failed with the exception: " << error.what() << ", error code: " << error.code() << '\n';
        return -3;
    }
    catch (const std::exception& error)
    {
        err << "Program failed with the exception: " << error.what() << '\n';
        return -4;
    }
    catch (...)
    {
        err << "Unknown exception." << '\n';
        return -5;
    }
}

// An exit status holds one byte, so negative codes are moved to its top: -1 becomes 255 and -5
// becomes 251. Counts stop at 250 to stay clear of them; 300 results give 250. A new code below -5
// would need a lower cap.
int toExitStatus(int result)
{
    if (result < 0)
        return 256 + result;
    return std::min(result, 250);
}

} // namespace lockfind
