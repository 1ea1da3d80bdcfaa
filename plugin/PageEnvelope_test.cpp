#include "plugin/PageEnvelope.h"

#include <gtest/gtest.h>

namespace {

struct EnvelopeCase
{
    const char* name;
    const char* data;
    const char* envelope; // nullptr: refused
};

class PageEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase>
{};

TEST_P(PageEnvelopeTest, WritesTheNameAsJsonAndSendsOnlyOneJsonValue)
{
    std::string why;
    const std::optional<std::string> envelope = makePageEnvelope(GetParam().name, GetParam().data, why);
    if (GetParam().envelope == nullptr)
    {
        EXPECT_FALSE(envelope) << *envelope;
        EXPECT_FALSE(why.empty());
    }
    else
    {
        ASSERT_TRUE(envelope) << why;
        EXPECT_EQ(GetParam().envelope, *envelope);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageEnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"getStatus", "{\"serviceId\": 5}", "{\"name\":\"getStatus\",\"data\":{\"serviceId\": 5}}"},
        // A pretty-printed text reaches the service with a blank for each line break.
        EnvelopeCase{"install", "{\r\n  \"serviceId\": 5\n}",
                     "{\"name\":\"install\",\"data\":{    \"serviceId\": 5 }}"},
        // A string that holds JSON is one value too.
        EnvelopeCase{"getData", "\"{\\\"name\\\":\\\"a\\\"}\"",
                     "{\"name\":\"getData\",\"data\":\"{\\\"name\\\":\\\"a\\\"}\"}"},
        // A name cannot break out of its string.
        EnvelopeCase{"x\",\"data\":{},\"y", "{}", "{\"name\":\"x\\\",\\\"data\\\":{},\\\"y\",\"data\":{}}"},
        EnvelopeCase{"install", "{} , \"more\"", nullptr}, EnvelopeCase{"install", "{\"serviceId\": 5", nullptr},
        EnvelopeCase{"install", "{\"a\":1}}{\"name\":\"play\"", nullptr}, EnvelopeCase{"install", "", nullptr},
        EnvelopeCase{"install", "  \r\n", nullptr}, EnvelopeCase{"install", "not json", nullptr}));

} // namespace
