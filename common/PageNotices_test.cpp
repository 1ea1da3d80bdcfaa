/*
 * Checks the text of each notice against a copy written out by hand. A table of notice and text
 * pairs feeds one parameterised test, which runs once per row.
 */
#include "common/PageNotices.h"

#include <gtest/gtest.h>

namespace {

struct NoticeCase
{
    common::PageNotice notice;
    const char* text;
};

class PageNoticeTest : public ::testing::TestWithParam<NoticeCase>
{};

TEST_P(PageNoticeTest, IsTheFixedTextPagesCompare)
{
    // One side is a std::string, so this compares contents, not pointers; a changed space or quote
    // is enough to fail.
    EXPECT_EQ(GetParam().text, common::pageNoticeText(GetParam().notice));
}

using common::PageNotice;
// The texts are spelled out again instead of being taken from the code under test, so an edit
// there fails here until both agree. A new notice needs a row of its own, as the rows do not come
// from the enum.
INSTANTIATE_TEST_SUITE_P(
    Notices, PageNoticeTest,
    ::testing::Values(
        NoticeCase{PageNotice::ServiceNotRunning,
                   R"({"name": "error", "data": { "code": 710, "desc": "service isn't running"}})"},
        NoticeCase{PageNotice::ServiceDisconnected,
                   R"({"name": "error", "data": { "code": 711, "desc": "service disconnected"}})"},
        NoticeCase{PageNotice::ServiceCantStart,
                   R"({"name": "error", "data": { "code": 712, "desc": "service cant start"}})"},
        NoticeCase{PageNotice::CantConnectRestarting,
                   R"({"name": "error", "data": { "code": 713, "desc": "cant connect to service, restarting"}})"},
        NoticeCase{
            PageNotice::AutoUpdateFailed,
            R"({"name": "error", "data": { "code": 714, "desc": "auto update failed. please install the latest version manually"}})"},
        NoticeCase{PageNotice::AutoUpdating,
                   R"({"name": "notification", "data": { "code": 801, "desc": "auto updating zelvo"}})"},
        NoticeCase{PageNotice::ServiceStarted,
                   R"({"name": "notification", "data": { "code": 802, "desc": "service started"}})"},
        NoticeCase{PageNotice::PluginIsUp,
                   R"({"name": "notification", "data": { "code": 804, "desc": "plugin is up"}})"}));

} // namespace
