// zelvo-launcher: starts the program named on its command line in that program's folder and
// ends with its exit code.
#include "launcher/Launcher.h"

int main(int argc, char** argv)
{
    return launcher::runLauncher(launcher::rawCommandLine(argc, argv));
}
