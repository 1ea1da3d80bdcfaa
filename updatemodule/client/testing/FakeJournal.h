// For tests only: the journal of the stand-in update module (FakeModule.cpp) loaded from a file,
// one call a line. The module must already be in the process (a client bound it).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace fakeqiv {

inline void* loaded(const std::string& file)
{
    return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

inline std::vector<std::string> journal(const std::string& file)
{
    std::vector<std::string> lines;
    void* library = loaded(file);
    if (!library)
        return lines;
    using Read = char* (*)();
    if (auto read = reinterpret_cast<Read>(::dlsym(library, "fake_qiv_journal")))
    {
        char* text = read();
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::free(text);
    }
    ::dlclose(library);
    return lines;
}

inline void clearJournal(const std::string& file)
{
    void* library = loaded(file);
    if (!library)
        return;
    using Clear = void (*)();
    if (auto clear = reinterpret_cast<Clear>(::dlsym(library, "fake_qiv_clear_journal")))
        clear();
    ::dlclose(library);
}

// The journal without its "status" lines.
inline std::vector<std::string> calls(const std::string& file)
{
    std::vector<std::string> lines = journal(file);
    lines.erase(std::remove(lines.begin(), lines.end(), "status"), lines.end());
    return lines;
}

inline long polls(const std::string& file)
{
    const std::vector<std::string> lines = journal(file);
    return std::count(lines.begin(), lines.end(), "status");
}

} // namespace fakeqiv
