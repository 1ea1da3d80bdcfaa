/*
 * Loads the program's texts from language files into one map per language and serves them by key.
 * initialize() replaces the process-wide instance, reads the built-in files, lays a customization
 * over them and selects the language set in the registry. getText() and formatText() go through
 * lookUp(), which tries the current language, then the default one, and finally returns the key
 * itself, logging what went wrong. The static text() and format() do the same through the instance
 * and also work when there is none.
 */
#include "common/Localization.h"

#include "common/DirectoryListing.h"
#include "common/Log.h"
#include "common/TextConversion.h"
#include "common/Utilities.h"
#include "platform/Paths.h"
#include "platform/RegistryConfiguration.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <boost/format.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace common {
namespace {

const char kProductKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo";
const char* const kLanguageFiles[] = {"english.lang", "german.lang", "russian.lang", "portugueseBR.lang",
                                      "polish.lang"};
// The blank belongs to the mark, so a lone "#" does not start a key. loadFile() skips exactly two
// characters after finding it; change both together.
const char kKeyMark[] = "# ";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// A local static is constructed on first use, so the holder is ready whenever another function
// asks for it.
std::unique_ptr<Localization>& instanceHolder()
{
    static std::unique_ptr<Localization> holder;
    return holder;
}

// A path starting with "/" gets "/" at its end, any other a backslash: "/opt/lang" becomes
// "/opt/lang/" and "C:\lang" becomes "C:\lang\". An empty path yields a single backslash, so the
// result is never empty, which applyCustomization() relies on.
std::string asFolder(const std::string& path)
{
    const char separator = !path.empty() && path.front() == '/' ? '/' : '\\';
    if (!path.empty() && path.back() == separator)
        return path;
    return path + separator;
}

// Leading blanks, an optional sign, decimal digits; anything after the digits is ignored.
// false when there are no digits or the number does not fit an int.
bool parseLanguageId(const std::string& line, int& id)
{
    const char* begin = line.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    const char* digits = begin + ((*begin == '+' || *begin == '-') ? 1 : 0);
    // Tested before the conversion because strtol() returns 0 for a text without digits, which
    // would look like a real id.
    if (!std::isdigit(static_cast<unsigned char>(*digits)))
        return false;
    // strtol() sets errno on overflow but does not reset it on success, so an old value would be
    // mistaken for a failure.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    // The INT bounds matter where long is wider than int: 3000000000 then converts without ERANGE
    // but does not fit.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    id = static_cast<int>(value);
    return true;
}

// One line of a language file as stored: without the CR of a CR LF end, and passed through
// UTF-16 as the texts are (invalid sequences dropped).
std::string normaliseLine(std::string line, bool first)
{
    // A byte order mark can only stand at the start of the file. Left in place, it would become
    // part of the first line's text.
    if (first && line.compare(0, 3, kByteOrderMark) == 0)
        line.erase(0, 3);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return toUtf8(toWide(line));
}

// A language as log lines name it: its name, or its id when it has none.
std::string quotedLanguage(int languageId)
{
    const std::string name = Localization::getLanguageName(languageId);
    return "\"" + (name.empty() ? std::to_string(languageId) : name) + "\"";
}

// Accepts letters, digits, "_" and "-", at least one character. "shop-2" passes; "../x" fails at
// its first dot, and separators and drive colons fail too.
bool isValidCustomizationId(const std::string& id)
{
    if (id.empty())
        return false;
    for (const char c : id)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    }
    return true;
}

} // namespace

Localization::Localization() : LogSource("localization")
{
    // A value in a language file is a single line, so %NL% is how a text gets a line break.
    _substitutions["%NL%"] = "\n";
}

Localization::~Localization() = default;

void Localization::initialize()
{
    initialize(Utilities::getModuleDirectory() + "language-files\\");
}

void Localization::initialize(const std::string& languageFolder)
{
    std::unique_ptr<Localization>& holder = instanceHolder();
    // The previous instance is deleted here, before loading starts, so pointers obtained earlier
    // from instance() become invalid. The same holds after destroy().
    holder.reset(new Localization);
    holder->loadAll(asFolder(languageFolder));
}

Localization* Localization::instance()
{
    return instanceHolder().get();
}

void Localization::destroy()
{
    instanceHolder().reset();
}

