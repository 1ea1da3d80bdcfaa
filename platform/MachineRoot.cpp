/*
 * Builds host paths below a configurable root, with one separator at each joint.
 */
#include "platform/MachineRoot.h"

#include <cstdlib>

namespace platform {

std::string machineRoot()
{
    const char* value = std::getenv("ZELVO_ROOT");
    std::string root = value ? value : "";
    // The size check keeps a lone slash, so "///" ends as "/" and "/srv//" as "/srv".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root.empty() ? "/" : root;
}

std::string underMachineRoot(const std::string& relative)
{
    std::string rest = relative;
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    const std::string root = machineRoot();
    if (rest.empty())
        return root;
    return root == "/" ? "/" + rest : root + "/" + rest;
}

} // namespace platform
