/*
 * Drives the play, dependency check and component requests through a client connection and checks
 * the error codes the page hears and, for launches, the events recorded. PlayRequestsTest serves a
 * controller over a games.xml with one game; the derived fixtures vary the request, the
 * configuration, the payload or the minimum version. Errors are counted by sending a probe for a
 * game that does not exist and collecting what arrives before its answer. Payloads are encrypted
 * with the key the running service stores, so they can be made only once it is served.
 */
#include "service/host/ServerLogic.h"

#include "platform/MachineRoot.h"

#include "common/JsonText.h"
#include "service/games/GMG.h"
#include "service/games/GameManager.h"
#include "service/host/testing/HostTestSupport.h"
#include "service/settings/Settings.h"
#include "service/sysinfo/EventStore.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/RSAKey.h>

#include <json/json.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace hosttest;
using linktest::RawClient;
namespace fs = std::filesystem;

// Has to agree with the id in the games.xml that SetUp writes and with the literal 5 in the
// requests below.
constexpr int kGame = 5;
// The identifier of the test's machine: its board serial below the test root, the real processor.
std::string machineId()
{
    // Goes through HardwareInfo as the service does, so the blanks around the serial in the test's
    // file cannot make the two identifiers differ.
    return service::HardwareInfo(platform::machineRoot()).hardwareId();
}

// A served controller over one game that is not installed (it has a dependency component),
// "playEncrypted" served, and a greeted page that hears every broadcast.
class PlayRequestsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ofstream creates no folders: without them the serial would silently not be written.
        // Both files are in place before the controller starts, as it may read them from then on.
        fs::create_directories(environment.root.path() + "/sys/class/dmi/id");
        std::ofstream(environment.root.path() + "/sys/class/dmi/id/board_serial") << " BOARD-UNDER-TEST \n";
        std::ofstream(environment.root.path() + "/games.xml")
            << "<config>" << versions() << "<installer url=\"\"/><icons url=\"\"/>"
            << "<game id=\"5\" name=\"alpha\" install_key=\"Alpha-Key\" new_updater=\"1\">"
            << "<check name=\"runtime\" source=\"file\" path=\"C:\\nowhere\\runtime.dll\" install=\"manual\"/>"
            << "</game></config>";
        PortRange ports;
        environment.configuration->setInt("mainServer.port", ports.base);
        running = std::make_unique<RunningController>(*environment.configuration);
        const auto port = static_cast<std::uint16_t>(running->waitServing());
        ASSERT_NE(0, port);
        logic = running->controller.serverLogic();
        ASSERT_NE(nullptr, logic);
        // A request served before the game list is loaded would be answered 701 (unknown game)
        // instead of the code under test. The registry itself may still be null at this point,
        // hence the first half of the condition.
        ASSERT_TRUE(
            linktest::eventually([this] { return logic->gameRegistry() && logic->gameRegistry()->count() == 1; }));
        page = std::make_unique<RawClient>(port);
        page->sendFrame("HELLO I AM PLUGIN");
        ASSERT_EQ(std::optional<std::string>("HELLO I AM SERVICE"), page->readFrame());
        // Drops whatever was recorded during the start, so that the counts of the tests begin at
        // zero.
        logic->eventStore().readAndClear();
    }
    // Called from SetUp, when the object is fully constructed, so a derived fixture's override
    // takes effect. It goes into games.xml as it stands.
    virtual std::string versions() const { return "<versions/>"; }

    void TearDown() override
    {
        // The client goes first, then the fixture's share of the logic, so that this pointer does
        // not keep the logic alive past its controller.
        page.reset();
        logic.reset();
        running.reset();
    }

    void request(const std::string& name, const std::string& data)
    {
        // The data is pasted in as raw JSON text: the caller gives a whole object, already
        // escaped.
        page->sendFrame("{\"name\": \"" + name + "\", \"data\": " + data + "}");
    }

    // The next message of that name the page hears (its whole text); empty when none comes.
    std::string next(const std::string& name)
    {
        // Frames with other names are read and lost. Waiting for "error" therefore also discards a
        // "status" that came before it, and a test that needs both has to ask for them in the
        // order they arrive.
        while (const auto frame = page->readFrame())
        {
            Json::Value message;
            if (common::parseJson(*frame, message) && message["name"].asString() == name)
                return *frame;
        }
        return std::string();
    }
    Json::Value nextError()
    {
        Json::Value message;
        common::parseJson(next("error"), message);
        // Null when the message has no "data", which errorsUntilServed takes as the sign that
        // nothing more is coming.
        return message["data"];
    }

    // Waits until every earlier request was served (a probe's error comes after theirs) and
    // gives the errors heard on the way.
    std::vector<Json::Value> errorsUntilServed()
    {
        // This request suits a probe because an unknown game is refused at once in the handler,
        // and no launch event is recorded, so trackedEvents stays right. No test may use 4242 as
        // its own game.
        request("installComponent", "{\"serviceId\": 4242}");
        std::vector<Json::Value> errors;
        for (;;)
        {
            const Json::Value error = nextError();
            // An error without a "serviceId" reads as 0 here, not 4242, so it is kept as a result
            // and does not end the loop.
            if (error.isNull() || error["serviceId"].asInt() == 4242)
                return errors;
            errors.push_back(error);
        }
    }

    // Counting empties the store: a second call gives only what was recorded since the first.
    std::size_t trackedEvents() { return logic->eventStore().readAndClear().size(); }

