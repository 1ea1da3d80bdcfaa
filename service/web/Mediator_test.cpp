/*
 * Checks how the mediator is built and started at its edges: a null configuration, and a port list
 * with no usable item. The second case is judged by the exact log lines from start to stop.
 */
#include "service/web/Mediator.h"

#include "common/testing/LogCapture.h"
#include "platform/testing/TestRoot.h"

#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Poco numbers priorities from the most severe up, so the comparison keeps information, warnings
// and errors and drops debug and trace lines.
std::vector<std::string> infoAndErrors(const LogCapture& log)
{
    std::vector<std::string> texts;
    for (const auto& line : log.lines())
        if (line.priority <= Poco::Message::PRIO_INFORMATION)
            texts.push_back(line.text);
    return texts;
}

TEST(MediatorTest, RefusesANullConfiguration)
{
    EXPECT_THROW(service::Mediator(Poco::AutoPtr<Poco::Util::AbstractConfiguration>()), std::invalid_argument);
}

TEST(MediatorTest, WithoutPortsItRunsWithoutServersAndStopsCleanly)
{
    platform::test::TestRoot root;
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> configuration(new Poco::Util::MapConfiguration);
    // Splits at the semicolons into two blank items, skipped silently, and a 0, which is refused
    // with a log line.
    configuration->setString("WsHTTPSServer.ports", " ; 0 ;");
    service::Mediator mediator(configuration);
    LogCapture log(Poco::Logger::get("Mediator"));
    mediator.start();
    EXPECT_TRUE(mediator.listeningPorts().empty());
    mediator.stop();
    EXPECT_EQ((std::vector<std::string>{"Ignoring the websocket port \"0\": not a whole number from 1 to 65535",
                                        "No websocket ports are found in the confguration", "Mediator started.",
                                        "Stopping mediator...", "Mediator stopped."}),
              infoAndErrors(log));
}

} // namespace
