// For tests only: a stand-in update module built from the module's own header. An updater's
// root URL names a script file that says what it answers; without one (a folder, an address,
// nothing) it runs for one poll and ends with 0, or, for an empty root URL, fails with updateFailed.
//
// Script lines:
//   status <field>=<value>...   one status; fields running checked name item speed size done
//                               progress total processed todo got (the sizes), code (the
//                               result) and polls (how many polls it lasts, 1 by default).
//                               The last status holds until the updater is finished; a paused
//                               updater holds its status too.
//   start <code>  finish <code> the results of updater_start and updater_finish (0 by default)
//   errors <text>               get_error_list's text
//   messages <text>             get_error_msg_list's text ("\n" and "\r" stand for line breaks)
//   create-fails                updater_create answers null
// Every call is journaled ("create <root>|<dest>|<type>|<log>", "start", "status", "pause",
// "resume", "finish", "destroy", "download <url> -> <file>"): read with fake_qiv_journal, and appended to
// the file named by ZELVO_FAKE_QIV_JOURNAL when it is set.
// download_url_to_file copies a host file or pipe (the URL up to "?") and answers 2 for anything
// else.
#include "updatemodule/ErrorCode.h"
#include "updatemodule/qivUpdater.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

// One updater's script and its place in it. updater_create fills steps with at least one entry
// before handing the object out, and the other calls rely on that when they read steps[step].
struct qiv_updater
{
    struct Status
    {
        bool running = true;
        bool checked = false;
        std::wstring name;
        float item = 0;
        float speed = 0;
        float progress = 0;
        std::uint64_t sizes[6] = {};
        int code = 0;
        int polls = 1;
    };

    // Held by the calls that read or change the updater, so a test may poll from one thread and
    // pause from another.
    std::mutex mutex;
    std::vector<Status> steps;
    // Moves only forward, and only in updater_get_status.
    std::size_t step = 0;
    // Polls already answered from the current step; back to 0 when the step changes.
    int pollsDone = 0;
    int startCode = 0;
    int finishCode = 0;
    bool started = false;
    bool paused = false;
    bool finished = false;
    std::string errors;
    std::wstring messages;
};

namespace {

// Guards journalText and the appends to the journal file. The calls write their journal line
// before they lock an updater, so the two mutexes are not held together.
std::mutex journalMutex;
std::string journalText;

// Characters from 0x80 up become "?", so script and download paths must be plain ASCII to be
// found. A null pointer gives an empty string.
std::string narrow(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* c = text; c && *c; ++c)
        out += static_cast<char>(*c < 0x80 ? *c : '?');
    return out;
}

// Widens byte by byte without decoding: a two-byte UTF-8 character in a script becomes two wide
// characters.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

void journal(const std::string& line)
{
    std::lock_guard<std::mutex> lock(journalMutex);
    journalText += line + "\n";
    if (const char* file = std::getenv("ZELVO_FAKE_QIV_JOURNAL"))
    {
        // Opened and closed for each line while the lock is held, so the line has been handed to
        // the file before the journaled call goes on.
        std::ofstream out(file, std::ios::app);
        out << line << "\n";
    }
}

std::string unescape(std::string text)
{
    // Each search resumes after the inserted break, so replaced text is not scanned again in the
    // same pass.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\n", "\n"}, {"\\r", "\r"}})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

// Fields are split at blanks, so a value, such as a file name, cannot contain one. Unknown names
// are ignored; numeric fields must hold a number, as the std::sto functions throw otherwise.
qiv_updater::Status parseStatus(std::istringstream& fields)
{
    qiv_updater::Status status;
    static const char* const sizeNames[6] = {"size", "done", "total", "processed", "todo", "got"};
    for (std::string field; fields >> field;)
    {
        const std::size_t equals = field.find('=');
        const std::string name = field.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : field.substr(equals + 1);
        if (name == "running")
            status.running = value == "1";
        else if (name == "checked")
            status.checked = value == "1";
        else if (name == "name")
            status.name = wide(value);
        else if (name == "item")
            status.item = std::stof(value);
        else if (name == "speed")
            status.speed = std::stof(value);
        else if (name == "progress")
            status.progress = std::stof(value);
        else if (name == "code")
            status.code = std::stoi(value);
        else if (name == "polls")
            status.polls = std::stoi(value);
        for (int i = 0; i < 6; ++i)
            if (name == sizeNames[i])
                status.sizes[i] = std::stoull(value);
    }
    return status;
}

// False when the script asks for a failed creation.
bool readScript(const std::string& path, qiv_updater& updater)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream words(line);
        std::string word;
        words >> word;
        std::string rest;
        // std::ws drops the blanks after the keyword, and the rest of the line keeps its inner
        // blanks. A keyword alone leaves rest empty.
        std::getline(words >> std::ws, rest);
        if (word == "status")
        {
            std::istringstream fields(rest);
            updater.steps.push_back(parseStatus(fields));
        }
        else if (word == "start")
            updater.startCode = std::stoi(rest);
        else if (word == "finish")
            updater.finishCode = std::stoi(rest);
        else if (word == "errors")
            updater.errors = unescape(rest);
        else if (word == "messages")
            updater.messages = wide(unescape(rest));
        else if (word == "create-fails")
            return false;
    }
    // Blank lines and lines with an unknown first word have been passed over without effect.
    return true;
}

