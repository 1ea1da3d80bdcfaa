/*
 * Builds the messages by chaining add calls on a JsonText and returning a copy of its text. The
 * order of the calls is the order of the keys in the result, so moving a call changes the message.
 * Only the progress message nests other JSON, which stagesArray prepares.
 */
#include "updater/program/EventMessages.h"

#include "common/Logging.h"
#include "common/TypeName.h"
#include "updater/program/JsonText.h"

namespace Patcher {

namespace {

std::string stagesArray(const std::vector<StageProgress>& stages)
{
    std::string text = "[";
    for (const StageProgress& stage : stages)
    {
        // More than the opening bracket means that an element is already there and needs a
        // separator. With no stages the loop is skipped and the result is "[]".
        if (text.size() > 1)
            text += ", ";
        text += JsonText()
                    .addInt("stageSize", stage.stageSize)
                    .addInt("updateDownloaded", stage.updateDownloaded)
                    .addInt("updateSize", stage.updateSize)
                    .text();
    }
    return text + "]";
}

} // namespace

std::string registrationMessage(int registrationId, const std::string& token)
{
    JsonText text;
    text.addInt("registration_id", registrationId);
    if (!token.empty())
        text.addString("registration_token", token);
    return text.text();
}

std::string progressMessage(const TotalProgressEvent& event)
{
    // percent goes out as a quoted string, so 42.5 becomes "42.50" with its last zero kept. The
    // stages are JSON already and go through addRaw; addString would turn the array into one
    // quoted string.
    return JsonText()
        .addString("name", "progress")
        .addString("percent", common::formatDouble(event.percent, 2))
        .addUnsigned("stage", event.stage)
        .addInt("proc_vol", event.processed)
        .addInt("totl_vol", event.total)
        .addInt("ci_proc_vol", event.itemProcessed)
        .addInt("ci_tot_vol", event.itemSize)
        .addInt("speed", event.speed)
        .addInt("eta", event.remaining)
        .addString("type", event.type)
        .addString("item", event.item)
        .addRaw("stages", stagesArray(event.stages))
        .text();
}

std::string errorMessage(const std::string& type, const std::string& description, int code)
{
    return JsonText()
        .addString("name", "error")
        .addString("type", type)
        .addString("desc", description)
        .addInt("code", code)
        .text();
}

std::string errorMessage(const std::string& description, int code)
{
    return JsonText().addString("name", "error").addString("desc", description).addInt("code", code).text();
}

std::string exitMessage(int code)
{
    return JsonText().addString("name", "exit").addInt("code", code).text();
}

std::string setupMessage(const std::string& directory, const std::string& exe, const std::string& logFileName)
{
    // An empty exe is still written as "", unlike the empty token, whose key is left out.
    return JsonText()
        .addString("name", "setup")
        .addString("directory", directory)
        .addString("exe", exe)
        .addString("lf_name", logFileName)
        .text();
}

std::string errorTypeName(const std::type_info& type)
{
    // The word "class " is put in front here, whatever the type is.
    return std::string("class ") + common::typeName(type);
}

} // namespace Patcher
