/* qiv-hold: a plain C host (no keeper of its own) that leaves libqivUpdater.so a run held by a
 * peer that never answers.
 *   qiv-hold <library> <root URL> <game folder> <log file> destroy|exit|unload <peer descriptor>
 * Starts a full update and waits (up to 30 s) until the peer's descriptor is readable: the run
 * has reached the peer (a connection, or a name query). Then "destroy" destroys the updater and
 * prints "destroyed in <ms> ms"; "exit" calls exit(0) with the run under way; "unload" unloads the
 * library with the run under way, prints "unloaded", then exits. 3 when the run could not be
 * set up, 4 when it never reached the peer. */
#include "updatemodule/qivUpdater.h"

#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static wchar_t* wide(const char* text)
{
    size_t size = strlen(text) + 1;
    wchar_t* copy = calloc(size, sizeof(wchar_t));
    if (copy)
        mbstowcs(copy, text, size);
    return copy;
}

static long long nowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char** argv)
{
    if (argc != 7)
    {
        fprintf(stderr, "usage: qiv-hold <library> <root URL> <game folder> <log file> destroy|exit|unload <fd>\n");
        return 64;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    qiv_updater_handle (*create)(const wchar_t*, const wchar_t*, int, const uint16_t*, const wchar_t*, const char*, int,
                                 const char*, const char*);
    int (*start)(qiv_updater_handle);
    void (*destroy)(qiv_updater_handle);
    if (!library)
        return 3;
    *(void**)&create = dlsym(library, "updater_create");
    *(void**)&start = dlsym(library, "updater_start");
    *(void**)&destroy = dlsym(library, "updater_destroy");
    if (!create || !start || !destroy)
        return 3;
    wchar_t* root = wide(argv[2]);
    wchar_t* folder = wide(argv[3]);
    wchar_t* log = wide(argv[4]);
    qiv_updater_handle updater = create(root, folder, 0, NULL, log, "", 0, NULL, NULL);
    if (!updater || start(updater) != 0)
        return 3;
    struct pollfd peer = {atoi(argv[6]), POLLIN, 0};
    if (poll(&peer, 1, 30000) != 1)
        return 4;
    fflush(stdout);
    if (strcmp(argv[5], "exit") == 0)
        exit(0);
    if (strcmp(argv[5], "unload") == 0)
    {
        dlclose(library);
        printf("unloaded\n");
        return 0;
    }
    const long long before = nowMs();
    destroy(updater);
    printf("destroyed in %lld ms\n", nowMs() - before);
    dlclose(library);
    return 0;
}
