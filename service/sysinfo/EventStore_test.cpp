/*
 * Exercises the event store through a real file: a test adds events through the store or writes
 * raw lines to its path, then takes the JSON array and parses it or compares its text. One fixture
 * owns the folder, the path and a store on it, and derived fixtures add malformed lines, oversized
 * files and takes limited in bytes. A take consumes what it delivers, so a test that needs the
 * former file text must read it beforehand. Times depend on the process's zone, which the fixture
 * sets to UTC before each test. Log captures must exist before the action whose messages they
 * check.
 */
#include "service/sysinfo/EventStore.h"

#include "common/testing/LogCapture.h"
#include "platform/PageThread.h"
#include "platform/testing/TestRoot.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The members are built in declaration order and each needs the one before it: the path comes from
// the root, the store from the path. The store is constructed before SetUp creates the folder, so
// its constructor must not depend on that folder.
class EventStoreTest : public ::testing::Test
{
protected:
    platform::test::TestRoot root;
    std::string file = root.path() + "/program/events.dat";
    service::EventStore store{file};

    void SetUp() override
    {
        std::filesystem::create_directories(root.path() + "/program");
        useZone("UTC0");
    }
    void TearDown() override { ::tzset(); }

    // The C library keeps the zone it last read from TZ, so changing the variable alone need not
    // reach the local-time functions; tzset makes them read it again.
    void useZone(const char* zone)
    {
        root.set("TZ", zone);
        ::tzset();
    }

    // The temporary stream is closed at the end of the statement, so the whole text is in the file
    // before the store opens it. Binary mode keeps the CR LF endings as given.
    void writeLines(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

    std::string fileText() const
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string take()
    {
        // takeEventsJson appends to its argument, so each take starts from a fresh string.
        std::string json;
        store.takeEventsJson(json);
        return json;
    }

    // A failed parse is recorded with the text but does not end the test, so tests that index the
    // array first assert its size.
    static Json::Value parse(const std::string& text)
    {
        Json::Value value;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(text, value)) << text;
        return value;
    }
};

TEST_F(EventStoreTest, NoFileGivesAnEmptyArray)
{
    EXPECT_EQ("[]", take());
}

TEST_F(EventStoreTest, EventsComeBackOnceInTheirOrderWithOrWithoutAGame)
{
    store.add("application-launched", "zelvo", -1);
    store.add("installation-started", "Star Fleet", 42);
    const std::string json = take();
    EXPECT_EQ("[]", take());
    EXPECT_FALSE(std::filesystem::exists(file));

    const Json::Value events = parse(json);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("application-launched", events[0]["event"].asString());
    // An appId of -1 leaves "name" as the sole member of "extra"; an event with a game carries
    // "appId" and "appName" instead.
    EXPECT_EQ((std::vector<std::string>{"name"}), events[0]["extra"].getMemberNames());
    EXPECT_EQ("zelvo", events[0]["extra"]["name"].asString());
    EXPECT_EQ("42", events[1]["extra"]["appId"].asString());
    EXPECT_EQ("Star Fleet", events[1]["extra"]["appName"].asString());
    EXPECT_TRUE(events[1]["timestamp"].isIntegral());
    EXPECT_EQ("+00:00", events[1]["timezoneOffset"].asString());

    // The tolerance of two minutes absorbs a slow run and the whole seconds of std::time, yet a
    // value in seconds or one shifted by an hour would fail.
    const auto now = static_cast<long long>(std::time(nullptr)) * 1000;
    EXPECT_NEAR(now, events[0]["timestamp"].asInt64(), 120000);
}

// A page's burst of requests, each with its event, asks the disk for one write: the one due
// takes every event kept by its turn, in order, and the next event kept after it asks again.
TEST_F(EventStoreTest, EventsKeptOnThePageThreadAskOneWriteForAllKeptBeforeIt)
{
    std::vector<bool> asked;
    {
        // While the mark lives, this thread counts as the one that serves pages, so add keeps
        // events in memory and tells by its result whether a write is due. The missing file below
        // shows that nothing was written yet.
        const platform::PageThreadMark servingPages;
        for (const char* event : {"first", "second", "third"})
            asked.push_back(store.add(event, "zelvo", -1));
    }
    EXPECT_EQ((std::vector<bool>{true, false, false}), asked);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Must run after the mark's scope has ended, because the write takes the lock that is barred
    // to the page thread.
    store.appendPending();
    {
        const platform::PageThreadMark servingPages;
        asked.push_back(store.add("fourth", "zelvo", -1));
    }
    // The write emptied the memory, so the fourth event is again the first one kept and asks for a
    // write of its own.
    EXPECT_TRUE(asked.back());
    store.appendPending();
    const Json::Value events = parse(take());
    ASSERT_EQ(4u, events.size());
    for (Json::ArrayIndex i = 0; i < events.size(); ++i)
        EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "fourth"})[i], events[i]["event"].asString());
}

