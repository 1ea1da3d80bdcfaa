// zelvoupdater: installs, updates or uninstalls one game distribution in one folder.
#include "updater/program/BaseApp.h"

int main(int argc, char** argv)
{
    return Patcher::updaterMain(argc, argv);
}
