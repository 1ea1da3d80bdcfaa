// zelvo-demo-distribution: writes a demo distribution for the updater program, with a
// manifest of the files an install must produce. A test peer, not part of the system.
//   zelvo-demo-distribution --out DIR --version V [--files N] [--size BYTES] [--stages K] [--seed S]
// Exit codes: 0 written; 2 a bad command line; 1 the distribution could not be written.
#include "demo/distribution/DemoDistribution.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Goes to standard output for --help, and to standard error below the message when the command
// line is refused.
const char* const usage =
    "usage: zelvo-demo-distribution --out DIR --version V [--files N] [--size BYTES] [--stages K] [--seed S]\n"
    "Writes into DIR version-info.txt, the control files, the items and manifest.txt\n"
    "(\"<path> <sha1>\" of every file an install places). Defaults: 12 files of about 65536 bytes,\n"
    "1 stage, seed 1.\n";

// Accepts text only when std::stoll consumed every character of it: "12x" gives used 2 against a
// size of 3 and is refused. A sign passes, so "-5" is returned as -5.
std::int64_t number(const std::string& option, const std::string& text)
{
    std::size_t used = 0;
    long long value = 0;
    try
    {
        value = std::stoll(text, &used, 10);
    }
    catch (const std::exception&)
    {
        // Text without digits and a value too large for long long both arrive here, and the zero
        // makes the check below refuse them.
        used = 0;
    }
    if (used == 0 || used != text.size())
        throw std::invalid_argument(option + " needs a number, not '" + text + "'");
    return value;
}

struct CommandLine
{
    std::string out;
    demo::DemoOptions options;
};

CommandLine parse(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h")
        {
            std::cout << usage;
            std::exit(0);
        }
        // --help is tested before this because it takes no value.
        if (i + 1 >= argc)
            throw std::invalid_argument(option + " needs a value");
        const std::string value = argv[++i];
        // Counts are capped at 1000000 before the cast to int, so 4294967297 files become 1000000
        // instead of wrapping to 1. The seed keeps its low 32 bits. An option given twice takes
        // its last value.
        if (option == "--out")
            line.out = value;
        else if (option == "--version")
            line.options.version = value;
        else if (option == "--files")
            line.options.files = static_cast<int>(std::min<std::int64_t>(number(option, value), 1000000));
        else if (option == "--size")
            line.options.size = number(option, value);
        else if (option == "--stages")
            line.options.stages = static_cast<int>(std::min<std::int64_t>(number(option, value), 1000000));
        else if (option == "--seed")
            line.options.seed = static_cast<std::uint32_t>(number(option, value));
        else
            throw std::invalid_argument("unknown option " + option);
    }
    if (line.out.empty())
        throw std::invalid_argument("--out is required");
    // Called inside parse(), so that an exception from it ends in exit code 2 with the usage text,
    // before anything is written.
    demo::checkDemoOptions(line.options);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine line;
    try
    {
        line = parse(argc, argv);
    }
    catch (const std::exception& error)
    {
        std::cerr << "zelvo-demo-distribution: " << error.what() << "\n" << usage;
        return 2;
    }
    try
    {
        demo::writeDemoDistribution(line.out, line.options);
    }
    catch (const std::exception& error)
    {
        std::cerr << "zelvo-demo-distribution: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
