// lockfind: lists the running programs that hold given files (see LockFinder.h).
#include "tools/lockfind/LockFinder.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const lockfind::ProcessStatus processes;
    const int result = lockfind::run(arguments, processes, std::cout, std::cerr);
    std::cout.flush();
    return lockfind::toExitStatus(result);
}
