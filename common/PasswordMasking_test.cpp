#include "common/Logging.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase
{
    const char* name;
    const char* text;
    const char* masked;
};

class MaskPasswordsTest : public ::testing::TestWithParam<MaskCase>
{
};

TEST_P(MaskPasswordsTest, HidesEverySecretValueAndNothingElse)
{
    EXPECT_EQ(GetParam().masked, common::maskPasswords(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Json, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"LoginAndPassword", R"({"login":"joe","password":"s3cret"})", R"({"login":"joe","password":"******"})"},
        MaskCase{"NoSecret", R"({"name":"getStatus","data":{"id":5}})", R"({"name":"getStatus","data":{"id":5}})"},
        MaskCase{"CommaInsideTheValue", R"({"password":"a,b}c","x":1})", R"({"password":"*****","x":1})"},
        MaskCase{"EveryPasswordNotOnlyTheFirst", R"({"password":"one","again":{"password":"two"}})",
                 R"({"password":"***","again":{"password":"***"}})"},
        MaskCase{"BlanksAroundTheColon", R"({"password" :  "pw"})", R"({"password" :  "**"})"},
        MaskCase{"TokensAtAnyDepth",
                 R"({"data":{"user":{"accessToken":"abc.def","list":[{"token":"xyz"}]},"refresh_token":"r1"}})",
                 R"({"data":{"user":{"accessToken":"*******","list":[{"token":"***"}]},"refresh_token":"**"}})"},
        MaskCase{"KeysOfAnyCase", R"({"Password":"Aa","ACCESSTOKEN":"Bb","userPassword":"Cc"})",
                 R"({"Password":"**","ACCESSTOKEN":"**","userPassword":"**"})"},
        MaskCase{"EscapedQuoteInTheValue", R"({"password":"a\"b\\","n":2})", R"({"password":"******","n":2})"},
        MaskCase{"NumberValue", R"({"password":12345,"n":2})", R"({"password":*****,"n":2})"},
        MaskCase{"EmptyValue", R"({"password":"","n":2})", R"({"password":"","n":2})"},
        MaskCase{"ObjectValue", R"({"token":{"id":"abc","exp":99}})", R"({"token":{"**":"***","***":**}})"},
        MaskCase{"JsonHeldInAString",
                 R"({"name":"login","data":"{\"login\":\"joe\",\"password\":\"p,w\\\"x\"}"})",
                 R"({"name":"login","data":"{\"login\":\"joe\",\"password\":\"********\"}"})"},
        MaskCase{"OneStarPerCharacter", "{\"password\":\"\xD0\xBF\xD0\xB0\xD1\x80\"}", R"({"password":"***"})"},
        MaskCase{"WordAsAValueIsNoKey", R"({"type":"password","value":"x"})", R"({"type":"password","value":"x"})"},
        MaskCase{"UnterminatedValue", R"({"password":"abc)", R"({"password":"***)"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CommandLines, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"EqualsForm", "game.exe --password=hunter2 --width=800", "game.exe --password=******* --width=800"},
        MaskCase{"BlankForm", "game.exe -token abc123 -fullscreen", "game.exe -token ****** -fullscreen"},
        MaskCase{"SlashColonForm", R"(C:\Games\x.exe /accessToken:Zz9 /log)", R"(C:\Games\x.exe /accessToken:*** /log)"},
        MaskCase{"QuotedValue", R"(run.exe --password "two words" --x)", R"(run.exe --password "*********" --x)"},
        MaskCase{"Several", "a.exe --access-token=t1 --password=p2", "a.exe --access-token=** --password=**"},
        MaskCase{"QueryString", "https://h/p?user=a&password=b1&x=2", "https://h/p?user=a&password=**&x=2"},
        MaskCase{"PlainWordInASentence", "Failed to read token file", "Failed to read token file"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

} // namespace
