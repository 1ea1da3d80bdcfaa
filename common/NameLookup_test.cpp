#include "common/NameLookup.h"

#include "common/PageThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace {

// A lookup planted where pages are served, as a handler of the link would meet it.
void lookUpOnPageThread()
{
    const common::PageThreadMark servingPages;
    common::lookUpName("localhost", 80, AF_UNSPEC, 0, {});
}

TEST(NameLookupDeathTest, ALookupOnThePageThreadEndsTheTestBuildAtTheWait)
{
    ASSERT_TRUE(common::waitChecksOn());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(lookUpOnPageThread(), "the thread that serves pages was about to wait: a name lookup");
}

struct NumericCase
{
    const char* host;
    int family;
    int foundFamily;
};

class NumericAddressTest : public ::testing::TestWithParam<NumericCase>
{};

// A numeric address needs no resolver: found at once, with the port, even when the caller has
// already given up on lookups.
TEST_P(NumericAddressTest, IsTakenAsItIsWithThePort)
{
    const common::LookupResult found =
        common::lookUpName(GetParam().host, 8080, GetParam().family, AI_ADDRCONFIG, [] { return true; });
    ASSERT_EQ(common::LookupEnd::Found, found.end);
    ASSERT_EQ(1u, found.addresses.size());
    const sockaddr_storage& address = found.addresses.front().address;
    ASSERT_EQ(GetParam().foundFamily, address.ss_family);
    const auto port = address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
    EXPECT_EQ(8080, ntohs(port));
}

INSTANTIATE_TEST_SUITE_P(Families, NumericAddressTest,
                         ::testing::Values(NumericCase{"127.0.0.1", AF_UNSPEC, AF_INET},
                                           NumericCase{"10.1.2.3", AF_INET, AF_INET},
                                           NumericCase{"::1", AF_UNSPEC, AF_INET6}));

TEST(NameLookupTest, ANameGivenUpBeforeItsLookupIsNotLookedUp)
{
    bool asked = false;
    const common::LookupResult found = common::lookUpName("config.zelvo.test", 80, AF_UNSPEC, 0, [&asked] {
        asked = true;
        return true;
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(common::LookupEnd::GivenUp, found.end);
    EXPECT_TRUE(found.addresses.empty());
    EXPECT_EQ("The lookup of config.zelvo.test was given up", common::lookupFailureText("config.zelvo.test", found));
}

// A share's place is held while the C library holds the lookup, and freed at its end: a share of
// one place serves lookups one after another, and a numeric address takes no place.
TEST(NameLookupTest, AShareOfOnePlaceServesLookupsOneAfterAnother)
{
    const auto share = std::make_shared<common::LookupShare>(1);
    for (const char* host : {"localhost", "127.0.0.1", "localhost"})
    {
        const common::LookupResult found = common::lookUpName(host, 80, AF_INET, 0, {}, share);
        EXPECT_EQ(common::LookupEnd::Found, found.end) << host << ": " << common::lookupFailureText(host, found);
        EXPECT_EQ(0, share->held()) << host;
    }
}

TEST(NameLookupTest, AnEmptyHostIsNotFound)
{
    const common::LookupResult found = common::lookUpName("", 80, AF_UNSPEC, 0, {});
    EXPECT_EQ(common::LookupEnd::NotFound, found.end);
    EXPECT_NE(std::string::npos, common::lookupFailureText("", found).find("Host not found"));
}

} // namespace