public:
    // A payload as a page makes it: the text encrypted with the service's public key, Base64.
    std::string payload(const std::string& plain)
    {
        // The service keeps its private key protected; it is opened here by the service's own
        // call. The PEM is passed as the private key, from which the public half needed for
        // encrypting is also known.
        const std::string blob = logic->storedProtectedKey();
        std::istringstream pem(logic->unprotectData(blob));
        Poco::Crypto::RSAKey key(nullptr, &pem, "qrmbvol");
        Poco::AutoPtr<Poco::Crypto::Cipher> cipher =
            Poco::Crypto::CipherFactory::defaultFactory().createCipher(key, RSA_PADDING_PKCS1);
        // ENC_NONE gives the raw encrypted bytes; base64() then encodes them without line breaks.
        return base64(cipher->encryptString(plain, Poco::Crypto::Cipher::ENC_NONE));
    }
    static std::string base64(const std::string& bytes)
    {
        std::ostringstream text;
        Poco::Base64Encoder encoder(text);
        // By default the encoder breaks long output into lines, and a raw line break is not
        // allowed inside the JSON string that carries the payload.
        encoder.rdbuf()->setLineLength(0);
        encoder << bytes;
        // Writes the last incomplete group with its padding; without it up to two bytes at the end
        // would be missing from the text.
        encoder.close();
        return text.str();
    }
    static std::string plainFor(const std::string& machine, const std::string& password)
    {
        // Neither part is escaped: a password with a quote or a backslash would break the JSON.
        // The machine is hashed because the service compares the SHA-1 of its own identifier with
        // "hwId".
        return "{\"hwId\": \"" + service::ServerLogic::sha1Hex(machine) + "\", \"password\": \"" + password + "\"}";
    }

protected:
    void playEncrypted(const std::string& payloadText)
    {
        request("playEncrypted", "{\"serviceId\": 5, \"accountId\": 9, \"login\": \"bob\", \"payloadEncrypted\": \""
                                     + payloadText + "\"}");
    }

    // Declared first and so destroyed last: the controller is built on this environment's
    // configuration.
    ServiceEnvironment environment;
    std::unique_ptr<RunningController> running;
    std::shared_ptr<service::ServerLogic> logic;
    std::unique_ptr<RawClient> page;
};

// One request that must give exactly one error. The events field tells how far it got: a launch is
// recorded after the game was found and before the configuration check, so 1 means the refusal
// came later than the lookup.
struct RefusedPlayCase
{
    const char* name;
    std::string request;
    std::string data;
    int code;
    std::size_t events;
};

class RefusedPlayTest : public PlayRequestsTest, public ::testing::WithParamInterface<RefusedPlayCase>
{};

TEST_P(RefusedPlayTest, IsAnsweredWithItsCode)
{
    const RefusedPlayCase& c = GetParam();
    request(c.request, c.data);
    const std::vector<Json::Value> errors = errorsUntilServed();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(c.code, errors[0]["code"].asInt());
    EXPECT_EQ(c.events, trackedEvents());
}

