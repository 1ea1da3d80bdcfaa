/*
 * Tests the frame encoder and the reader at the payload sizes where the length field changes form.
 * Server frames are built here by hand, independently of the encoder, and fed to the reader in
 * pieces of several sizes. Client frames make a round trip through encoder and reader, and a last
 * test feeds nothing but the header of a frame that is too large.
 */
#include "common/network/WebSocketFrames.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using common::network::encodeClientFrame;
using common::network::FrameReader;
using common::network::WebSocketFrame;

constexpr int kText = Poco::Net::WebSocket::FRAME_TEXT;

// A server's frame, unmasked unless a mask is given.
std::string serverFrame(const std::string& payload, int flags, const std::string& mask = {})
{
    std::string frame(1, static_cast<char>(flags));
    const char maskBit = mask.empty() ? 0 : '\x80';
    const std::uint64_t size = payload.size();
    if (size < 126)
        frame.push_back(static_cast<char>(maskBit | size));
    else if (size <= 0xffff)
    {
        frame.push_back(static_cast<char>(maskBit | 126));
        // High byte first, as the reader expects: 1001 is sent as 0x03 0xE9.
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
    }
    else
    {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    frame += mask;
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// Letters in a repeating a to z pattern, so a lost, doubled or shifted byte shows up in the
// comparison.
std::string payloadOf(std::size_t size)
{
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    return payload;
}

// One payload size to test; the name becomes the end of the test's name.
struct SizeCase
{
    const char* name;
    std::size_t size; // at the edges of the three length forms
};

class FrameSizeTest : public ::testing::TestWithParam<SizeCase>
{};

// Whatever pieces the bytes come in, the frames come out whole and in order.
TEST_P(FrameSizeTest, ServerFramesArriveWholeFromPiecesOfAnySize)
{
    const std::string payload = payloadOf(GetParam().size);
    // The second frame shows that the reader stops exactly at the first one's end, and its mask
    // that both kinds can follow each other.
    const std::string bytes = serverFrame(payload, kText) + serverFrame("after", kText, "\x11\x22\x33\x44");
    // Single bytes split each header and payload at every place, 7 cuts across their borders, and
    // the whole size makes one call deliver both frames.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size()})
    {
        // The limit of 1 MiB lies well above the largest case, 65536 bytes, so it plays no part
        // here.
        FrameReader reader(1 << 20);
        std::deque<WebSocketFrame> frames;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at), frames);
        ASSERT_EQ(2u, frames.size()) << "pieces of " << piece;
        EXPECT_EQ(kText, frames[0].flags);
        EXPECT_EQ(payload, frames[0].payload);
        EXPECT_EQ("after", frames[1].payload);
    }
}

// What we send, read back: the mask bit set, the payload masked and restored.
TEST_P(FrameSizeTest, ClientFramesAreMaskedAndReadBack)
{
    const std::string payload = payloadOf(GetParam().size);
    const std::string bytes = encodeClientFrame(payload, kText);
    ASSERT_NE(0, bytes[1] & 0x80);
    // An empty payload would give an empty search text, which find() reports at position 0, and
    // the check would fail for no reason.
    if (payload.size() >= 16)
    {
        EXPECT_EQ(std::string::npos, bytes.find(payload.substr(0, 16)));
    }
    FrameReader reader(1 << 20);
    std::deque<WebSocketFrame> frames;
    reader.feed(bytes.data(), bytes.size(), frames);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(payload, frames[0].payload);
}

// 125 is the last size held in the length byte itself, 126 and 65535 are the ends of the 16-bit
// form, and 65536 is the first to need 64 bits.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameSizeTest,
                         ::testing::Values(SizeCase{"Empty", 0}, SizeCase{"Short", 125}, SizeCase{"Medium", 126},
                                           SizeCase{"MediumLongest", 65535}, SizeCase{"Long", 65536}),
                         [](const ::testing::TestParamInfo<SizeCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// Refused from its header: nothing of its payload is buffered first.
TEST(FrameReaderTest, AFrameOverTheLimitIsAnErrorAtItsHeader)
{
    FrameReader reader(1000);
    std::deque<WebSocketFrame> frames;
    // 1001 is one byte over the limit and uses the 16-bit form, so the unmasked header is 2 + 2 =
    // 4 bytes and no payload byte is fed.
    const std::string header = serverFrame(payloadOf(1001), kText).substr(0, 4);
    EXPECT_THROW(reader.feed(header.data(), header.size(), frames), Poco::Net::WebSocketException);
    EXPECT_TRUE(frames.empty());
}

} // namespace
