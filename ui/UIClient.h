// ui::UIClient: the ui program's client of the local link. It handles the one request on the
// program's command line ("browseDir": the folder dialog), greets the service as a ui session
// and delivers the dialog's answer as "setUIDirSelected".
//
// Guarantees:
// - The answer is kept until it has reached the socket of a greeted session: a failed attempt
//   or a closed link does not lose it; the next greeted link sends it again.
// - waitUntilSent() ends as soon as the answer is written, at once when there is none.
// - A command line that is not a JSON object, names another request, or carries data that is
//   not an object shows no dialog and leaves nothing to send.
// - A request that arrives on the link shows no dialog (a second one, on the wrong thread): it
//   is refused with a log line. Only the command line's request shows the dialog.
//
// Threads: dispatchMessage and browseDir on the main thread (the dialog runs there); the link's
// callbacks on the client's reconnect thread; the answer is guarded by its own lock.
#pragma once

#include "common/network/TCPClient.h"
#include "ui/FolderDialog.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Json {
class Value;
}

namespace ui {

class UIClient : public common::network::TCPClient
{
public:
    using FolderChooser = std::function<std::optional<std::string>(const FolderDialogOptions&)>;

    // programFolder: the host folder holding icons/.
    UIClient(FolderChooser chooser, std::string programFolder);
    ~UIClient() override;

    // Parses one message and calls its handler; see the guarantees for what is refused.
    void dispatchMessage(const std::string& text);
    // Shows the dialog for the request; a chosen folder becomes the answer.
    void browseDir(const Json::Value& data);

    bool hasReply() const;
    // True once the answer is written, or when there is none; false after limit.
    bool waitUntilSent(std::chrono::milliseconds limit);
    // The answer, "" when there is none.
    std::string reply() const;

    void onMessageReceived(const common::network::SessionPtr& session, const std::string& text) override;
    void onSessionConnected(const common::network::SessionPtr& session) override;
    void onSessionClosed(const common::network::SessionPtr& session) override;
    // Reads the service's port from the registry; false while it is 0.
    bool shouldReconnect() override;

private:
    // A message on the link (the client's thread): requests are refused, the rest dispatched.
    void dispatchLinkMessage(const std::string& text);
    void keepReply(const std::string& text);
    // Under replyMutex_: queues the answer on the greeted session when it is not queued yet.
    void sendReplyLocked();
    // Under replyMutex_: true once the answer's session wrote it.
    bool replyWrittenLocked() const;

    FolderChooser chooser_;
    const std::string programFolder_;
    std::map<std::string, void (UIClient::*)(const Json::Value&)> handlers_;

    mutable std::mutex replyMutex_;
    std::condition_variable replyChanged_;
    std::optional<std::string> reply_;
    common::network::SessionPtr greeted_; // the session whose handshake is complete
    common::network::SessionPtr replyQueuedOn_;
    bool replyWritten_ = false;
};

} // namespace ui
