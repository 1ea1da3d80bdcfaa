/*
 * Checks the source rewriting with tables of URLs for the host and scheme functions and with
 * direct calls for the segment functions. Most inputs are near misses, where a plain substring
 * search would give the wrong answer.
 */
#include "updater/distribution/SourceNames.h"

#include "common/UpdaterError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct HostCase
{
    const char* url;
    bool local;
};
class IsOnThisMachineTest : public ::testing::TestWithParam<HostCase>
{};

TEST_P(IsOnThisMachineTest, DecidesOnTheParsedHost)
{
    EXPECT_EQ(GetParam().local, Patcher::isOnThisMachine(GetParam().url)) << GetParam().url;
}

// The loopback address counts only as the host: in a path, as the start of a longer host name or
// in a folder it must give false.
INSTANTIATE_TEST_SUITE_P(Hosts, IsOnThisMachineTest,
                         ::testing::Values(HostCase{"http://127.0.0.1:8080/game/", true},
                                           HostCase{"http://localhost/game/", true},
                                           HostCase{"http://[::1]:80/game/", true},
                                           HostCase{"http://cdn.example.com/127.0.0.1/game/", false},
                                           HostCase{"http://127.0.0.1.example.com/game/", false},
                                           HostCase{"C:\\Games\\127.0.0.1\\", false}));

struct SecureCase
{
    const char* url;
    const char* secure;
};
class SecureUrlTest : public ::testing::TestWithParam<SecureCase>
{};

TEST_P(SecureUrlTest, ReplacesOnlyTheScheme)
{
    EXPECT_EQ(GetParam().secure, Patcher::secureUrl(GetParam().url));
}

// The first URL has a second "http:" in its path, which must survive; the last is already secure
// and must come back unchanged.
INSTANTIATE_TEST_SUITE_P(Urls, SecureUrlTest,
                         ::testing::Values(SecureCase{"http://cdn.example.com/http:/x/",
                                                      "https://cdn.example.com/http:/x/"},
                                           SecureCase{"HTTP://cdn.example.com/", "https://cdn.example.com/"},
                                           SecureCase{"https://cdn.example.com/", "https://cdn.example.com/"}));

// In the first source the version occurs twice and only the last one may change. "11.0.55"
// contains "1.0.5" as text but is another segment, and in "1.0.5/live/" the version is not last;
// both throw.
TEST(SourceSegmentsTest, VersionIsReplacedAsTheLastWholeSegment)
{
    EXPECT_EQ("http://h/1.0.5/game/1.0.4/",
              Patcher::replaceLastSegment("http://h/1.0.5/game/1.0.5/", "1.0.5", "1.0.4"));
    EXPECT_EQ("C:\\dist\\1.0.4\\", Patcher::replaceLastSegment("C:\\dist\\1.0.5\\", "1.0.5", "1.0.4"));
    EXPECT_THROW(Patcher::replaceLastSegment("http://h/11.0.55/", "1.0.5", "1.0.4"), std::runtime_error);
    EXPECT_THROW(Patcher::replaceLastSegment("http://h/1.0.5/live/", "1.0.5", "1.0.4"), std::runtime_error);
}

// "alive" merely ends in the folder's name, "live/qa/" has it in the wrong place, and "live/" has
// nothing in front of it that could be the parent.
TEST(SourceSegmentsTest, AnEnvironmentSourceMustEndInItsFolder)
{
    EXPECT_EQ("http://h/game/1.0.5/", Patcher::parentOfSegment("http://h/game/1.0.5/live/", "live"));
    EXPECT_THROW(Patcher::parentOfSegment("http://h/game/1.0.5/alive/", "live"), InvalidDistr);
    EXPECT_THROW(Patcher::parentOfSegment("http://h/live/qa/", "live"), InvalidDistr);
    EXPECT_THROW(Patcher::parentOfSegment("live/", "live"), InvalidDistr);
}

} // namespace
