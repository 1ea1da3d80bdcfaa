/*
 * Compares the messages, character by character, with the texts expected on the other end. Small
 * builder functions fill progress events for typical situations, and a table pairs each finished
 * message with its expected text. A second table does the same for the type names of exceptions. A
 * changed key order, blank or number format makes a case fail.
 */
#include "updater/program/EventMessages.h"

#include "common/InterruptionToken.h"
#include "common/UpdaterError.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

namespace Patcher {
namespace {

TotalProgressEvent downloadEvent()
{
    TotalProgressEvent event;
    event.percent = 42.5;
    event.stage = 1;
    event.processed = 1048576;
    event.total = 4194304;
    event.itemProcessed = 524288;
    event.itemSize = 1048576;
    event.speed = 256;
    event.remaining = 12;
    event.type = "Download";
    event.item = "data/a.pak";
    // The fields are, in order, stageSize, updateSize and updateDownloaded. The message writes
    // updateDownloaded before updateSize, so 1048576 stands in the middle there.
    event.stages = {StageProgress{4194304, 4194304, 1048576}};
    return event;
}

// Sets just percent and type. The other figures keep the defaults of TotalProgressEvent, which the
// expected texts spell out: stage 1, zero volumes, an empty item and no stages.
TotalProgressEvent prepareEvent(double percent)
{
    TotalProgressEvent event;
    event.percent = percent;
    event.type = "Prepare";
    return event;
}

// The item holds one backslash and two quotes. In the message each of them must have a backslash
// in front.
TotalProgressEvent quotedItemEvent()
{
    TotalProgressEvent event = prepareEvent(0);
    event.type = "Download";
    event.item = "data\\say \"hi\".txt";
    return event;
}

// 7.126 must round up to "7.13", while 3.14159 in another case rounds down to "3.14". Two stages
// show the separator between array elements, and the second one has 8 to download and 0 done.
TotalProgressEvent twoStagesEvent()
{
    TotalProgressEvent event = prepareEvent(7.126);
    event.type = "CalculationFinished";
    event.stage = 2;
    event.stages = {StageProgress{10, 5, 5}, StageProgress{20, 8, 0}};
    return event;
}

struct MessageCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Holds the finished message: the function under test runs while the table is built, not in
    // the test body.
    std::string text;
    const char* expected;
};

// GoogleTest finds this operator through the namespace of MessageCase and prints the short name in
// reports instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const MessageCase& c)
{
    return out << c.name;
}

class EventMessageTest : public ::testing::TestWithParam<MessageCase>
{};

TEST_P(EventMessageTest, WritesTheExactTextTheServiceReads)
{
    EXPECT_EQ(GetParam().expected, GetParam().text);
}

// Long expected texts are split into neighbouring raw literals, which the compiler joins without a
// line break. The blank before a closing delimiter therefore belongs to the message.
INSTANTIATE_TEST_SUITE_P(
    Messages, EventMessageTest,
    ::testing::Values(
        MessageCase{"registration", registrationMessage(7, ""), R"({"registration_id": 7})"},
        MessageCase{"registrationWithToken", registrationMessage(7, "a\"b"),
                    R"({"registration_id": 7, "registration_token": "a\"b"})"},
        MessageCase{
            "progressDuringDownload", progressMessage(downloadEvent()),
            R"({"name": "progress", "percent": "42.50", "stage": 1, "proc_vol": 1048576, "totl_vol": 4194304, )"
            R"("ci_proc_vol": 524288, "ci_tot_vol": 1048576, "speed": 256, "eta": 12, "type": "Download", )"
            R"("item": "data/a.pak", "stages": [{"stageSize": 4194304, "updateDownloaded": 1048576, "updateSize": 4194304}]})"},
        MessageCase{
            "prepareWithoutStages", progressMessage(prepareEvent(3.14159)),
            R"({"name": "progress", "percent": "3.14", "stage": 1, "proc_vol": 0, "totl_vol": 0, "ci_proc_vol": 0, )"
            R"("ci_tot_vol": 0, "speed": 0, "eta": 0, "type": "Prepare", "item": "", "stages": []})"},
        MessageCase{
            "hundredPercent", progressMessage(prepareEvent(100)),
            R"({"name": "progress", "percent": "100.00", "stage": 1, "proc_vol": 0, "totl_vol": 0, "ci_proc_vol": 0, )"
            R"("ci_tot_vol": 0, "speed": 0, "eta": 0, "type": "Prepare", "item": "", "stages": []})"},
        MessageCase{
            "escapedItem", progressMessage(quotedItemEvent()),
            R"({"name": "progress", "percent": "0.00", "stage": 1, "proc_vol": 0, "totl_vol": 0, "ci_proc_vol": 0, )"
            R"("ci_tot_vol": 0, "speed": 0, "eta": 0, "type": "Download", "item": "data\\say \"hi\".txt", "stages": []})"},
        MessageCase{
            "twoStages", progressMessage(twoStagesEvent()),
            R"({"name": "progress", "percent": "7.13", "stage": 2, "proc_vol": 0, "totl_vol": 0, "ci_proc_vol": 0, )"
            R"("ci_tot_vol": 0, "speed": 0, "eta": 0, "type": "CalculationFinished", "item": "", )"
            R"("stages": [{"stageSize": 10, "updateDownloaded": 5, "updateSize": 5}, )"
            R"({"stageSize": 20, "updateDownloaded": 0, "updateSize": 8}]})"},
        MessageCase{
            "errorWithType", errorMessage("class Interrupted", "Interruption exception: Downloading", 1),
            R"({"name": "error", "type": "class Interrupted", "desc": "Interruption exception: Downloading", "code": 1})"},
        MessageCase{"errorWithoutType", errorMessage("std::exception: bad", 7),
                    R"({"name": "error", "desc": "std::exception: bad", "code": 7})"},
        MessageCase{"exit", exitMessage(70), R"({"name": "exit", "code": 70})"},
        MessageCase{
            "setup", setupMessage("C:\\Games\\Demo\\", "", "C:\\Temp\\adapter.log"),
            R"({"name": "setup", "directory": "C:\\Games\\Demo\\", "exe": "", "lf_name": "C:\\Temp\\adapter.log"})"}),
    [](const ::testing::TestParamInfo<MessageCase>& paramInfo) { return std::string(paramInfo.param.name); });

struct TypeCase
{
    // A reference is enough, because the object that typeid yields lives until the program ends.
    const std::type_info& type;
    const char* expected;
};

class ErrorTypeNameTest : public ::testing::TestWithParam<TypeCase>
{};

TEST_P(ErrorTypeNameTest, IsTheWordClassAndTheQualifiedName)
{
    EXPECT_EQ(GetParam().expected, errorTypeName(GetParam().type));
}

// The Poco case shows that a namespace stays in the name; the other classes are global and have
// none.
INSTANTIATE_TEST_SUITE_P(Exceptions, ErrorTypeNameTest,
                         ::testing::Values(TypeCase{typeid(Interrupted), "class Interrupted"},
                                           TypeCase{typeid(InternalError), "class InternalError"},
                                           TypeCase{typeid(SHA1CheckError), "class SHA1CheckError"},
                                           TypeCase{typeid(InvalidDistr), "class InvalidDistr"},
                                           TypeCase{typeid(Poco::FileNotFoundException),
                                                    "class Poco::FileNotFoundException"}));

} // namespace
} // namespace Patcher
