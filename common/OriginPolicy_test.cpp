/*
 * Runs tables of origins through two policies, one with domains alone and one that adds
 * development suffixes and loopback pages, and compares only whether each origin is let in. The
 * same origin can thus be refused under the first and allowed under the second, as the page.dev
 * one is. The last test looks at the number itself, which depends on the order of the rules.
 */
#include "common/OriginPolicy.h"

#include <gtest/gtest.h>

namespace {

struct OriginCase
{
    const char* origin;
    bool allowed;
};

// GoogleTest prints a parameter with this, so a failed case shows its origin instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const OriginCase& c)
{
    return out << c.origin;
}

class ProductionOriginTest : public ::testing::TestWithParam<OriginCase>
{};

TEST_P(ProductionOriginTest, AllowsOnlyHttpsPagesOfThePlatformDomains)
{
    const common::OriginPolicy policy({"zelvo.com", "zelvo-test.com"}, {}, false);
    EXPECT_EQ(GetParam().allowed, policy.check(GetParam().origin) >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, ProductionOriginTest,
    ::testing::Values(OriginCase{"https://zelvo.com", true}, OriginCase{"https://www.zelvo.com", true},
                      OriginCase{"https://shop.eu.zelvo-test.com", true}, OriginCase{"https://zelvo.com:8443", true},
                      OriginCase{"https://evilzelvo.com", false}, OriginCase{"https://zelvo.com.evil.net", false},
                      OriginCase{"http://zelvo.com", false}, OriginCase{"wss://zelvo.com", false},
                      OriginCase{"https://ZELVO.COM", false}, OriginCase{"https://zelvo.com/", false},
                      OriginCase{"https://zelvo.com:", false}, OriginCase{"https://zelvo.com:84x", false},
                      OriginCase{"https://.zelvo.com", false}, OriginCase{"https://a..zelvo.com", false},
                      OriginCase{"https://www.zelvo.com.", false}, OriginCase{"https://zelvo.com:0", false},
                      OriginCase{"https://zelvo.com:65536", false}, OriginCase{"https://zelvo.com:65535", true},
                      OriginCase{"https://zelvo.com:1", true}, OriginCase{"https://user@zelvo.com", false},
                      OriginCase{"https://", false}, OriginCase{"null", false}, OriginCase{"", false},
                      OriginCase{"https://page.dev", false}, OriginCase{"http://127.0.0.1:8080", false},
                      OriginCase{"https://localhost", false}));

class DevelopmentOriginTest : public ::testing::TestWithParam<OriginCase>
{};

TEST_P(DevelopmentOriginTest, AddsDevelopmentSuffixesAndLoopbackPages)
{
    // One suffix is given with its dot and one without, as the constructor accepts both forms.
    const common::OriginPolicy policy({"zelvo.com"}, {".dev", "loc"}, true);
    EXPECT_EQ(GetParam().allowed, policy.check(GetParam().origin) >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, DevelopmentOriginTest,
    ::testing::Values(OriginCase{"https://zelvo.com", true}, OriginCase{"https://page.dev", true},
                      OriginCase{"https://page.dev:3000", true}, OriginCase{"https://page.loc", true},
                      OriginCase{"http://page.dev", false}, OriginCase{"https://.dev", false},
                      OriginCase{"https://a..dev", false}, OriginCase{"http://localhost:0", false},
                      OriginCase{"https://pagedev", false}, OriginCase{"http://127.0.0.1:8080", true},
                      OriginCase{"http://localhost:3000", true}, OriginCase{"https://[::1]:3000", true},
                      OriginCase{"http://127.0.0.2", false}, OriginCase{"ftp://localhost", false}));

TEST(OriginPolicyTest, ReportsTheIndexOfTheMatchingRule)
{
    // Suffixes are numbered first although they are the second argument: .dev is 0, zelvo.com 1
    // and zelvo-test.com 2.
    const common::OriginPolicy policy({"zelvo.com", "zelvo-test.com"}, {".dev"}, false);
    EXPECT_EQ(0, policy.check("https://a.dev"));
    EXPECT_EQ(1, policy.check("https://zelvo.com"));
    EXPECT_EQ(2, policy.check("https://a.zelvo-test.com"));
    EXPECT_EQ(-1, policy.check("https://other.net"));
}

} // namespace
