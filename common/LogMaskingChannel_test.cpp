/*
 * Checks that the masking channel forwards messages with only their text changed, and that an
 * exception from the next channel does not reach the caller.
 */
#include "common/LogMaskingChannel.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

class Keeper : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        if (fail)
            throw Poco::IOException("disk full");
        kept.push_back(message);
    }

    bool fail = false;
    std::vector<Poco::Message> kept;
};

TEST(LogMaskingChannel, ForwardsEveryLineMaskedWithItsPriorityAndSource)
{
    Poco::AutoPtr<Keeper> keeper(new Keeper);
    common::LogMaskingChannel channel(keeper);
    channel.log(Poco::Message("service.logic", "a plain line", Poco::Message::PRIO_INFORMATION));
    channel.log(Poco::Message("common.cmtr", R"(msg SENT: {"acc\u0065ssToken":"t0k"})", Poco::Message::PRIO_WARNING));

    ASSERT_EQ(2u, keeper->kept.size());
    EXPECT_EQ("a plain line", keeper->kept[0].getText());
    EXPECT_EQ(R"(msg SENT: {"accessToken":"***"})", keeper->kept[1].getText());
    EXPECT_EQ("common.cmtr", keeper->kept[1].getSource());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, keeper->kept[1].getPriority());
}

TEST(LogMaskingChannel, AFailingNextChannelDoesNotEscape)
{
    Poco::AutoPtr<Keeper> keeper(new Keeper);
    keeper->fail = true;
    common::LogMaskingChannel channel(keeper);
    // This text takes the path of the masked copy and the next one the direct path, so both calls
    // of the next channel get to throw.
    EXPECT_NO_THROW(channel.log(Poco::Message("x", R"({"password":"p"})", Poco::Message::PRIO_ERROR)));
    EXPECT_NO_THROW(channel.log(Poco::Message("x", "plain", Poco::Message::PRIO_ERROR)));
}

} // namespace
