/*
 * Exercises framing in both directions: exact bytes written, frames that just fit or just miss a
 * buffer, and streams cut at awkward points. The unpacking tests feed bytes through receive(),
 * which copies, commits and then drains a buffer that keeps its state between calls. Many of them
 * also check the buffer's positions, because an incomplete frame must end up at the front for the
 * next read to complete it.
 */
#include "common/network/StringPackerUnpacker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace common::network;

// One receive step as a receiver runs it: the bytes go into the free tail, then every whole
// frame is taken out.
template<std::size_t Capacity>
std::vector<std::string> receive(SmartBuffer<Capacity>& buffer, const std::string& bytes)
{
    // The bytes must fit the free tail: commit() checks the count only after they have been
    // copied.
    bytes.copy(buffer.tail(), bytes.size());
    buffer.commit(bytes.size());
    std::vector<std::string> texts;
    std::string text;
    bool more = false;
    while (StringPackerUnpacker::unpack(buffer, text, more))
    {
        texts.push_back(text);
        // With more false the buffer is drained and already reset. With an incomplete frame behind
        // the last one more is true, so unpack() runs once again, moves that rest to the front and
        // ends the loop by returning false.
        if (!more)
            break;
    }
    return texts;
}

std::string frameOf(const std::string& text)
{
    return StringPackerUnpacker::frame(text);
}

struct PackCase
{
    std::string text;
    std::string bytes;
};

class PackTest : public ::testing::TestWithParam<PackCase>
{};

TEST_P(PackTest, WritesTheLittleEndianLengthThenTheText)
{
    SmartBuffer<> buffer;
    ASSERT_TRUE(StringPackerUnpacker::pack(buffer, GetParam().text));
    EXPECT_EQ(GetParam().bytes, std::string(buffer.pendingBegin(), buffer.pending()));
    EXPECT_EQ(GetParam().bytes, StringPackerUnpacker::frame(GetParam().text));
}

// The byte strings carry explicit lengths because a zero byte would end a plain literal. The "abc"
// literal is split since a, b and c are hex digits and would be absorbed by the escape before
// them. 300 is 0x012c, so its length bytes are 2c 01.
INSTANTIATE_TEST_SUITE_P(
    Frames, PackTest,
    ::testing::Values(PackCase{"", std::string("\x00\x00", 2)},
                      PackCase{"abc", std::string("\x03\x00"
                                                  "abc",
                                                  5)},
                      PackCase{std::string(300, 'x'), std::string("\x2c\x01", 2) + std::string(300, 'x')},
                      PackCase{std::string(65535, 'y'), std::string("\xff\xff", 2) + std::string(65535, 'y')}));

struct FitCase
{
    std::size_t capacity;
    std::size_t textSize;
    bool fits;
};

class PackFitTest : public ::testing::TestWithParam<FitCase>
{};

// The capacity is a template argument, so a run-time case can only choose between instantiations
// written out in the test.
template<std::size_t Capacity>
bool packInto(std::size_t textSize, std::size_t& written)
{
    SmartBuffer<Capacity> buffer;
    const bool packed = StringPackerUnpacker::pack(buffer, std::string(textSize, 'a'));
    written = buffer.writePosition();
    return packed;
}

TEST_P(PackFitTest, RefusesAFrameThatDoesNotFitAndLeavesTheBufferAlone)
{
    std::size_t written = 0;
    // Every capacity other than 3072 runs as 4096, so a case with a third size needs its own
    // branch here.
    const bool packed = GetParam().capacity == 3072 ? packInto<3072>(GetParam().textSize, written)
                                                    : packInto<4096>(GetParam().textSize, written);
    EXPECT_EQ(GetParam().fits, packed);
    // A packed frame moves the write position by the text and its two length bytes, 3070 + 2 =
    // 3072; a refused one leaves it at 0.
    EXPECT_EQ(GetParam().fits ? GetParam().textSize + 2 : 0u, written);
}

INSTANTIATE_TEST_SUITE_P(Edges, PackFitTest,
                         ::testing::Values(FitCase{3072, 3070, true}, FitCase{3072, 3071, false},
                                           FitCase{4096, 4094, true}, FitCase{4096, 4095, false}));

TEST(PackTooLongTest, ATextOverTheFrameLimitIsRefusedWithAnError)
{
    SmartBuffer<> buffer;
    EXPECT_THROW(StringPackerUnpacker::pack(buffer, std::string(65536, 'a')), std::logic_error);
    EXPECT_THROW(StringPackerUnpacker::frame(std::string(65536, 'a')), std::logic_error);
    EXPECT_EQ(0u, buffer.writePosition());
}

