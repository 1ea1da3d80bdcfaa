// service::WSRequestHandler: one page connection of the secure server, bridged to the
// service's local link as a plug-in session. It upgrades the request to a WebSocket, sends the
// page the 804 notice, then keeps its own link client connected (greeting "HELLO I AM
// PLUGIN") and relays every whole page message to the service and every service message to
// the page, unchanged. The link connection is made as the user of the page's process (as the
// bridge's door found it), so the relay has no more standing on the link than the page. The
// page learns the link's state from the notices 710, 711, 713, 801 and 802.
//
// Guarantees:
// - All TLS traffic of the page runs on the HTTP worker thread: texts for the page from the
//   link's thread are queued and written by the worker, so one TLS connection is never used
//   by two threads at once.
// - Control frames: a ping is answered with a pong, a pong is ignored, a close is echoed.
// - The page is held to RFC 6455: an unmasked frame, reserved bits or opcodes, a control
//   frame that is fragmented or over 125 bytes, a continuation without a start (or a new
//   message inside a fragmented one) and a close code outside the RFC's ranges close the
//   connection with 1002; a binary message with 1003; text that is not UTF-8 with 1007.
// - A page silent for the time-out: the time-out is logged and a half-joined message is
//   dropped; the connection stays open. A page that stalls inside a frame is cut off.
// - Messages up to 65535 bytes (the link's limit) relay whole, also when fragmented; a larger
//   one closes the page's connection (1009) with a logged error.
// - Page texts waiting for the service's greeting are kept up to pendingLimit and 2 MiB; one
//   more closes the page's connection (1013, try again later). A page whose texts the link
//   takes no more (4 MiB wait for the service) is closed the same way. After the 11th
//   consecutive failed attempt to reach the service the link gives up and the page's
//   connection is closed (1013) so that the page can retry.
// - A user other than root that already holds pagesPerUser pages (counted in connections) is
//   refused with 503 and a logged warning before the upgrade, so that its pages cannot take
//   every worker of the server.
// - Every relayed text is logged with secrets masked.
// - requestClose() (from the server's stop or a change of the session's user) makes the worker
//   send a close frame and end. A write to the page under way is cut (the socket is shut down
//   under it), so that a page that does not read cannot hold the worker; the stop lets a write
//   that began less than 200 ms before finish, so that the page hears the close, and aborts a
//   page that has not closed in time. After a close for a
//   user who may no longer connect nothing else is written; after another, what was queued is
//   written, each write within 2 s.
// - abort() (from the server's stop, for pages that did not close in time) shuts the socket
//   down: whatever the worker waits for on it returns at once.
// - Every close the bridge sends is written within 2 s and awaits the page's close (bytes the
//   page sends meanwhile are read and dropped) for at most 2 s and 1 MiB before the connection
//   ends.
//
// Threads: handleRequest on the HTTP worker; the link callbacks on the link's reconnect
// thread; sendToWeb and requestClose from any thread.
#pragma once

#include "common/network/TCPClient.h"
#include "service/web/HandshakeGuard.h"
#include "service/web/PageConnections.h"
#include "service/web/PageSocket.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace service {

class WSRequestHandler : public common::network::TCPClient, public Poco::Net::HTTPRequestHandler, public ClosablePage
{
public:
    struct Options
    {
        int pendingLimit = 256;
        int timeoutSeconds = 3600;
        std::shared_ptr<PageConnections> connections; // may be empty
        Poco::AutoPtr<HandshakeGuard> guard;          // may be empty; told of the upgrade
        std::optional<std::size_t> pagesPerUser;      // most pages of one user but root; none: no bound
    };

    explicit WSRequestHandler(Options options);
    ~WSRequestHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Queues one text for the page; dropped without a word once the page is gone, and with
    // the error "Attempt to send 0 length message" when empty. log: also logged (masked).
    void sendToWeb(const std::string& text, bool log);
    void requestClose(std::uint16_t code, const std::string& reason, bool cutWrite) override;
    void abort() override;

    void onMessageReceived(const common::network::SessionPtr& session, const std::string& text) override;
    void onSessionConnected(const common::network::SessionPtr& session) override;
    void onConnectFailed(const common::network::SessionPtr& session) override;
    void onSessionClosed(const common::network::SessionPtr& session) override;
    bool shouldReconnect() override;

private:
    void logRequest(const Poco::Net::HTTPServerRequest& request);
    bool takePageUser(Poco::Net::HTTPServerRequest& request);
    enum class Input
    {
        Ready,
        Woken,
        TimedOut
    };
    struct Violation
    {
        std::uint16_t code = 0;
        std::string reason;
    };

    static Violation checkFrame(const PageFrame& frame, bool joining);
    void failConnection(PageSocket& socket, const Violation& violation);
    void closeTooBig(PageSocket& socket);
    void closePage(PageSocket& socket, std::uint16_t code, const std::string& reason);

    void serve(PageSocket& socket);
    Input waitForInput(PageSocket& socket);
    void writeQueued(PageSocket& socket);
    // Writes a frame unless the page's user may no longer connect (false then, and when the
    // connection took no more); a close asked for meanwhile cuts it.
    bool sendUnlessClosing(PageSocket& socket, std::uint8_t head, const std::string& payload);
    // Called with pageMutex_ held.
    void requestCloseLocked(std::uint16_t code, const std::string& reason, bool cutWrite);
    void shutDownSocket();
    bool sendCloseIfRequested(PageSocket& socket);
    void forwardToService(const std::string& text);
    void dropPending(const char* why);
    void wake();

    const std::string prefix_;
    const Options options_;
    int wakeFd_ = -1;
    std::optional<unsigned> pageUid_; // the page's user; the HTTP worker only
    std::uint64_t pageJudged_ = 0;    // the standing's generation it was last allowed at; the HTTP worker only

    std::mutex pageMutex_; // the page's state and its outgoing queue
    bool pageOpen_ = false;
    int pageFd_ = -1;      // the page's socket while it lives, so that another thread can shut it down
    bool writing_ = false; // a write that a close cuts is under way
    bool reading_ = false; // a frame is read: a page that stops within it holds the worker
    std::chrono::steady_clock::time_point writeStarted_;
    std::deque<std::string> toPage_;
    std::size_t toPageBytes_ = 0; // what toPage_ holds
    bool closeRequested_ = false;
    bool silenced_ = false; // closed for its user or for not reading: it hears nothing more
    std::uint16_t closeCode_ = 0;
    std::string closeReason_;

    std::mutex pendingMutex_; // texts for the service and whether the link is greeted
    bool linkReady_ = false;
    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0; // what pending_ holds
};

} // namespace service
