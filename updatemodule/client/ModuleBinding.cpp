/*
 * Loads the update module as a shared library, resolves its exports by name and shares one
 * complete binding across the process. bind() runs the steps in order: the kept binding if the
 * path matches, else load(), then lookUp() once there is a library. One mutex guards the kept
 * binding and another the log sink, so load() and lookUp() can log while bind() holds the first.
 * Failures are written to the log, and the caller gets a result code.
 */
#include "updatemodule/client/ModuleBinding.h"

#include "platform/Process.h"
#include "updatemodule/HostKeeper.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updateclient {

namespace {

std::mutex& bindingMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: the process's exit does not unload the module, whose exit handler ends its
// runs and downloads while a thread given up at the stop may still be returning through its code.
std::shared_ptr<const ModuleBinding>& keptBinding()
{
    static std::shared_ptr<const ModuleBinding>& kept = *new std::shared_ptr<const ModuleBinding>;
    return kept;
}

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: a thread given up at the stop may still log at the exit.
ModuleBinding::LogSink& logSink()
{
    static ModuleBinding::LogSink& sink = *new ModuleBinding::LogSink;
    return sink;
}

bool writableByOthers(const struct stat& status)
{
    // Group write counts as well as world write: mode 0755 passes, 0775 does not.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Collects absent names instead of stopping at the first, so one log line can list them all, as in
// "updater_pause, updater_resume". The pointer of an absent export is left null.
template<typename Pointer>
void lookUpOne(void* library, const char* name, Pointer& pointer, std::string& missing)
{
    pointer = reinterpret_cast<Pointer>(::dlsym(library, name));
    if (!pointer)
        missing += std::string(missing.empty() ? "" : ", ") + name;
}

} // namespace

void ModuleBinding::setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    logSink() = std::move(sink);
}

void ModuleBinding::log(const std::string& text)
{
    // The sink runs with this mutex held, so it must not call log() or setLogSink() itself. In
    // return, once setLogSink() is back, the former sink is no longer running and gets no more
    // calls.
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (logSink())
        logSink()(text);
    else
        std::cerr << "update module client: " << text << std::endl;
}

bool ModuleBinding::isTrustedByRoot(const std::string& file, std::string& why)
{
    struct stat status
    {};
    // lstat() does not follow a symbolic link, so a link in the place of the file is turned down
    // below as not a regular file.
    if (::lstat(file.c_str(), &status) != 0)
    {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode))
    {
        why = "not a regular file";
        return false;
    }
    if (status.st_uid != 0 || writableByOthers(status))
    {
        why = "the file is not root's alone";
        return false;
    }
    const std::size_t slash = file.rfind('/');
    // For "/m.so" the slash is at 0 and substr() would give an empty name, hence the explicit "/".
    // The folder matters because whoever may write to it can put another file under the same name.
    const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    if (::stat(folder.c_str(), &status) != 0)
    {
        why = std::strerror(errno);
        return false;
    }
    if (status.st_uid != 0 || writableByOthers(status))
    {
        why = "its folder is not root's alone";
        return false;
    }
    return true;
}

std::shared_ptr<const ModuleBinding> ModuleBinding::bind(const std::string& file, int& result)
{
    // Held through the whole load, so threads that bind the same path at once do not load it
    // twice: the later one finds the kept binding.
    std::lock_guard<std::mutex> lock(bindingMutex());
    std::shared_ptr<const ModuleBinding>& kept = keptBinding();
    if (kept && kept->file() == file)
    {
        result = 0;
        return kept;
    }
    std::shared_ptr<ModuleBinding> binding(new ModuleBinding(file));
    binding->load();
    if (binding->loaded())
        binding->lookUp();
    // A refused path, a failed load and an absent export all give kExportMissing; the log tells
    // them apart.
    result = binding->complete() ? 0 : kExportMissing;
    // Only a complete binding is kept, so after a failure the next bind() tries again from the
    // start. Replacing the kept one for another path drops just this reference; its holders keep
    // the former library open.
    if (binding->complete())
        kept = binding;
    return binding;
}

ModuleBinding::ModuleBinding(std::string file) : file_(std::move(file))
{
}

ModuleBinding::~ModuleBinding()
{
    // Gives back the one reference that load() took, by either of its dlopen() calls; the library
    // stays mapped while others hold it.
    if (library_)
        ::dlclose(library_);
}

void ModuleBinding::load()
{
    if (file_.empty() || file_[0] != '/')
    {
        log("the update module is not loaded: its path is not absolute: " + file_);
        return;
    }
    // With RTLD_NOLOAD this succeeds only if the library is already in the process. It still adds
    // a reference, and as it brings in no new code, the ownership check below is left to a first
    // load.
    library_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library_)
        return;
    std::string why;
    if (::geteuid() == 0 && !isTrustedByRoot(file_, why))
    {
        log("the update module " + file_ + " is not loaded: " + why);
        return;
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the module's names out of the lookup for other libraries.
    library_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_)
    {
        // dlerror() may return null, and a std::string must not be built from that, so the path
        // stands in.
        const char* error = ::dlerror();
        log("the update module cannot be loaded: " + std::string(error ? error : file_));
    }
}

void ModuleBinding::lookUp()
{
    std::string missing;
    ModuleExports& e = exports_;
    lookUpOne(library_, "updater_create", e.create, missing);
    lookUpOne(library_, "updater_destroy", e.destroy, missing);
    lookUpOne(library_, "updater_start", e.start, missing);
    lookUpOne(library_, "updater_finish", e.finish, missing);
    lookUpOne(library_, "updater_pause", e.pause, missing);
    lookUpOne(library_, "updater_resume", e.resume, missing);
    lookUpOne(library_, "updater_get_status", e.getStatus, missing);
    lookUpOne(library_, "download_url_to_file", e.downloadUrlToFile, missing);
    lookUpOne(library_, "get_error_list", e.getErrorList, missing);
    lookUpOne(library_, "delete_error_list", e.deleteErrorList, missing);
    lookUpOne(library_, "get_error_msg_list", e.getErrorMsgList, missing);
    lookUpOne(library_, "delete_error_msg_list", e.deleteErrorMsgList, missing);
    lookUpOne(library_, "updater_get_max_speed", e.getMaxSpeed, missing);
    lookUpOne(library_, "updater_set_max_speed", e.setMaxSpeed, missing);
    lookUpOne(library_, "updater_get_total_max_speed", e.getTotalMaxSpeed, missing);
    lookUpOne(library_, "updater_set_total_max_speed", e.setTotalMaxSpeed, missing);
    lookUpOne(library_, "updater_get_max_speed_limit", e.getMaxSpeedLimit, missing);
    lookUpOne(library_, "updater_set_max_speed_limit", e.setMaxSpeedLimit, missing);
    complete_ = missing.empty();
    if (!complete_)
        log("the update module " + file_ + " lacks the exports: " + missing);
}

} // namespace updateclient

// C linkage keeps the name unmangled, so it can be looked up as written here. The local has a name
// so that it lives to the closing brace, where its destructor runs.
extern "C" void zelvo_host_keep_child(pid_t pid, uid_t identity)
{
    // Ours and uncollected: its record, dropped here, hands it to this program's keeper.
    const platform::Process dropped = platform::Process::ofChild(pid, identity);
}
