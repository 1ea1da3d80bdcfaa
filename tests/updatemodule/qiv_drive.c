/* qiv-drive: runs one update through libqivUpdater.so, in C, by the library's own header.
 *   qiv-drive <library> <root URL> <game folder> <update type> <log file>
 * Loads the library by its absolute path, starts the run, polls the status every 50 ms until
 * the run ends, and prints one line per distinct whole percent ("progress <percent>") and at
 * the end "result <code> progress <percent> errors <list>". Exits with the run's code (0). */
#include "updatemodule/qivUpdater.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct Api
{
    qiv_updater_handle (*create)(const wchar_t*, const wchar_t*, int, const uint16_t*, const wchar_t*, const char*, int,
                                 const char*, const char*);
    int (*start)(qiv_updater_handle);
    int (*status)(qiv_updater_handle, unsigned char*, unsigned char*, wchar_t*, unsigned, float*, float*, uint64_t*,
                  uint64_t*, float*, uint64_t*, uint64_t*, uint64_t*, uint64_t*);
    void (*destroy)(qiv_updater_handle);
    char* (*errors)(qiv_updater_handle);
    void (*freeErrors)(void*);
};

static wchar_t* wide(const char* text)
{
    size_t size = strlen(text) + 1;
    wchar_t* copy = calloc(size, sizeof(wchar_t));
    if (copy)
        mbstowcs(copy, text, size);
    return copy;
}

static int bind(void* library, struct Api* api)
{
    *(void**)&api->create = dlsym(library, "updater_create");
    *(void**)&api->start = dlsym(library, "updater_start");
    *(void**)&api->status = dlsym(library, "updater_get_status");
    *(void**)&api->destroy = dlsym(library, "updater_destroy");
    *(void**)&api->errors = dlsym(library, "get_error_list");
    *(void**)&api->freeErrors = dlsym(library, "delete_error_list");
    return api->create && api->start && api->status && api->destroy && api->errors && api->freeErrors;
}

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        fprintf(stderr, "usage: qiv-drive <library> <root URL> <game folder> <update type> <log file>\n");
        return 64;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    struct Api api;
    if (!library || !bind(library, &api))
    {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 65;
    }
    wchar_t* root = wide(argv[2]);
    wchar_t* folder = wide(argv[3]);
    wchar_t* log = wide(argv[5]);
    qiv_updater_handle updater = api.create(root, folder, atoi(argv[4]), NULL, log, "", 0, NULL, NULL);
    if (!updater || api.start(updater) != 0)
        return 66;
    unsigned char running = 1;
    float progress = 0;
    int shown = -1;
    int code = 0;
    const struct timespec period = {0, 50 * 1000 * 1000};
    while (running)
    {
        nanosleep(&period, NULL);
        code = api.status(updater, &running, NULL, NULL, 0, NULL, NULL, NULL, NULL, &progress, NULL, NULL, NULL, NULL);
        if ((int)progress != shown)
        {
            shown = (int)progress;
            printf("progress %d\n", shown);
        }
    }
    char* errors = api.errors(updater);
    printf("result %d progress %.1f errors %s\n", code, progress, errors ? errors : "");
    api.freeErrors(errors);
    api.destroy(updater);
    free(root);
    free(folder);
    free(log);
    dlclose(library);
    return code;
}