TEST_F(EventStoreTest, TheJsonKeepsItsLayout)
{
    writeLines("2024-03-05T12:00:00.500000Z;application-launched;zelvo;-1\r\n"
               "2024-03-05T12:00:01.000000Z;installation-started;Game;5\r\n");
    // Compares the exact text, blanks included, which a parsing test would not notice. 12:00:00.5
    // UTC on 5 March 2024 is 1709640000500 ms; the first event has appId -1 and so gets "name",
    // the second gets "appId" and "appName".
    EXPECT_EQ(
        "[ { \"event\": \"application-launched\" , \"timestamp\": 1709640000500 , \"timezoneOffset\": \"+00:00\" ,"
        " \"extra\": { \"name\": \"zelvo\"}},{ \"event\": \"installation-started\" , \"timestamp\": 1709640001000 ,"
        " \"timezoneOffset\": \"+00:00\" , \"extra\": { \"appId\": \"5\" , \"appName\": \"Game\"}}]",
        take());
}

TEST_F(EventStoreTest, StoredTimesCarryTheStandardOffsetAndReadBackAsUtc)
{
    // EST5 is five hours behind UTC with no daylight saving. The stored 07:00:00.5 is therefore
    // 12:00:00.5 UTC, or 1709640000500 ms, although the stored text ends in "Z".
    useZone("EST5");
    writeLines("2024-03-05T07:00:00.500000Z;e;n;-1\r\n");
    const auto events = store.readAndClear();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("1709640000500", events[0].timestamp);
    EXPECT_EQ("-05:00", events[0].timezoneOffset);

    // The round trip checks that writing and reading apply the offset in opposite directions: a
    // slip in one of them would move the result by hours, far past the two minutes allowed.
    store.add("e", "n", 1);
    // Read before readAndClear deletes the file, to show the stored line if the count is wrong.
    const std::string line = fileText();
    const auto written = store.readAndClear();
    ASSERT_EQ(1u, written.size()) << line;
    EXPECT_NEAR(static_cast<double>(std::time(nullptr)) * 1000, std::stod(written[0].timestamp), 120000);
}

// One line placed between two good ones, with either the fields it must yield or the warning it
// must cause.
struct LineCase
{
    const char* name;
    const char* line;
    std::vector<std::string> fields; // event, name, appId; empty: the line is dropped
    // "corrupted" is a marker for the message that names the file, whose path is known only at run
    // time; other texts are compared as they stand. It is not checked for lines that are kept.
    const char* warning;
};

class EventLineTest : public EventStoreTest, public ::testing::WithParamInterface<LineCase>
{};

// The good lines on either side show that a bad line neither ends the reading nor harms its
// neighbours. A dropped line leaves two events and one warning; a kept one is the middle of three.
TEST_P(EventLineTest, IsReadOrDroppedWithAWarning)
{
    LogCapture log;
    writeLines(std::string("2024-03-05T12:00:00.000000Z;before;first;1\r\n") + GetParam().line
               + "\r\n2024-03-05T12:00:02.000000Z;after;last;2\r\n");
    const auto events = store.readAndClear();
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ("before", events.front().event);
    EXPECT_EQ("after", events.back().event);
    if (GetParam().fields.empty())
    {
        EXPECT_EQ(2u, events.size());
        const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
        ASSERT_EQ(1u, warnings.size());
        // The tested line is the second of the file and lines count from 1, hence number 2. The
        // message has no blank between "The" and the path, and the comparison is exact.
        const std::string expected = std::string(GetParam().warning) == "corrupted"
                                         ? "The" + file + " file is corrupted. For details see line number 2"
                                         : GetParam().warning;
        EXPECT_EQ(expected, warnings[0]);
    }
    else
    {
        ASSERT_EQ(3u, events.size());
        EXPECT_EQ(GetParam().fields, (std::vector<std::string>{events[1].event, events[1].name, events[1].appId}));
    }
}

