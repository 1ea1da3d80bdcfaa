// The language files of the installed folder (ZELVO_INSTALLED_DIR), read as the programs read
// them: through common::Localization, from language-files/ beside the programs, with the
// registry's "Language" choosing one.
#include "common/Localization.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TestMachineRoot.h"
#include "platform/Registry.h"

#include <Poco/String.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kProductKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarsel Systems\\zelvo";
const char kProduct[] = "Zelvo";
const char kGameName[] = "Galaxy Seven";

using Definitions = std::vector<std::pair<std::string, std::string>>; // key and text, in file order

// Keeps every text the files define, per language, in the order of the files.
class RecordingLocalization : public common::Localization
{
public:
    bool addString(int languageId, const std::string& key, const std::string& text) override
    {
        definitions[languageId].emplace_back(key, text);
        return Localization::addString(languageId, key, text);
    }

    std::map<int, Definitions> definitions;
};

std::string installedLanguageFolder()
{
    const char* installed = std::getenv("ZELVO_INSTALLED_DIR");
    return installed != nullptr && *installed != '\0' ? std::string(installed) + "/language-files/" : std::string();
}

std::vector<std::string> keysOf(const Definitions& definitions)
{
    std::vector<std::string> keys;
    for (const auto& definition : definitions)
        keys.push_back(definition.first);
    return keys;
}

// What boost::format and the substitutions read in a text ("%1%", "%NL%"), in order.
std::vector<std::string> placeholdersOf(const std::string& text)
{
    static const std::regex placeholder("%[^%\\s]*%");
    std::vector<std::string> found;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), placeholder); match != std::sregex_iterator();
         ++match)
        found.push_back(match->str());
    return found;
}

struct LanguageCase
{
    const char* file;
    int id;
};

void PrintTo(const LanguageCase& languageCase, std::ostream* out)
{
    *out << languageCase.file;
}

class InstalledLanguageFileTest : public ::testing::TestWithParam<LanguageCase>
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.empty()) << "ZELVO_INSTALLED_DIR names no installed folder";
        ASSERT_TRUE(files.loadFile(folder + "english.lang", false));
        ASSERT_TRUE(files.loadFile(folder + GetParam().file, false));
    }

    void TearDown() override { common::Localization::destroy(); }

    const Definitions& english() { return files.definitions[common::Localization::kDefaultLanguage]; }
    const Definitions& translated() { return files.definitions[GetParam().id]; }

    const std::string folder = installedLanguageFolder();
    TestMachineRoot root; // the registry the programs read
    LogCapture capture{Poco::Logger::get("localization")};
    RecordingLocalization files;
};

TEST_P(InstalledLanguageFileTest, HoldsEveryEnglishKeyInOrderWithItsPlaceholders)
{
    // A second definition of a key, or texts of another language, would show here.
    EXPECT_EQ(std::vector<std::string>{}, capture.texts(Poco::Message::PRIO_ERROR));
    std::set<int> languages;
    for (const auto& language : files.definitions)
        languages.insert(language.first);
    EXPECT_EQ((std::set<int>{GetParam().id, common::Localization::kDefaultLanguage}), languages)
        << GetParam().file << " must start with its LANG_ID";

    ASSERT_FALSE(english().empty());
    ASSERT_EQ(keysOf(english()), keysOf(translated()));
    for (std::size_t index = 0; index < english().size(); ++index)
    {
        const std::string& key = english()[index].first;
        const std::string& source = english()[index].second;
        const std::string& text = translated()[index].second;
        EXPECT_EQ(placeholdersOf(source), placeholdersOf(text)) << key << ": " << text;
        EXPECT_FALSE(Poco::trim(text).empty()) << key;
        // Translated, with the product's name kept as it is.
        if (source != kProduct)
        {
            EXPECT_NE(source, text) << key << " is not translated";
        }
        if (source.find(kProduct) != std::string::npos)
        {
            EXPECT_NE(std::string::npos, text.find(kProduct)) << key << ": " << text;
        }
    }
}

TEST_P(InstalledLanguageFileTest, IsTheLanguageOfTheProgramsWhenTheRegistryNamesIt)
{
    platform::RegistryKey(kProductKey).setInt("Language", GetParam().id);
    common::Localization::initialize(folder);

    ASSERT_NE(nullptr, common::Localization::instance());
    EXPECT_EQ(GetParam().id, common::Localization::instance()->currentLanguage());
    // A notice's text: the file's own, with the game's name in its placeholder.
    for (const auto& definition : translated())
    {
        const std::string& key = definition.first;
        if (placeholdersOf(definition.second).empty())
        {
            EXPECT_EQ(definition.second, common::Localization::text(key)) << key;
        }
        else
        {
            EXPECT_EQ(Poco::replace(definition.second, std::string("%1%"), std::string(kGameName)),
                      common::Localization::format(key, kGameName))
                << key;
        }
    }
    // Every installed file opened, and no text fell back to English.
    EXPECT_EQ(std::vector<std::string>{}, capture.texts(Poco::Message::PRIO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Languages, InstalledLanguageFileTest,
                         ::testing::Values(LanguageCase{"german.lang", 1031}, LanguageCase{"russian.lang", 1049},
                                           LanguageCase{"portugueseBR.lang", 1046}, LanguageCase{"polish.lang", 1045}),
                         [](const ::testing::TestParamInfo<LanguageCase>& paramInfo) {
                             return Poco::replace(std::string(paramInfo.param.file), std::string(".lang"),
                                                  std::string());
                         });

} // namespace
