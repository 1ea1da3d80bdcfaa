// What a "browseDir" request asks of the folder dialog, and the answer the ui program sends
// back: the request's members read leniently (a missing or mistyped member takes its default),
// the dialog's start folder and icon file on the host, and the "setUIDirSelected" text.
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace ui {

struct BrowseRequest
{
    std::string path;       // the folder to open on, a Windows path; may be empty
    std::string caption;    // the dialog's title
    int sessionId = 0;      // the asking page's session, returned unchanged
    int serviceId = 0;      // the game, returned when not 0
    std::string installKey; // names the dialog's icon
};

BrowseRequest readBrowseRequest(const Json::Value& data);

// The host folder the dialog opens on: the path as a folder ('/' taken as '\'), or its parent
// when the folder itself does not exist (one level only). "" when the path is empty, cannot be
// mapped to the host, or neither folder exists: the dialog then opens without a start folder.
std::string startFolder(const std::string& path);

// True when the key may name a file: one or more of A-Z a-z 0-9 _ . -
bool isIconKey(const std::string& key);

// <program folder>/icons/<key>.ico when the key may name a file and that file exists, else
// <program folder>/icons/zelvo.ico.
std::string iconFile(const std::string& installKey, const std::string& programFolder);

// The Windows form of a chosen host folder with '/' separators ("C:/Program Files (x86)/Games").
std::string answerPath(const std::string& hostFolder);

// {"name": "setUIDirSelected", "data": {"path": "<path>", "sessionId": S, "serviceId": G}},
// serviceId left out when it is 0.
std::string replyText(const std::string& path, int sessionId, int serviceId);

} // namespace ui