// The first and third cases differ in the account alone. A missing account falls back to an empty
// text, which does not convert to a number, so the request ends with 716 before anything is
// recorded; 0 does convert, the launch is recorded, and the game answers 708. The last case names
// a component that game 5 does have, so its 701 can come from the game id alone.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedPlayTest,
    ::testing::Values(
        RefusedPlayCase{"PlayWithoutAccount", "play", "{\"serviceId\": 5}", 716, 0},
        RefusedPlayCase{"PlayOfAnUnknownGame", "play", "{\"serviceId\": 6, \"accountId\": 1}", 701, 0},
        RefusedPlayCase{"PlayOfAGameNotInstalled", "play", "{\"serviceId\": 5, \"accountId\": 0}", 708, 1},
        RefusedPlayCase{"DependencyCheckOfAnUnknownGame", "dependencyCheck", "{\"serviceId\": 6}", 701, 0},
        RefusedPlayCase{"InstallOfAnUnknownComponent", "installComponent", "{\"serviceId\": 5, \"componentId\": \"x\"}",
                        725, 0},
        RefusedPlayCase{"InstallForAnUnknownGame", "installComponent",
                        "{\"serviceId\": 6, \"componentId\": \"runtime\"}", 701, 0}),
    [](const ::testing::TestParamInfo<RefusedPlayCase>& test) { return std::string(test.param.name); });

struct BrokenConfigurationCase
{
    const char* name;
    // Runs in the test's body, after SetUp: the registry already holds the game from the good
    // configuration, so the lookup succeeds and the request fails at its fresh read of the
    // configuration.
    void (*breakIt)(hosttest::ServiceEnvironment&);
    int code;
};

class BrokenConfigurationPlayTest : public PlayRequestsTest,
                                    public ::testing::WithParamInterface<BrokenConfigurationCase>
{};

// The launch is recorded before the request's own configuration check, which then refuses it:
// the game is not asked to play (it would answer 708, as it is not installed).
TEST_P(BrokenConfigurationPlayTest, IsRefusedWithTheCheckCodeAfterTheLaunchIsRecorded)
{
    GetParam().breakIt(environment);
    request("play", "{\"serviceId\": 5, \"accountId\": 1}");
    const std::vector<Json::Value> errors = errorsUntilServed();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(GetParam().code, errors[0]["code"].asInt());
    EXPECT_EQ(kGame, errors[0]["serviceId"].asInt());
    const std::vector<service::TrackingEvent> events = logic->eventStore().readAndClear();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("application-launched", events[0].event);
    EXPECT_EQ("alpha", events[0].name);
    EXPECT_EQ("5", events[0].appId);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BrokenConfigurationPlayTest,
    ::testing::Values(BrokenConfigurationCase{"Unparsable",
                                              [](hosttest::ServiceEnvironment& environment) {
                                                  // Opening the stream empties the good file, and the
                                                  // temporary closes it at the end of the statement,
                                                  // so the broken text is on disk before the request
                                                  // is sent.
                                                  std::ofstream(environment.root.path() + "/games.xml")
                                                      << "<config><game";
                                              },
                                              730},
                      BrokenConfigurationCase{
                          "UnreachableContentServer",
                          [](hosttest::ServiceEnvironment& environment) {
                              // Nothing listens on port 1: the connection is refused.
                              environment.configuration->setString("game-info-reader.type", "remote");
                              environment.configuration->setString("game-info-reader.remote.location",
                                                                   "http://127.0.0.1:1/{envname}.xml");
                          },
                          728},
                      BrokenConfigurationCase{"UnknownReader",
                                              [](hosttest::ServiceEnvironment& environment) {
                                                  environment.configuration->setString("game-info-reader.type", "ftp");
                                              },
                                              799}),
    [](const ::testing::TestParamInfo<BrokenConfigurationCase>& test) { return std::string(test.param.name); });

TEST_F(PlayRequestsTest, ADependencyCheckSendsTheGameStatusWithItsComponents)
{
    request("dependencyCheck", "{\"serviceId\": 5}");
    const std::string status = next("status");
    // Compared as text, so it also depends on the space the writer puts after the colon. If no
    // status came, the text is empty and the check fails.
    EXPECT_NE(std::string::npos, status.find("\"componentId\": \"runtime\"")) << status;
}

struct BadPayloadCase
{
    const char* name;
    // Takes the fixture because encrypting needs the key of the running service, which does not
    // exist yet when the cases are registered.
    std::string (*make)(PlayRequestsTest&);
};

class BadPayloadTest : public PlayRequestsTest, public ::testing::WithParamInterface<BadPayloadCase>
{};