void Localization::loadAll(const std::string& languageFolder)
{
    // Results are ignored: a missing or damaged file is logged by loadFile() and the other
    // languages still load. These files must come before the customization, which can change
    // existing strings but not add any.
    for (const char* name : kLanguageFiles)
        loadFile(languageFolder + name, false);

    // These values stay in force if the registry cannot be read: default language, no
    // customization.
    int language = kDefaultLanguage;
    std::string customizationId;
    try
    {
        Poco::AutoPtr<platform::RegistryConfiguration> registry(new platform::RegistryConfiguration(kProductKey, true));
        // Read before the language, and outside the inner try, so a damaged Language value does
        // not cost the customization.
        customizationId = registry->getString("CustomizationId", "");
        try
        {
            language = registry->getInt("Language", kDefaultLanguage);
        }
        catch (const Poco::Exception& e)
        {
            // A damaged value must not keep the program from starting.
            LOG_ERROR(logger(), "Registry value Language is not a number (" << e.displayText() << "); using "
                                                                            << getLanguageName(kDefaultLanguage));
        }
    }
    catch (const Poco::Exception& e)
    {
        LOG_ERROR(logger(), "Cannot read the language settings: " << e.displayText());
    }

    if (!customizationId.empty())
    {
        // The id becomes a folder name: nothing that could leave the customisation folder.
        if (isValidCustomizationId(customizationId))
            applyCustomization(languageFolder, customizationId);
        else
            LOG_ERROR(logger(), "Ignored customization id \"" << customizationId << "\": not a plain name");
    }

    // With 0, or an id for which no texts were loaded, the current language stays as it was;
    // selectLanguage() reports the latter by its result, which is not needed here.
    if (language != 0)
        selectLanguage(language);
}

void Localization::applyCustomization(const std::string& languageFolder, const std::string& customizationId)
{
    const char separator = languageFolder.front() == '/' ? '/' : '\\';
    // The folder is languageFolder, then "customization", then the id. The files found there are
    // loaded as updates whatever their names; the language comes from the LANG_ID inside them.
    const DirectoryListing listing(languageFolder + "customization" + separator + customizationId, false);
    for (const std::string& file : listing.files())
        loadFile(listing.directory() + file, true);
}

bool Localization::addString(int languageId, const std::string& key, const std::string& text)
{
    std::map<std::string, std::string>& texts = _texts[languageId];
    // emplace() leaves an existing entry alone, so the first definition wins. The texts are not
    // compared: repeating a key with the same text is refused as well.
    if (!texts.emplace(key, text).second)
    {
        LOG_ERROR(logger(), key << " already exists with different definition.");
        return false;
    }
    return true;
}

bool Localization::updateString(int languageId, const std::string& key, const std::string& text)
{
    std::map<std::string, std::string>& texts = _texts[languageId];
    const auto found = texts.find(key);
    if (found == texts.end())
    {
        LOG_ERROR(logger(), "cannot update missing entries.");
        return false;
    }
    found->second = text;
    return true;
}

// The plain lookup: current language only, no fallback and no substitutions, so %NL% comes back as
// stored. A failure gives an empty string and a log line, unlike getText(), which falls back to
// the key.
std::string Localization::getString(const std::string& key) const
{
    const auto language = _texts.find(_currentLanguage);
    if (language == _texts.end())
    {
        LOG_ERROR(logger(), "Language \"" << getLanguageName(_currentLanguage) << "\" is not installed");
        return std::string();
    }
    const auto text = language->second.find(key);
    if (text == language->second.end())
    {
        LOG_ERROR(logger(),
                  "String \"" << key << "\" does not exists in \"" << getLanguageName(_currentLanguage) << "\"");
        return std::string();
    }
    return text->second;
}

std::string Localization::getText(const std::string& key) const
{
    return lookUp(key, [](const std::string& text) { return text; });
}

std::string Localization::formatText(const std::string& key, const std::string& argument) const
{
    // boost::format throws on a text with no placeholder, with more than one, or with a stray
    // '%'; such a text is refused like a missing one.
    return lookUp(key, [&argument](const std::string& pattern) { return (boost::format(pattern) % argument).str(); });
}

std::string Localization::text(const std::string& key)
{
    if (const Localization* texts = instance())
        return texts->getText(key);
    // Without an instance there is no logger() to use, so the Poco logger is fetched by the name
    // the constructor gives to LogSource.
    LOG_ERROR(Poco::Logger::get("localization"), "String \"" << key << "\": no language is loaded; using the key");
    return key;
}

std::string Localization::format(const std::string& key, const std::string& argument)
{
    if (const Localization* texts = instance())
        return texts->formatText(key, argument);
    LOG_ERROR(Poco::Logger::get("localization"), "String \"" << key << "\": no language is loaded; using the key");
    return key;
}

// Takes the text by value: the stored string keeps its placeholders.
std::string Localization::applySubstitutions(std::string text) const
{
    for (const auto& substitution : _substitutions)
        Poco::replaceInPlace(text, substitution.first, substitution.second);
    return text;
}

// One attempt in one language. On success rendered is set; otherwise refusal receives a fragment
// such as: missing in "German", which lookUp() joins into its log line. Exceptions from render end
// here, so an unusable text is treated like a missing one.
bool Localization::tryRender(int languageId, const std::string& key, const Render& render, std::string& rendered,
                             std::string& refusal) const
{
    const auto language = _texts.find(languageId);
    if (language == _texts.end())
    {
        refusal = quotedLanguage(languageId) + " is not installed";
        return false;
    }
    const auto text = language->second.find(key);
    if (text == language->second.end())
    {
        refusal = "missing in " + quotedLanguage(languageId);
        return false;
    }
    try
    {
        // Substitution must come before render: boost::format would take the percent signs of %NL%
        // for a placeholder. It also means that a %NL% inside the caller's argument is left
        // unchanged.
        rendered = render(applySubstitutions(text->second));
        return true;
    }
    catch (const std::exception& e)
    {
        refusal = "unusable in " + quotedLanguage(languageId) + " (" + e.what() + ")";
    }
    catch (...)
    {
        refusal = "unusable in " + quotedLanguage(languageId);
    }
    return false;
}

