// The process-wide store of texts for people, per Windows language id, read from the .lang
// files installed in "language-files\" beside the program; optional customisation files (named
// by the registry) replace single texts; the registry selects the language. Filled once by
// initialize before other threads read it, read-only afterwards (no lock); destroy runs after
// the readers ended.
//
// A .lang file: UTF-8 with or without a byte-order mark, LF or CR LF line ends. A line holding
// "# " is a key line (the key is what follows the first "# ", trimmed); the next line is that
// key's value, whole. The first key must be "LANG_ID", whose value is the decimal language id;
// a file whose id is not a number is skipped with an error in the log.
#pragma once

#include "common/LogSource.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace common {

class Localization : public LogSource
{
public:
    static constexpr int kDefaultLanguage = 1033;

    // Creates and publishes the instance, then loads the language files of the executable's
    // folder, applies the customisation named by the registry and selects the registry's
    // language. A registry "Language" that is not a number leaves English; a "CustomizationId"
    // that is not [A-Za-z0-9_-]+ is ignored (both logged). An unreadable customisation folder
    // throws the file layer's exception (the instance stays, with what was loaded).
    static void initialize();
    // The same with the language files taken from languageFolder (a Windows or host path).
    static void initialize(const std::string& languageFolder);
    // The instance, or null before initialize and after destroy.
    static Localization* instance();
    static void destroy();

    Localization();
    virtual ~Localization();
    Localization(const Localization&) = delete;
    Localization& operator=(const Localization&) = delete;

    // Adds the text; a key already present in that language keeps its first text, logs
    // "<key> already exists with different definition." and gives false.
    virtual bool addString(int languageId, const std::string& key, const std::string& text);
    // Replaces the text of a key the language already has; otherwise logs
    // "cannot update missing entries." and gives false.
    bool updateString(int languageId, const std::string& key, const std::string& text);
    // The key's text in the current language, exactly as read; "" (and an error in the log)
    // when the language is not installed or has no such key.
    std::string getString(const std::string& key) const;
    // The key's text for people, with "%NL%" made a line feed: in the current language, else
    // in English, else the key itself. Never throws; a fall-back costs one error line.
    std::string getText(const std::string& key) const;
    // getText's text as a pattern with argument put into its placeholder ("%1%"). A text that
    // is not a pattern of exactly one argument falls back as a missing one does.
    std::string formatText(const std::string& key, const std::string& argument) const;
    // getText and formatText of the instance; without one, the key and one error line.
    static std::string text(const std::string& key);
    static std::string format(const std::string& key, const std::string& argument);
    // false (no log) when the language has no texts; else makes it current.
    bool selectLanguage(int languageId);
    int currentLanguage() const { return _currentLanguage; }

    // Reads one .lang file through addString, or updateString when asUpdate. false after an
    // error in the log when the file cannot be opened or its language id is not a number;
    // true otherwise, whatever single texts were refused.
    bool loadFile(const std::string& path, bool asUpdate);

    // "English" for 1033, "German" 1031, "Polish" 1045, "Brazilian Portuguese" 1046,
    // "Russian" 1049, "Armenian" 1067; "" for any other id.
    static std::string getLanguageName(int languageId);

private:
    void loadAll(const std::string& languageFolder);
    void applyCustomization(const std::string& languageFolder, const std::string& customizationId);

    using Render = std::function<std::string(const std::string&)>;
    std::string applySubstitutions(std::string text) const;
    // The language's text of the key through render, or false with the reason in refusal.
    bool tryRender(int languageId, const std::string& key, const Render& render, std::string& rendered,
                   std::string& refusal) const;
    // The first of the current language's and English's texts that renders, else the key;
    // the texts refused on the way are named in one error line.
    std::string lookUp(const std::string& key, const Render& render) const;

    int _currentLanguage = kDefaultLanguage;
    std::map<int, std::map<std::string, std::string>> _texts;
    std::map<std::string, std::string> _substitutions;
};

} // namespace common
