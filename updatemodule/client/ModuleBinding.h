// The update module (libqivUpdater.so) bound into the process: the library and the pointers of
// the 18 exports the client uses, each null when the library lacks it.
//
// The library is loaded by absolute path only, never through the library search path: a
// library already in the process is taken first (RTLD_NOLOAD), else it is loaded with
// RTLD_NOW | RTLD_LOCAL. Run as root, only a regular file owned by root in a folder owned by
// root, neither of them writable by group or others, is loaded.
//
// A complete binding is kept for the rest of the process, its exit included (the module is not
// unloaded then), as the module's own threads may outlive any one caller. An incomplete one
// (missing library or export) is reported to the client's log and answered with 1013, and is
// not kept: the next bind tries again, so a library put back in place is taken by the next run.
// Any thread (one process-wide mutex).
#pragma once

#include "updatemodule/qivUpdater.h"

#include <functional>
#include <memory>
#include <string>

namespace updateclient {

struct ModuleExports
{
    decltype(&updater_create) create = nullptr;
    decltype(&updater_destroy) destroy = nullptr;
    decltype(&updater_start) start = nullptr;
    decltype(&updater_finish) finish = nullptr;
    decltype(&updater_pause) pause = nullptr;
    decltype(&updater_resume) resume = nullptr;
    decltype(&updater_get_status) getStatus = nullptr;
    decltype(&download_url_to_file) downloadUrlToFile = nullptr;
    decltype(&get_error_list) getErrorList = nullptr;
    decltype(&delete_error_list) deleteErrorList = nullptr;
    decltype(&get_error_msg_list) getErrorMsgList = nullptr;
    decltype(&delete_error_msg_list) deleteErrorMsgList = nullptr;
    // Bound and never called.
    decltype(&updater_get_max_speed) getMaxSpeed = nullptr;
    decltype(&updater_set_max_speed) setMaxSpeed = nullptr;
    decltype(&updater_get_total_max_speed) getTotalMaxSpeed = nullptr;
    decltype(&updater_set_total_max_speed) setTotalMaxSpeed = nullptr;
    decltype(&updater_get_max_speed_limit) getMaxSpeedLimit = nullptr;
    decltype(&updater_set_max_speed_limit) setMaxSpeedLimit = nullptr;
};

class ModuleBinding
{
public:
    static constexpr int kExportMissing = 1013;

    using LogSink = std::function<void(const std::string&)>;

    // The binding for the library file (an absolute host path): the kept one when it is
    // complete, else a new attempt. Never null; result is 0 or kExportMissing.
    static std::shared_ptr<const ModuleBinding> bind(const std::string& file, int& result);

    // Where the client reports what it cannot bind (standard error until set). Any thread.
    static void setLogSink(LogSink sink);
    static void log(const std::string& text);

    // Whether a root process may load the file: a regular file (no link) owned by root in a
    // folder owned by root, neither writable by group or others. why: the reason when not.
    static bool isTrustedByRoot(const std::string& file, std::string& why);

    ModuleBinding(const ModuleBinding&) = delete;
    ModuleBinding& operator=(const ModuleBinding&) = delete;
    ~ModuleBinding();

    const ModuleExports& exports() const { return exports_; }
    const std::string& file() const { return file_; }
    bool loaded() const { return library_ != nullptr; }
    bool complete() const { return complete_; }

private:
    explicit ModuleBinding(std::string file);
    void load();
    void lookUp();

    std::string file_;
    void* library_ = nullptr;
    ModuleExports exports_;
    bool complete_ = false;
};

} // namespace updateclient