// The asker alone hears 709 with the fixed text; nothing of the payload comes back.
TEST_P(BadPayloadTest, IsRefusedWithoutEchoingIt)
{
    playEncrypted(GetParam().make(*this));
    // The raw frame is kept, as nextError would give only its "data", and the search for the
    // password has to cover the whole message.
    const std::string error = next("error");
    Json::Value message;
    ASSERT_TRUE(common::parseJson(error, message)) << error;
    EXPECT_EQ(709, message["data"]["code"].asInt());
    EXPECT_EQ("Incorrect payloadEncrypted specified.", message["data"]["extra"].asString());
    EXPECT_EQ(std::string::npos, error.find("secret-word")) << error;
    EXPECT_TRUE(errorsUntilServed().empty());
    EXPECT_EQ(0u, trackedEvents());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, BadPayloadTest,
    ::testing::Values(BadPayloadCase{"NotBase64", [](PlayRequestsTest&) { return std::string("@@not*base64@@"); }},
                      BadPayloadCase{"ArrayPlaintext",
                                     [](PlayRequestsTest& fixture) { return fixture.payload("[\"secret-word\"]"); }},
                      BadPayloadCase{"PlainTextNotEncrypted",
                                     [](PlayRequestsTest&) {
                                         // The content is right, hardware id included, so nothing
                                         // but the missing encryption can cause the refusal.
                                         return PlayRequestsTest::base64(
                                             PlayRequestsTest::plainFor(machineId(), "secret-word"));
                                     }},
                      BadPayloadCase{"TruncatedBlock",
                                     [](PlayRequestsTest& fixture) {
                                         const std::string whole =
                                             fixture.payload(PlayRequestsTest::plainFor(machineId(), "secret-word"));
                                         return whole.substr(0, whole.size() / 2);
                                     }},
                      BadPayloadCase{"PasswordNotText",
                                     [](PlayRequestsTest& fixture) {
                                         // The matching hardware id takes this payload past the
                                         // comparison, which would otherwise answer 727. It then
                                         // fails where the password, an object, is read as text,
                                         // and that exception ends in the same 709.
                                         return fixture.payload("{\"hwId\": \""
                                                                + service::ServerLogic::sha1Hex(machineId())
                                                                + "\", \"password\": {\"w\": \"secret-word\"}}");
                                     }}),
    [](const ::testing::TestParamInfo<BadPayloadCase>& test) { return std::string(test.param.name); });

TEST_F(PlayRequestsTest, APayloadForAnotherComputerIsRefusedForEveryPage)
{
    playEncrypted(payload(plainFor("another-machine", "pw")));
    const std::vector<Json::Value> errors = errorsUntilServed();
    ASSERT_EQ(1u, errors.size());
    // The payload decrypts and parses, so this is the hardware mismatch and not the 709 of an
    // unusable one. Unlike that one, it names the game.
    EXPECT_EQ(727, errors[0]["code"].asInt());
    EXPECT_EQ(kGame, errors[0]["serviceId"].asInt());
    EXPECT_EQ(0u, trackedEvents());
}

TEST_F(PlayRequestsTest, APayloadForThisComputerReachesTheGame)
{
    playEncrypted(payload(plainFor(machineId(), "pw")));
    const std::vector<Json::Value> errors = errorsUntilServed();
    ASSERT_EQ(1u, errors.size());
    // The refusal comes from the game itself, which shows that decryption, the hardware check and
    // the configuration check were all passed.
    EXPECT_EQ(708, errors[0]["code"].asInt()) << "the game is not installed";
    EXPECT_EQ(1u, trackedEvents());
}

// A service older than the configuration's minimum is refused before the game is looked up.
class OutdatedServiceTest : public PlayRequestsTest
{
protected:
    std::string versions() const override { return "<versions service_version_min=\"999.0.0.0\"/>"; }
};

TEST_F(OutdatedServiceTest, PlayIsRefusedWith720)
{
    // Game 6 does not exist: were the lookup made first, the answer would be 701, so 720 proves
    // the order of the two checks.
    request("play", "{\"serviceId\": 6, \"accountId\": 1}");
    const std::vector<Json::Value> errors = errorsUntilServed();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(720, errors[0]["code"].asInt());
    EXPECT_EQ(0u, trackedEvents());
}

} // namespace
