/*
 * Runs a PluginClient against a listener on this machine and checks what each side got. The port
 * goes into the registry of a test root first, then requests are sent while the client is still
 * offline, and enableReconnect() lets it connect. RecordingPage stores each text with the client's
 * cache size at that moment, which shows whether a notice came before the waiting requests went
 * out.
 */
#include "plugin/PluginClient.h"

#include "common/PageNotices.h"
#include "common/network/testing/LinkTestSupport.h"
#include "common/testing/LogCapture.h"
#include "platform/Registry.h"
#include "platform/testing/TestRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace linktest;

// The page: what reached it, each with the number of page requests still waiting in the
// client's cache at that moment.
class RecordingPage : public PluginMessagesObserver
{
public:
    // The page is made before the client, so the pointer comes later; it is atomic because the
    // client's threads read it.
    void watch(PluginClient& client) { client_ = &client; }

    void onDataAvailable(const std::string& text) override
    {
        PluginClient* client = client_.load();
        std::lock_guard<std::mutex> lock(mutex_);
        // The cache count is taken during the call, because the requests are gone by the time the
        // test looks.
        heard_.emplace_back(text, client ? client->cachedCount() : 0);
    }

    std::vector<std::pair<std::string, std::size_t>> heard() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

private:
    std::atomic<PluginClient*> client_{nullptr};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::size_t>> heard_;
};

TEST(PluginClientLinkTest, ThePageHears802BeforeItsWaitingRequestsFollowTheVersion)
{
    platform::test::TestRoot root;
    Recorder recorder;
    RunningServer running(recorder);
    installGreeter(recorder, running.server);
    platform::RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config").setInt("port", running.port);

    RecordingPage page; // outlives the client, which may still report as it ends
    PluginClient client("3.6.2.271");
    page.watch(client);
    client.setObserver(&page);
    // Sent before enableReconnect(), so both requests wait in the cache; the count of 2 below
    // rests on this.
    client.send(R"({"name":"getAllStatuses","data":{}})");
    client.send(R"({"name":"getStatus","data":{"serviceId":7}})");
    client.enableReconnect();

    // Four messages: the greeting, the version and the two requests. The notice comes before the
    // requests, so once the fourth has arrived heard() has it.
    ASSERT_TRUE(recorder.waitForCount(Kind::Message, 4));
    EXPECT_EQ((std::vector<std::string>{
                  "HELLO I AM PLUGIN", R"({"name":"pluginVersion","data":{"version":"3.6.2.271"}})",
                  R"({"name":"getAllStatuses","data":{}})", R"({"name":"getStatus","data":{"serviceId":7}})"}),
              recorder.messages());
    const auto heard = page.heard();
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(common::pageNoticeText(common::PageNotice::ServiceStarted), heard[0].first);
    EXPECT_EQ(2u, heard[0].second) << "the requests went out before the page heard 802";
}

// After the service died its port may be another account's: the page's requests and the plug-in's
// greeting go nowhere, the page never hears the service started, and the log says why.
TEST(PluginClientLinkTest, NothingGoesToAnotherUsersListenerOnTheServicesPort)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root";
    platform::test::TestRoot root;
    ForeignListener other;
    platform::RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo\\Config").setInt("port", other.port);
    LogCapture log(Poco::Logger::get("common.cmtr"));

    RecordingPage page;
    {
        // Zero for both waits makes respawn() skip its waiting loops, whatever the environment
        // says.
        PluginClient client("3.6.2.271",
                            PluginClient::Waits{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
        page.watch(client);
        client.setObserver(&page);
        client.send(R"({"name":"play","data":{"serviceId":7,"login":"someone","password":"Pw-4711"}})");
        client.enableReconnect();
        ASSERT_TRUE(eventually([&] { return !log.texts(Poco::Message::PRIO_ERROR).empty(); }));
    }
    // The client is destroyed by now and its threads are joined, so it can send no more bytes and
    // no more notices.
    EXPECT_EQ(0u, other.heard().bytes);
    EXPECT_NE(std::string::npos, log.texts(Poco::Message::PRIO_ERROR)[0].find("user 4242"));
    for (const auto& heard : page.heard())
        EXPECT_NE(common::pageNoticeText(common::PageNotice::ServiceStarted), heard.first);
}

} // namespace
