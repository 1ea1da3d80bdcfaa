/*
 * Gives each notice its fixed JSON text, as a reference to a string that lives until the program
 * exits, so nothing is built per call after the first.
 */
#include "common/PageNotices.h"

namespace common {

const std::string& pageNoticeText(PageNotice notice)
{
    // The first call builds all the texts, whichever notice it asks for, and the language makes
    // that safe when threads race. The number inside each text repeats the enumerator's value, so
    // the two change together.
    static const std::string k710 = R"({"name": "error", "data": { "code": 710, "desc": "service isn't running"}})";
    static const std::string k711 = R"({"name": "error", "data": { "code": 711, "desc": "service disconnected"}})";
    static const std::string k712 = R"({"name": "error", "data": { "code": 712, "desc": "service cant start"}})";
    static const std::string k713 =
        R"({"name": "error", "data": { "code": 713, "desc": "cant connect to service, restarting"}})";
    static const std::string k714 =
        R"({"name": "error", "data": { "code": 714, "desc": "auto update failed. please install the latest version manually"}})";
    static const std::string k801 =
        R"({"name": "notification", "data": { "code": 801, "desc": "auto updating zelvo"}})";
    static const std::string k802 = R"({"name": "notification", "data": { "code": 802, "desc": "service started"}})";
    static const std::string k804 = R"({"name": "notification", "data": { "code": 804, "desc": "plugin is up"}})";
    switch (notice)
    {
    case PageNotice::ServiceNotRunning:
        return k710;
    case PageNotice::ServiceDisconnected:
        return k711;
    case PageNotice::ServiceCantStart:
        return k712;
    case PageNotice::CantConnectRestarting:
        return k713;
    case PageNotice::AutoUpdateFailed:
        return k714;
    case PageNotice::AutoUpdating:
        return k801;
    case PageNotice::ServiceStarted:
        return k802;
    case PageNotice::PluginIsUp:
        return k804;
    }
    // Reached only by a value that is no enumerator, such as 803 cast to PageNotice; it gets an
    // empty text.
    static const std::string none;
    return none;
}

} // namespace common