bool isFile(const std::string& path)
{
    // The struct keyword is required, because the function stat hides the type of the same name.
    struct stat status
    {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isPipe(const std::string& path)
{
    struct stat status
    {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

} // namespace

extern "C" {

// Chooses the whole course of the updater from the root URL, once; later edits to the script file
// have no effect on it. The call is journaled before anything can fail, so a null answer still
// leaves its "create" line. The unnamed parameters are ignored.
QIV_UPDATER_API qiv_updater_handle updater_create(const wchar_t* rootURL, const wchar_t* destDir, int updateType,
                                                  const uint16_t*, const wchar_t* logFile, const char*, int,
                                                  const char*, const char*)
{
    const std::string root = narrow(rootURL);
    journal("create " + root + "|" + narrow(destDir) + "|" + std::to_string(updateType) + "|" + narrow(logFile));
    auto updater = std::make_unique<qiv_updater>();
    if (isFile(root))
    {
        if (!readScript(root, *updater))
            return nullptr;
    }
    else if (root.empty())
    {
        // A single step that is also the last one, so each poll gives the same failure code, even
        // before updater_start.
        qiv_updater::Status failed;
        failed.running = false;
        failed.code = updatemodule::error::updateFailed;
        updater->steps.push_back(failed);
    }
    else
    {
        // The default step lasts one poll. After a successful start the first poll reports
        // running, and the second reports not running with progress 100.
        updater->steps.push_back(qiv_updater::Status());
        qiv_updater::Status done;
        done.running = false;
        done.checked = true;
        done.progress = 100;
        updater->steps.push_back(done);
    }
    // A script may hold no status line, yet polls, pause and resume read a step unconditionally.
    // This one stays running until updater_finish.
    if (updater->steps.empty())
        updater->steps.push_back(qiv_updater::Status());
    // The caller owns the object from here on and gives it back through updater_destroy.
    return updater.release();
}

#ifndef FAKE_QIV_WITHOUT_START
// Compiled out when FAKE_QIV_WITHOUT_START is defined, which gives a library lacking just this
// symbol.
QIV_UPDATER_API int updater_start(qiv_updater_handle updater)
{
    journal("start");
    if (!updater)
        return updatemodule::error::nullHandle;
    std::lock_guard<std::mutex> lock(updater->mutex);
    // With a non-zero start code the updater counts as not started: polls report it as not running
    // and its steps do not advance.
    updater->started = updater->startCode == 0;
    return updater->startCode;
}
#endif

// Answers from the current step first and advances afterwards, so a poll's effect on the script
// shows in the next call. The output pointers may be null, and those are skipped.
QIV_UPDATER_API int updater_get_status(qiv_updater_handle updater, unsigned char* running, unsigned char* checkFinished,
                                       wchar_t* currentFile, unsigned currentFileCapacity, float* fileProgress,
                                       float* currentSpeed, uint64_t* fileSize, uint64_t* fileReceived,
                                       float* totalProgress, uint64_t* totalSize, uint64_t* processedSize,
                                       uint64_t* totalDownloadSize, uint64_t* downloadedSize)
{
    journal("status");
    if (!updater)
        return updatemodule::error::nullHandle;
    std::lock_guard<std::mutex> lock(updater->mutex);
    // A copy, so the code returned at the end belongs to the same step as the fields filled in,
    // even when step has moved on.
    const qiv_updater::Status status = updater->steps[updater->step];
    // The script's flag shows only between a successful start and the finish. A pause does not
    // clear it.
    if (running)
        *running = updater->started && !updater->finished && status.running;
    if (checkFinished)
        *checkFinished = status.checked;
    if (currentFile && currentFileCapacity > 0)
    {
        const std::wstring name = status.name.substr(0, currentFileCapacity);
        std::wmemcpy(currentFile, name.c_str(), name.size() + 1);
    }
    if (fileProgress)
        *fileProgress = status.item;
    if (currentSpeed)
        *currentSpeed = status.speed;
    if (totalProgress)
        *totalProgress = status.progress;
    uint64_t* sizes[6] = {fileSize, fileReceived, totalSize, processedSize, totalDownloadSize, downloadedSize};
    for (int i = 0; i < 6; ++i)
        if (sizes[i])
            *sizes[i] = status.sizes[i];
    // The increment comes last in the condition, so polls count only while the updater is started,
    // neither paused nor finished, and has a step to go to. With polls=3 the counter reaches 1, 2,
    // 3: three calls answer from this step and the fourth from the next. A value of 0 acts like 1.
    if (updater->started && !updater->paused && !updater->finished && updater->step + 1 < updater->steps.size()
        && ++updater->pollsDone >= status.polls)
    {
        ++updater->step;
        updater->pollsDone = 0;
    }
    return status.code;
}

// Holds the script at its current step. The result is that step's code, so a step scripted with a
// failure makes the pause return it too.
QIV_UPDATER_API int updater_pause(qiv_updater_handle updater)
{
    journal("pause");
    if (!updater)
        return updatemodule::error::nullHandle;
    std::lock_guard<std::mutex> lock(updater->mutex);
    updater->paused = true;
    return updater->steps[updater->step].code;
}

// The poll count goes on from where the pause stopped it; the current step does not start over.
QIV_UPDATER_API int updater_resume(qiv_updater_handle updater)
{
    journal("resume");
    if (!updater)
        return updatemodule::error::nullHandle;
    std::lock_guard<std::mutex> lock(updater->mutex);
    updater->paused = false;
    return updater->steps[updater->step].code;
}

// Takes effect even when the scripted result is an error, and nothing clears the flag again. The
// object stays valid for polls until updater_destroy.
QIV_UPDATER_API int updater_finish(qiv_updater_handle updater)
{
    journal("finish");
    if (!updater)
        return updatemodule::error::nullHandle;
    std::lock_guard<std::mutex> lock(updater->mutex);
    updater->finished = true;
    return updater->finishCode;
}

// A null handle is journaled and otherwise does nothing. No other call may still be using the
// handle, since its mutex goes with it.
QIV_UPDATER_API void updater_destroy(qiv_updater_handle updater)
{
    journal("destroy");
    delete updater;
}

// The speed functions from here on keep no state and leave no journal line: setters drop their
// value and getters answer 0.
QIV_UPDATER_API float updater_get_max_speed(qiv_updater_handle)
{
    return 0;
}
QIV_UPDATER_API void updater_set_max_speed(qiv_updater_handle, float)
{
}
QIV_UPDATER_API float updater_get_total_max_speed(void)
{
    return 0;
}
QIV_UPDATER_API void updater_set_total_max_speed(float)
{
}
QIV_UPDATER_API int updater_get_max_speed_limit(void)
{
    return 0;
}
QIV_UPDATER_API int updater_set_max_speed_limit(int)
{
    return 0;
}

QIV_UPDATER_API int download_url_to_file(const wchar_t* url, const wchar_t* file)
{
    std::string source = narrow(url);
    journal("download " + source + " -> " + narrow(file));
    // Cut only after journaling, so the journal keeps the full URL: "/tmp/a?x=1" is logged whole
    // and read from /tmp/a.
    source = source.substr(0, source.find('?'));
    // A pipe is read as it comes: a download held until someone writes it.
    if (source.empty() || source[0] != '/' || !(isFile(source) || isPipe(source)))
        return 2;
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(narrow(file), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // A target that cannot be opened gives 5, which tells it apart from the 2 for a refused
    // source.
    return out ? 0 : 5;
}

// Hands out a malloc'd copy, to be released with delete_error_list, so it outlives the updater.
// The call is not journaled.
QIV_UPDATER_API char* get_error_list(qiv_updater_handle updater)
{
    if (!updater)
        return nullptr;
    std::lock_guard<std::mutex> lock(updater->mutex);
    return ::strdup(updater->errors.c_str());
}

QIV_UPDATER_API wchar_t* get_error_msg_list(qiv_updater_handle updater)
{
    if (!updater)
        return nullptr;
    std::lock_guard<std::mutex> lock(updater->mutex);
    // The extra element is for the terminating null, which the copy below takes along from c_str.
    auto* text = static_cast<wchar_t*>(std::malloc((updater->messages.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(text, updater->messages.c_str(), updater->messages.size() + 1);
    return text;
}

// Must stay paired with the allocation in get_error_list: strdup memory is released with free, not
// delete.
QIV_UPDATER_API void delete_error_list(void* text)
{
    std::free(text);
}

QIV_UPDATER_API void delete_error_msg_list(void* text)
{
    std::free(text);
}

// The journal so far (malloc'd; free it), and its reset.
__attribute__((visibility("default"))) char* fake_qiv_journal(void)
{
    std::lock_guard<std::mutex> lock(journalMutex);
    // Copied under the lock, so later calls do not change text already handed out.
    return ::strdup(journalText.c_str());
}

// Empties only the text in memory; a file named by the environment variable keeps its lines.
__attribute__((visibility("default"))) void fake_qiv_clear_journal(void)
{
    std::lock_guard<std::mutex> lock(journalMutex);
    journalText.clear();
}

} // extern "C"