// In SemicolonInName the text e;A;B;4 splits into event e, name A and appId "B", and the 4 is
// ignored as an extra field, so an appId read back need not be a number. BadMonth has enough
// fields and fails on its time alone, so its warning quotes the time instead of the line number.
INSTANTIATE_TEST_SUITE_P(
    Lines, EventLineTest,
    ::testing::Values(
        LineCase{"ThreeFields", "2024-03-05T12:00:01.000000Z;three;fields", {"three", "fields", "-1"}, ""},
        LineCase{
            "BlanksAroundFields", " 2024-03-05T12:00:01.000000Z ; spaced ;  name ; 7 ", {"spaced", "name", "7"}, ""},
        LineCase{"ExtraFieldsIgnored", "2024-03-05T12:00:01.000000Z;e;n;3;more;fields", {"e", "n", "3"}, ""},
        LineCase{"SemicolonInName", "2024-03-05T12:00:01.000000Z;e;A;B;4", {"e", "A", "B"}, ""},
        LineCase{"TwoFields", "2024-03-05T12:00:01.000000Z;two", {}, "corrupted"},
        LineCase{"EmptyLine", "", {}, "corrupted"},
        LineCase{"BadTime", "yesterday;e;n;1", {}, "The event time : yesterday is corrupted"},
        LineCase{"BadMonth",
                 "2024-13-05T12:00:01.000000Z;e;n;1",
                 {},
                 "The event time : 2024-13-05T12:00:01.000000Z is corrupted"}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

TEST_F(EventStoreTest, TheCorruptLineWarningNamesTheFileAndLine)
{
    LogCapture log;
    writeLines("only;two\r\n");
    EXPECT_TRUE(store.readAndClear().empty());
    ASSERT_EQ(1u, log.texts(Poco::Message::PRIO_WARNING).size());
    EXPECT_EQ("The" + file + " file is corrupted. For details see line number 1",
              log.texts(Poco::Message::PRIO_WARNING)[0]);
}

TEST_F(EventStoreTest, QuotesAndLineBreaksInNamesNeitherBreakTheJsonNorForgeEvents)
{
    store.add("application-launched", "Say \"hi\"\\", -1);
    // The CR and LF each become a blank when written, which gives the two blanks expected below
    // and keeps this one line. On reading, the name ends at its first ";", so the rest of the
    // forged text falls into later fields and makes no third event.
    store.add("application-launched", "two\r\n2024-01-01T00:00:00.000000Z;forged;x;1", 3);
    const Json::Value events = parse(take());
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("Say \"hi\"\\", events[0]["extra"]["name"].asString());
    EXPECT_EQ("application-launched", events[1]["event"].asString());
    EXPECT_EQ("two  2024-01-01T00:00:00.000000Z", events[1]["extra"]["appName"].asString());
}

TEST_F(EventStoreTest, EventsAddedFromManyThreadsDuringATakeAreEachDeliveredOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i)
                store.add("event", "thread" + std::to_string(t), i);
        });
    // Runs while the threads may still be adding, so how many events it gets varies from run to
    // run; the array must parse whatever the timing.
    const Json::Value during = parse(take());
    for (auto& thread : threads)
        thread.join();
    // Taken after the joins, so no add can follow it. How the events split between the takes is
    // unknown, hence the check of the sum alone: 4 threads times 25 events.
    const Json::Value after = parse(take());
    EXPECT_EQ(100u, during.size() + after.size());
}

