// updater: the update-module client. It binds the update module (see ModuleBinding.h), creates
// a module updater for the game folder and, when asked, a second one that brings the security
// component's launcher files into the launcher's folder, and drives both as one: started,
// polled, paused and resumed (the game folder's only), finished, destroyed.
//
// Results are the module's own codes, passed on unchanged, or 1002 when the export an
// operation needs is not bound (a missing library included). One object lives for one run and
// is used by one thread at a time; different objects may run on different threads.
#pragma once

#include "updatemodule/client/ModuleBinding.h"
#include "updatemodule/client/UpdaterParams.h"
#include "updatemodule/client/VersionList.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class updater
{
public:
    static constexpr int kNotBound = 1002;

    // Binds libqivUpdater.so from the running program's folder.
    explicit updater(const updater_params& params);
    // Binds the given library file (an absolute host path). stopped: when it holds, the fetch
    // of the launcher's version list is given up (within a tenth of a second): a name lookup
    // may hold it long, and the module has no stop for it.
    updater(const updater_params& params, const std::string& moduleFile, std::function<bool()> stopped = {});
    // Destroys both module updaters (waiting for their threads).
    ~updater();
    updater(const updater&) = delete;
    updater& operator=(const updater&) = delete;

    // libqivUpdater.so in the folder of the running program.
    static std::string defaultModuleFile();

    // The game-folder updater's start result; without one, the launcher updater's; without
    // either, 1002.
    int startUpdate();
    // Finishes the launcher updater, then the game-folder updater, whose result it returns
    // (the module's null-handle code when there is none).
    int finishUpdate();
    int pauseUpdate();
    int resumeUpdate();

    // Any out argument may be null. running stays true until both updaters have stopped; the
    // game-folder updater's error comes before the launcher's. Sizes beyond the signed range
    // are given as its largest value.
    int queryStatus(bool* running, bool* checked, std::wstring* fileName, float* itemValue, float* speed,
                    std::int64_t* fileSize, std::int64_t* fileDone, float* progress, std::int64_t* total,
                    std::int64_t* processed, std::int64_t* toDownload, std::int64_t* downloaded);

    // The module's error list texts of both updaters ("<code>/<system error>; " each).
    std::string errorCodes();
    // Their messages on one line: line breaks become ";", ";;" collapses to ";".
    std::wstring errorMessages();

    // 0, or 1013 when the library or one of its exports was missing.
    int bindResult() const { return bindResult_; }
    bool hasUpdater() const { return m_handle != nullptr; }
    bool hasLauncherUpdater() const { return m_launcherHandle != nullptr; }

    // The launcher's folder URL for a launcher URL "<base>/<key>": "<base>/<version>/" with the
    // version that the list at "<base>/version.txt" names for the key; empty when the URL has
    // no separator, the list cannot be fetched or read, lacks the key, or names a version that
    // is no plain name.
    static std::wstring resolveLauncherUrl(decltype(&download_url_to_file) download, const std::wstring& launcherUrl);

    // Downloads url into a private temporary folder of this call, reads it as a version list
    // and removes it. False without a download function, on a failed download or no entries.
    static bool readVersionList(decltype(&download_url_to_file) download, const std::wstring& url,
                                updateclient::VersionList& list);

private:
    void create();
    // resolveLauncherUrl on a thread of its own, which keeps the module bound and owns what it
    // uses; given up (empty) once stopped_ holds. The module ends the download at the host's exit.
    std::wstring resolveLauncherUrlUnlessStopped(const std::wstring& launcherUrl);
    const updateclient::ModuleExports& exports() const { return binding_->exports(); }

    updater_params params_;
    std::shared_ptr<const updateclient::ModuleBinding> binding_;
    std::function<bool()> stopped_;
    int bindResult_ = 0;
    qiv_updater_handle m_handle = nullptr;
    qiv_updater_handle m_launcherHandle = nullptr;
};
