/*
 * Reads the games configuration from an XML stream into a header and a list of games, which the
 * caller then walks with next and current. The stream passes through a bounded buffer that ends
 * early when the document is too large or a stop is asked for, and the whole document is parsed
 * before any value is taken from it. A game with an unsafe name is left out and a broken check is
 * dropped, each with a log line, while an error in the document as a whole empties the reader. A
 * cut read is told apart from a bad document: it leaves load as an exception, where the other
 * failures give false.
 */
#include "service/games/XmlGameInfoReader.h"

#include "common/Log.h"
#include "common/NumberText.h"
#include "common/PlatformUtilities.h"
#include "common/Utilities.h"
#include "platform/Registry.h"
#include "service/games/SafeText.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/SAX/InputSource.h>

#include <boost/format.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <streambuf>

namespace data {

// Both are Poco exceptions, but load treats them differently: ReadCut is passed on to the caller,
// DocumentTooLarge is logged and answered with false.
POCO_IMPLEMENT_EXCEPTION(ReadCut, Poco::Exception, "The configuration's read was cut")
POCO_IMPLEMENT_EXCEPTION(DocumentTooLarge, Poco::DataFormatException, "The configuration document is too large")

namespace {

// The document as the parser reads it: no byte past the bound, and none once the stop check
// says so (the parser then meets an early end, and the reader tells why).
class BoundedDocument : public std::streambuf
{
public:
    // Takes the stop check by reference and the source by plain pointer, so both must outlive this
    // object.
    BoundedDocument(std::streambuf* source, std::size_t most, const StopCheck& stopped)
        : _source(source)
        , _left(most)
        , _stopped(stopped)
    {
    }