// A store bounded to a few lines: once full, new events are dropped, the oldest kept, with one
// warning each time it fills; a take makes room again.
TEST_F(EventStoreTest, AFullStoreKeepsItsOldestEventsAndWarnsOncePerFilling)
{
    constexpr std::size_t bound = 1024;
    // Shares the path with the fixture's own store, which this test leaves unused: each store has
    // its own locks and its own record of being full.
    service::EventStore small{file, bound};
    LogCapture log;
    // Counts just the warnings about a full store, so other warnings would not disturb the number.
    const auto warnings = [&log] {
        std::size_t count = 0;
        for (const std::string& text : log.texts(Poco::Message::PRIO_WARNING))
            count += text.find("is full (1024 bytes)") != std::string::npos ? 1 : 0;
        return count;
    };
    for (int filling = 1; filling <= 2; ++filling)
    {
        // Lines take 44 bytes for one-digit numbers and 46 for two-digit ones, so events 0 to 21
        // fill 992 bytes and the next would reach 1038. The other 78 are dropped under a single
        // warning.
        for (int i = 0; i < 100; ++i)
            small.add("event-" + std::to_string(i), "game", i);
        EXPECT_LE(std::filesystem::file_size(file), bound);
        // 64 is more than one line of this test, so the check fails if the store refused a line
        // that still had room.
        EXPECT_GT(std::filesystem::file_size(file) + 64, bound) << "the store stopped short of its bound";
        // The take at the end of each round makes room, so the second round fills the store anew
        // and adds exactly one warning.
        EXPECT_EQ(static_cast<std::size_t>(filling), warnings());
        std::string json;
        small.takeEventsJson(json);
        const Json::Value events = parse(json);
        ASSERT_GT(events.size(), 1u);
        for (Json::ArrayIndex i = 0; i < events.size(); ++i)
            EXPECT_EQ("event-" + std::to_string(i), events[i]["event"].asString());
    }
}

struct OversizedCase
{
    const char* name;
    std::size_t takeBytes; // 0: a whole take
};

class OversizedFileTest : public EventStoreTest, public ::testing::WithParamInterface<OversizedCase>
{};

// A file past the bound (an older service's) is read only up to it: the whole lines within it
// come, in order, the rest is dropped with a warning, and what a take leaves is within it.
TEST_P(OversizedFileTest, IsReadOnlyUpToTheBound)
{
    constexpr std::size_t bound = 4096;
    std::string text;
    for (int i = 0; text.size() < 3 * bound; ++i)
        text += "2024-03-05T12:00:00.000000Z;event-" + std::to_string(i) + ";game;" + std::to_string(i) + "\r\n";
    writeLines(text);
    // Counts the line ends within the bound, that is the lines wholly inside it. Here 89 lines
    // take 4074 bytes, and the 90th is cut at byte 4096 and must not be delivered.
    const std::size_t within = std::count(text.begin(), text.begin() + bound, '\n');
    service::EventStore small{file, bound};
    LogCapture log;
    std::vector<std::string> seen;
    // The file vanishes once its last event is taken; the cap of 100 ends the loop if a fault
    // keeps it alive.
    for (int take = 0; take < 100 && std::filesystem::exists(file); ++take)
    {
        std::string json;
        if (GetParam().takeBytes == 0)
            small.takeEventsJson(json);
        else
            small.takeEventsJson(json, GetParam().takeBytes);
        for (const Json::Value& event : parse(json))
            seen.push_back(event["event"].asString());
        if (std::filesystem::exists(file))
        {
            // A partial take rewrites the file with the lines it leaves, which must already be cut
            // to the bound.
            EXPECT_LE(std::filesystem::file_size(file), bound);
        }
    }
    ASSERT_EQ(within, seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ("event-" + std::to_string(i), seen[i]);
    const std::vector<std::string> warnings = log.texts(Poco::Message::PRIO_WARNING);
    // One warning even when taken in parts: the first take cuts the file, so the later ones find
    // nothing beyond the bound.
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("holds more than 4096 bytes"));
}