std::string Localization::lookUp(const std::string& key, const Render& render) const
{
    // The default language is added only if it differs from the current one, so the same text is
    // not tried and reported twice.
    std::vector<int> languages{_currentLanguage};
    if (_currentLanguage != kDefaultLanguage)
        languages.push_back(kDefaultLanguage);

    std::string refusals;
    for (const int languageId : languages)
    {
        std::string rendered;
        std::string refusal;
        if (tryRender(languageId, key, render, rendered, refusal))
        {
            // Reached with refusals when the fallback language supplied the text. A hit in the
            // current language logs nothing.
            if (!refusals.empty())
                LOG_ERROR(logger(),
                          "String \"" << key << "\": " << refusals << "; using " << quotedLanguage(languageId));
            return rendered;
        }
        refusals += (refusals.empty() ? "" : ", ") + refusal;
    }
    // No language could supply the text. The key is returned so that the caller still has
    // something to show.
    LOG_ERROR(logger(), "String \"" << key << "\": " << refusals << "; using the key");
    return key;
}

bool Localization::selectLanguage(int languageId)
{
    // An unknown id leaves the current language unchanged.
    if (_texts.find(languageId) == _texts.end())
        return false;
    _currentLanguage = languageId;
    LOG_INFO(logger(), "Selected language \"" << getLanguageName(languageId) << "\"");
    return true;
}

// Reads pairs of lines: a line with the key mark names the key, the next line is its text. "#
// LANG_ID", "1031", "# OK", "Gut" stores "Gut" under "OK" for language 1031. Returns false if the
// file cannot be opened or its id is invalid; single strings that are refused do not change the
// result. A key on the last line, with no text after it, is dropped.
bool Localization::loadFile(const std::string& path, bool asUpdate)
{
    std::ifstream file;
    try
    {
        // Binary mode keeps the line ends as they are in the file; normaliseLine() removes the CR.
        file.open(platform::hostPath(path), std::ios::in | std::ios::binary);
    }
    catch (...)
    {
        // A path the drive table refuses is a file that cannot be opened.
    }
    if (!file.is_open())
    {
        LOG_ERROR(logger(), "Failed to open language file \"" << path << "\"");
        return false;
    }

    enum class State
    {
        ExpectFirstKey,
        ExpectId,
        ExpectKey,
        ExpectValue
    };
    State state = State::ExpectFirstKey;
    // Stays 0 when the first key is not LANG_ID; the strings are then stored under language 0.
    int languageId = 0;
    std::string key;
    std::string line;
    for (bool first = true; std::getline(file, line); first = false)
    {
        line = normaliseLine(line, first);
        const std::string::size_type mark = line.find(kKeyMark);
        switch (state)
        {
        case State::ExpectFirstKey:
        case State::ExpectKey:
            // Lines without the mark are skipped while a key is expected, so blank lines and
            // remarks may stand between pairs.
            if (mark == std::string::npos)
                break;
            // The mark may stand anywhere in the line; what precedes it is ignored.
            key = Poco::trim(line.substr(mark + 2));
            // LANG_ID has its special meaning only as the first key. Later in the file it is an
            // ordinary key with a text.
            state = state == State::ExpectFirstKey && key == "LANG_ID" ? State::ExpectId : State::ExpectValue;
            break;
        case State::ExpectId:
            if (!parseLanguageId(line, languageId))
            {
                // One damaged file must not keep the program from starting.
                LOG_ERROR(logger(), "Invalid LANG_ID \"" << line << "\" in language file \"" << path
                                                         << "\"; the file is skipped");
                return false;
            }
            state = State::ExpectKey;
            break;
        case State::ExpectValue:
            // The line is taken whole, even if it is empty or contains the key mark. A refused
            // string is logged by the method called, and reading goes on with the next key.
            if (asUpdate)
                updateString(languageId, key, line);
            else
                addString(languageId, key, line);
            state = State::ExpectKey;
            break;
        }
    }
    return true;
}

std::string Localization::getLanguageName(int languageId)
{
    switch (languageId)
    {
    case 1031:
        return "German";
    case 1033:
        return "English";
    case 1045:
        return "Polish";
    case 1046:
        return "Brazilian Portuguese";
    case 1049:
        return "Russian";
    case 1067:
        return "Armenian";
    default:
        // An empty name marks an unknown id; quotedLanguage() then shows the number instead.
        return std::string();
    }
}

} // namespace common