    bool tooLarge() const { return _tooLarge; }
    bool cut() const { return _cut; }

protected:
    // Called by the stream each time the buffer is used up, so the stop check runs once for each
    // block read and not for each byte.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (_stopped && _stopped())
        {
            _cut = true;
            return traits_type::eof();
        }
        // One byte past the bound tells a document that ends there from a larger one.
        const std::streamsize wanted = static_cast<std::streamsize>(std::min(sizeof(_buffer), _left + 1));
        // With 10 bytes left, 11 are asked for. Getting 10 is fine and leaves 0, and the next call
        // asks for 1 byte to see whether the source has ended. Getting 11 proves the document too
        // large.
        const std::streamsize got = _source ? _source->sgetn(_buffer, wanted) : 0;
        if (got <= 0)
            return traits_type::eof();
        if (static_cast<std::size_t>(got) > _left)
        {
            // The block that crosses the bound is withheld entirely, and the flag tells the reader
            // why the input ended.
            _tooLarge = true;
            return traits_type::eof();
        }
        // Only bytes handed to the parser count against the bound. The subtraction cannot wrap, as
        // a larger block was turned away above.
        _left -= static_cast<std::size_t>(got);
        setg(_buffer, _buffer, _buffer + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::streambuf* const _source;
    std::size_t _left;
    // An empty check means that the read cannot be stopped; underflow tests for that before
    // calling it.
    const StopCheck& _stopped;
    bool _tooLarge = false;
    bool _cut = false;
    char _buffer[64 * 1024];
};

using Poco::XML::Element;

const char* const kVersionsError = "Failed to read versions from games config!";
const char* const kProductKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo";

// Finds elements at any depth below the scope, in document order. The list object is released on
// return, but the elements belong to the document, so the pointers are good only as long as it
// lives.
std::vector<Element*> elementsByName(const Element& scope, const std::string& name)
{
    std::vector<Element*> found;
    Poco::AutoPtr<Poco::XML::NodeList> list = scope.getElementsByTagName(name);
    for (unsigned long index = 0; index < list->length(); ++index)
        found.push_back(static_cast<Element*>(list->item(index)));
    return found;
}

std::vector<Element*> elementsByName(const Poco::XML::Document& document, const std::string& name)
{
    std::vector<Element*> found;
    Poco::AutoPtr<Poco::XML::NodeList> list = document.getElementsByTagName(name);
    for (unsigned long index = 0; index < list->length(); ++index)
        found.push_back(static_cast<Element*>(list->item(index)));
    return found;
}

// An element that is missing and one that appears twice are both errors, and the exception makes
// load fail for the whole document.
const Element& singleElement(const Poco::XML::Document& document, const std::string& name)
{
    const std::vector<Element*> found = elementsByName(document, name);
    if (found.size() != 1)
        throw std::runtime_error(kVersionsError);
    return *found.front();
}

int readInt(const Element& element, const std::string& name, int fallback)
{
    const std::string text = element.getAttribute(name);
    // Poco gives an empty text for an attribute that is absent, so absent and empty both take the
    // fallback.
    return text.empty() ? fallback : common::toInt(text);
}

std::int64_t readInt64(const Element& element, const std::string& name)
{
    const std::string text = element.getAttribute(name);
    // A text that is no number throws. No caller up to load catches it, so one bad size makes the
    // whole document fail.
    return text.empty() ? 0 : std::stoll(text);
}

bool readFlag(const Element& element, const std::string& name)
{
    // Only the exact text "1" sets the flag; "true" or a missing attribute leaves it off.
    return element.getAttribute(name) == "1";
}

// A missing value and a registry that cannot be read both give "en", so the installer address can
// be filled in either way.
std::string languageText()
{
    try
    {
        platform::RegistryKey key(kProductKey, true);
        if (key.exists("LanguageStr"))
            return key.getString("LanguageStr");
    }
    catch (...)
    {
    }
    return "en";
}

// A descriptor text that names files or registry keys: empty, or a plain name.
bool isUsableName(const std::string& text)
{
    // Empty passes because the attribute may be absent; whether a game needs the name is not
    // decided here.
    return text.empty() || isSafeName(text);
}

} // namespace

XmlGameInfoReader::XmlGameInfoReader() : LogSource("data.GameInfoReader.Xml")
{
}

XmlGameInfoReader::XmlGameInfoReader(const std::string& loggerName) : LogSource(loggerName)
{
}

// Used between games, where the document is already in memory and the stop check inside the stream
// no longer runs.
void XmlGameInfoReader::throwIfCut() const
{
    if (_stopped && _stopped())
        throw ReadCut();
}

// Parses the whole document first, then reads the header, then the games one by one. It throws on
// failure and may leave the members partly filled; load clears them.
void XmlGameInfoReader::parse(std::istream& stream)
{
    // Fetched once here and handed down, as each game and each of its checks may need it.
    const std::string programFiles = common::getProgramFilesDir();
    Poco::AutoPtr<Poco::XML::Document> document;
    {
        // Held by pointer: its buffer is too large for a thread's stack.
        const auto bounded = std::make_unique<BoundedDocument>(stream.rdbuf(), kMostBytes, _stopped);
        std::istream limited(bounded.get());
        Poco::XML::DOMParser parser;
        Poco::XML::InputSource source(limited);
        try
        {
            document = parser.parse(&source);
        }
        catch (...)
        {
            // An input that was ended early usually makes the parser fail on an unfinished
            // document. That error would hide the true reason, so it is dropped here and the
            // reason is thrown below; other errors pass on.
            if (!bounded->cut() && !bounded->tooLarge())
                throw;
        }
        // Tested whether or not the parser threw, so a document that ended early is never taken as
        // complete.
        if (bounded->cut())
            throw ReadCut();
        if (bounded->tooLarge())
            throw DocumentTooLarge("more than " + std::to_string(kMostBytes) + " bytes");
    }

    // The versions and installer elements are required exactly once. The icons element below is
    // not: without it, or with more than one, the address stays empty and only a warning is
    // logged.
    const Element& versions = singleElement(*document, "versions");
    _header.serviceVersionMin = versions.getAttribute("service_version_min");
    _header.serviceVersionMax = versions.getAttribute("service_version_max");
    _header.serviceVersionAvail = versions.getAttribute("service_version_available");
    _header.installerUrl = singleElement(*document, "installer").getAttribute("url");

    const std::vector<Element*> icons = elementsByName(*document, "icons");
    if (icons.size() == 1)
        _header.iconsUrl = icons.front()->getAttribute("url");
    else
        LOG_WARNING(logger(), "no `icons` element found in the configuration file!");

    // The available version must be read before this point, because it fills the placeholder in
    // the installer address.
    _header.installerUrl = Utilities::replaceAll(_header.installerUrl, "{%VERSION%}", _header.serviceVersionAvail);
    _header.installerUrl = Utilities::replaceAll(_header.installerUrl, "{%LANG%}", languageText());

    for (const Element* game : elementsByName(*document, "game"))
    {
        throwIfCut();
        readGame(*game, programFiles);
    }
}

// Fills one record from the element's attributes, refuses it if a name is unsafe, then adds the
// parts held in child elements. The record joins the list only at the very end, so a refused game
// leaves nothing behind.
void XmlGameInfoReader::readGame(const Element& element, const std::string& programFiles)
{
    GameInfo info;
    info.id = readInt(element, "id", 0);
    info.name = element.getAttribute("name");
    info.splitDisplayName(element.getAttribute("display_name"));
    info.key = element.getAttribute("key");
    info.type = element.getAttribute("type");
    info.url = element.getAttribute("url");
    info.version = element.getAttribute("version");
    info.size = readInt64(element, "size");
    info.new_updater = readFlag(element, "new_updater");
    info.bg_url = element.getAttribute("bg_url");
    info.bg_version = element.getAttribute("bg_version");
    info.bg_size = readInt64(element, "bg_size");
    info.bg_release_dt = readInt(element, "bg_release_dt", 0);
    info.ex_name = element.getAttribute("ex_name");
    info.ln_chk_name = element.getAttribute("ln_chk_name");
    info.ln_name = element.getAttribute("ln_name");
    info.ln_type = readInt(element, "ln_type", 3);
    info.ln_params = element.getAttribute("ln_params");
    info.opt_name = element.getAttribute("opt_name");
    info.game_url = element.getAttribute("game_url");
    info.install_key = element.getAttribute("install_key");
    info.install_vs2008 = readFlag(element, "install_vs2008");
    info.check_torrent = readFlag(element, "check_torrent");
    info.has_light_client = readFlag(element, "has_light_client");
    // Joins the two texts with an underscore: key "abc" and type "live" give "abc_live". Both
    // halves are checked below, before the record can be used.
    info.key_type = info.key + "_" + info.type;
    info.parseStageSizes(element.getAttribute("stage_sizes"));
    info.ex_name = Utilities::replaceAll(info.ex_name, "%PROG_FILES_X86%", programFiles);

    // Pairs each text with its attribute name so that the log can say which one was refused. These
    // are tested before the child elements are read, so a refused game costs no further work.
    for (const auto& [field, text] : {std::pair<const char*, const std::string*>{"key", &info.key},
                                      {"type", &info.type},
                                      {"install_key", &info.install_key}})
    {
        if (!isUsableName(*text))
        {
            // Only this game is lost; parse goes on with the next one.
            readGameInfoError(info.name, std::string("unsafe ") + field + " \"" + *text + "\"; the game is left out");
            return;
        }
    }

    readChecks(element, info, programFiles);
    readUninstall(element, info);
    readLauncherFilter(element, info);
    _games.push_back(info);
}

void XmlGameInfoReader::readChecks(const Element& element, GameInfo& info, const std::string& programFiles)
{
    for (const Element* check : elementsByName(element, "check"))
    {
        // The try is inside the loop, so a check that cannot be read is dropped alone and the game
        // keeps its others.
        try
        {
            CheckInfo record;
            record.name = check->getAttribute("name");
            record.path = check->getAttribute("path");
            record.key = check->getAttribute("key");
            record.value = check->getAttribute("value");
            record.exe = check->getAttribute("exe");
            record.args = check->getAttribute("args");
            record.compare_type = check->getAttribute("compare_type");
            record.source = check->getAttribute("source");
            record.install = check->getAttribute("install");
            // Throws when the value is not a valid expression. The record is added only at the end
            // of the block, so such a check never reaches the list.
            record.valuePattern = boost::regex(record.value);
            record.path = Utilities::replaceAll(record.path, "%PROG_FILES_X86%", programFiles);
            const std::string os = check->getAttribute("enableForOS");
            // Without the attribute the expression stays default-constructed, and no pattern is
            // compiled from an empty text.
            if (!os.empty())
                record.enableForOS = boost::regex(os);
            info.checks.push_back(record);
        }
        catch (const std::exception& e)
        {
            readGameInfoError(info.name, e.what());
        }
    }
}

void XmlGameInfoReader::readUninstall(const Element& element, GameInfo& info)
{
    // Looks only at direct children, unlike elementsByName, so an uninstall element nested deeper
    // is not taken for the game's own. The first match ends the search, and without one both
    // fields stay as they were.
    for (Poco::XML::Node* child = element.firstChild(); child; child = child->nextSibling())
    {
        if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE && child->nodeName() == "uninstall")
        {
            // The node type was tested above, which makes the cast to Element valid.
            const auto* uninstall = static_cast<const Element*>(child);
            info.uninstallExe = uninstall->getAttribute("exe");
            info.uninstallArgs = uninstall->getAttribute("args");
            return;
        }
    }
}

void XmlGameInfoReader::readLauncherFilter(const Element& element, GameInfo& info)
{
    const std::vector<Element*> filters = elementsByName(element, "launcherFilter");
    // The filter is optional, so its absence is no error and logs nothing.
    if (filters.empty())
        return;
    // Only the first filter counts, and below it only the first request and the first response.
    const std::vector<Element*> requests = elementsByName(*filters.front(), "request");
    const std::vector<Element*> responses = elementsByName(*filters.front(), "response");
    if (requests.empty() || responses.empty())
    {
        // The filter stays empty: a launch then sends no request.
        readGameInfoError(info.name, "expecting request and response in launcherFilter");
        return;
    }
    LauncherFilter& filter = info.launcherFilter;
    try
    {
        filter.url = requests.front()->getAttribute("url");
        filter.method = requests.front()->getAttribute("method");
        // Parameters keep the order they have in the document.
        for (const Element* param : elementsByName(*requests.front(), "param"))
            filter.params.push_back({param->getAttribute("name"), param->getAttribute("value")});
        filter.type = responses.front()->getAttribute("type");
        filter.text = responses.front()->getAttribute("text");
        // -1 stands for an absent index, which keeps it apart from a given 0.
        filter.matchIndex = readInt(*responses.front(), "matchIndex", -1);
    }
    catch (const std::exception& e)
    {
        readGameInfoError(info.name, e.what());
    }
}

// Only logs. The caller decides what is lost: the game, one check or the launcher filter.
void XmlGameInfoReader::readGameInfoError(const std::string& name, const std::string& reason)
{
    LOG_ERROR(logger(),
              (boost::format("Failed to read game info (%1%) from config XML: '%2%'.") % name % reason).str());
}

// Turns the exceptions of parse into an answer. A cut read is the one failure that leaves as an
// exception, so the caller can tell a stop from a bad document.
bool XmlGameInfoReader::load(std::istream& stream)
{
    try
    {
        parse(stream);
        return true;
    }
    catch (const ReadCut&)
    {
        // This handler must stay ahead of the one for Poco::Exception, which is ReadCut's base and
        // would otherwise turn a stop into a plain false. The reader is emptied before the
        // exception goes on.
        reset();
        throw;
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), e.displayText());
    }
    catch (...)
    {
    }
    // The remaining failures meet here. Games read before the error are dropped too, so after
    // false the caller finds no partial list.
    reset();
    return false;
}

void XmlGameInfoReader::reset()
{
    _header = ConfigHeader();
    _games.clear();
    // The largest value stands for "before the first game": the increment in next wraps it round
    // to 0, which is well defined for an unsigned type.
    _cursor = static_cast<std::size_t>(-1);
}

// Must be called once before the first current. It answers false at once for an empty list.
bool XmlGameInfoReader::next()
{
    ++_cursor;
    return _cursor < _games.size();
}

GameInfo& XmlGameInfoReader::current()
{
    // Covers both ends: the position before the first next is the largest value, and the one after
    // the last game equals the size.
    if (_cursor >= _games.size())
        throw std::out_of_range("no current game");
    // Refers into the reader's own list, so the caller may change the game in place, but the
    // reference ends with the next reset or a load that adds games.
    return _games[_cursor];
}

} // namespace data