TEST(UnpackTest, AFrameArrivingByteByByteIsDeliveredOnceAfterItsLastByte)
{
    SmartBuffer<> buffer;
    const std::string frame = frameOf("hello");
    // Stops one byte short: "hello" makes a 7-byte frame, so six steps deliver nothing. After the
    // first, even the length is incomplete; after the others, the announced 5 exceeds the text
    // bytes pending.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    {
        EXPECT_TRUE(receive(buffer, frame.substr(i, 1)).empty()) << "after byte " << i;
        EXPECT_EQ(0u, buffer.readPosition());
        EXPECT_EQ(i + 1, buffer.writePosition());
    }
    EXPECT_EQ(std::vector<std::string>{"hello"}, receive(buffer, frame.substr(frame.size() - 1)));
    EXPECT_EQ(0u, buffer.writePosition());
}

TEST(UnpackTest, TwoAndAHalfFramesInOneReadDeliverTwoAndKeepTheRestAtTheFront)
{
    SmartBuffer<> buffer;
    const std::string third = frameOf("third");
    // 7 + 2 + 4 bytes: two whole frames, the second with an empty text, then the length and "th"
    // of the third.
    const std::string bytes = frameOf("first") + frameOf("") + third.substr(0, 4);
    EXPECT_EQ((std::vector<std::string>{"first", ""}), receive(buffer, bytes));
    EXPECT_EQ(0u, buffer.readPosition());
    EXPECT_EQ(4u, buffer.writePosition());
    EXPECT_EQ(third.substr(0, 4), std::string(buffer.data(), 4));
    EXPECT_EQ(std::vector<std::string>{"third"}, receive(buffer, third.substr(4)));
}

TEST(UnpackTest, ALengthByteAloneStaysPending)
{
    SmartBuffer<> buffer;
    const std::string frame = frameOf(std::string(70, 'z'));
    // Four bytes arrive; the frame for "a" takes three, and the lone length byte is moved to the
    // front.
    EXPECT_TRUE(receive(buffer, frameOf("a") + frame.substr(0, 1)).size() == 1);
    EXPECT_EQ(1u, buffer.writePosition());
    EXPECT_EQ(std::vector<std::string>{std::string(70, 'z')}, receive(buffer, frame.substr(1)));
}

TEST(UnpackTest, AFrameFillingTheBufferExactlyIsDelivered)
{
    SmartBuffer<4096> small;
    // 4094 + 2 fills all 4096 bytes, the largest frame this capacity can take.
    EXPECT_EQ(std::vector<std::string>{std::string(4094, 'q')}, receive(small, frameOf(std::string(4094, 'q'))));
    EXPECT_EQ(0u, small.writePosition());

    SmartBuffer<> full;
    const std::string largest = frameOf(std::string(65535, 'r'));
    EXPECT_TRUE(receive(full, largest.substr(0, 30000)).empty());
    EXPECT_EQ(std::vector<std::string>{std::string(65535, 'r')}, receive(full, largest.substr(30000)));
}

struct TooBigCase
{
    std::size_t announced;
};

class UnpackTooBigTest : public ::testing::TestWithParam<TooBigCase>
{};

TEST_P(UnpackTooBigTest, AFrameThatCanNeverFitEmptiesTheBufferAndEndsTheStream)
{
    SmartBuffer<4096> buffer;
    // 100 bytes are enough: the length stands in the first two, so the refusal does not wait for
    // the rest. For 4096 bytes the limit is 4094, which makes 4095 the smallest length refused.
    std::string bytes = frameOf(std::string(GetParam().announced, 'a')).substr(0, 100);
    // Caught by hand so that the message, with the announced length, can be compared too.
    try
    {
        receive(buffer, bytes);
        FAIL() << "no error";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_EQ("stream is too big: buffer size should be increased, headerLength: "
                      + std::to_string(GetParam().announced),
                  e.what());
    }
    EXPECT_EQ(0u, buffer.writePosition());
    EXPECT_EQ(0u, buffer.readPosition());
}

INSTANTIATE_TEST_SUITE_P(Lengths, UnpackTooBigTest, ::testing::Values(TooBigCase{4095}, TooBigCase{65535}));

TEST(SmartBufferTest, ACommitPastTheEndIsRefusedAndChangesNothing)
{
    SmartBuffer<16> buffer;
    buffer.commit(10);
    // 10 of 16 bytes are taken, so 6 are free and 7 is the smallest count refused.
    EXPECT_THROW(buffer.commit(7), std::logic_error);
    EXPECT_EQ(10u, buffer.writePosition());
}

} // namespace