INSTANTIATE_TEST_SUITE_P(Takes, OversizedFileTest,
                         ::testing::Values(OversizedCase{"Whole", 0}, OversizedCase{"InParts", 1000}),
                         [](const ::testing::TestParamInfo<OversizedCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

} // namespace

namespace {

// A bounded take hands over the oldest events that fit and keeps the rest for the next one.
class BoundedTakeTest : public EventStoreTest
{
protected:
    // Hides the fixture's take without arguments; tests of this class always name a limit.
    std::string take(std::size_t maxBytes)
    {
        std::string json;
        store.takeEventsJson(json, maxBytes);
        return json;
    }

    void seed(int count)
    {
        // Writes past the store, so the lines have fixed times and known lengths. The stream
        // closes on return, before the store reads the file.
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < count; ++i)
            out << "2024-03-05T12:00:00.000000Z;event-" << i << ";game;" << i << "\r\n";
    }
};

TEST_F(BoundedTakeTest, EveryEventArrivesOnceInOrderAcrossTakesThatEachFit)
{
    seed(300);
    const std::size_t limit = 4096;
    std::vector<std::string> seen;
    int takes = 0;
    for (std::string json = take(limit); json != "[]"; json = take(limit))
    {
        // Ends the loop if takes stop making progress. An event takes about 130 characters of
        // JSON, so 4096 bytes hold some 31 and roughly ten takes are expected.
        ASSERT_LT(++takes, 300) << "the store never empties";
        EXPECT_LE(json.size(), limit);
        for (const Json::Value& event : parse(json))
            seen.push_back(event["event"].asString());
    }
    EXPECT_GT(takes, 1);
    ASSERT_EQ(300u, seen.size());
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ("event-" + std::to_string(i), seen[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(BoundedTakeTest, AnEventTooLongForAnyArrayIsDroppedAndTheNextOnesStillCome)
{
    // The first event's name alone exceeds the 300 bytes allowed, so no array could hold it. Left
    // in place it would block the store for good; the same take must drop it and go on to the
    // short one.
    writeLines("2024-03-05T12:00:00.000000Z;" + std::string(500, 'x')
               + ";game;1\r\n"
                 "2024-03-05T12:00:01.000000Z;short;game;2\r\n");
    LogCapture log;
    const Json::Value events = parse(take(300));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("short", events[0]["event"].asString());
    const std::vector<std::string> errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("is too long to be sent"));
    EXPECT_EQ("[]", take(300));
}

TEST_F(BoundedTakeTest, EventsAddedBetweenTakesFollowTheOnesLeftStored)
{
    seed(20);
    // An event with a one-digit number takes 126 characters here, so four of them with commas and
    // brackets need 510 and a fifth would pass 600. Events 4 to 19 stay stored.
    const Json::Value first = parse(take(600));
    ASSERT_GE(first.size(), 1u);
    ASSERT_LT(first.size(), 20u);
    store.add("added-later", "zelvo", -1);
    std::vector<std::string> rest;
    for (std::string json = take(1 << 16); json != "[]"; json = take(1 << 16))
        for (const Json::Value& event : parse(json))
            rest.push_back(event["event"].asString());
    // With four taken, 16 old events and the added one remain: 17, starting at event-4 and ending
    // with the new one.
    ASSERT_EQ(20u - first.size() + 1, rest.size());
    EXPECT_EQ("event-" + std::to_string(first.size()), rest.front());
    EXPECT_EQ("added-later", rest.back());
}

// A taker whose page may no longer hear them gives the events back: the next take gets them.
TEST_F(BoundedTakeTest, EventsATakerCannotDeliverStayForTheNextTake)
{
    seed(3);
    std::string refused;
    // Returning false refuses the delivery. The array is copied first, so that the next take can
    // be compared with it character by character; the last take shows that an accepted delivery
    // does remove the events.
    store.takeEventsJson(1 << 16, [&refused](const std::string& array) {
        refused = array;
        return false;
    });
    ASSERT_EQ(3u, parse(refused).size());
    EXPECT_EQ(refused, take(1 << 16));
    EXPECT_EQ("[]", take(1 << 16));
}

TEST_F(BoundedTakeTest, AStoreThatCannotBeRewrittenStaysWholeWithNothingBesideIt)
{
    seed(20);
    const std::string former = fileText();
    LogCapture log;
    // A file-size limit stands in for a full disk: the rewrite's bytes cannot be written.
    struct rlimit saved
    {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with EFBIG, the error expected in the log below.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers just the soft limit, which may be raised again up to the unchanged hard one. The 16
    // lines left after this take need over 700 bytes, so the rewrite cannot fit into 64.
    small.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const std::string json = take(600);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // The take still returns its events although the file could not be shortened.
    EXPECT_GE(parse(json).size(), 1u);
    EXPECT_EQ(former, fileText());
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() + "/program"))
        entries.push_back(entry.path().filename().string());
    // A partly written replacement must not stay in the folder.
    EXPECT_EQ(std::vector<std::string>{"events.dat"}, entries);
    const std::vector<std::string> errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("Cannot write file: " + file + ": " + std::strerror(EFBIG), errors[0]);
}

TEST_F(BoundedTakeTest, TheRewrittenStoreKeepsItsMode)
{
    seed(20);
    ::chmod(file.c_str(), 0640);
    // Takes some of the 20 events, so the file is rewritten and not deleted, and the stat below
    // finds it.
    parse(take(600));
    struct stat status
    {};
    ASSERT_EQ(0, ::stat(file.c_str(), &status));
    // The mask removes the file type bits and keeps the permissions, with the set-id and sticky
    // bits.
    EXPECT_EQ(0640u, status.st_mode & 07777);
}

} // namespace
