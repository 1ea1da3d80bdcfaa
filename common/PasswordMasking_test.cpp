/*
 * Checks the masking functions mostly through tables of named rows, each holding an input and the
 * exact text expected back. One row type serves two parameterized fixtures, one calling
 * maskPasswords and the other maskLogText, so a new case is a new row in the table of the function
 * it concerns. The single tests cover requestLogText and inputs built at run time; the deep,
 * unbalanced and nested ones are checked only for the absence of the secret. The tests share no
 * state and can run in any order.
 */
#include "common/PasswordMasking.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The name becomes part of the test's name, so within one table it must be unique and made of
// letters, digits or underscores only. In masked, every blank, star and member position counts,
// because the texts are compared whole.
struct MaskCase
{
    const char* name;
    std::string text;
    std::string masked;
};

// Given to each table as its name generator, so a failing row is reported as ".../NumberValue" and
// not by its index.
std::string caseName(const ::testing::TestParamInfo<MaskCase>& info)
{
    return info.param.name;
}

// Kept apart from MaskLogTextTest because a table runs through every TEST_P of its fixture, and
// the two functions answer differently: the QueryString row keeps "user=a" here, while maskLogText
// would replace the whole query.
class MaskPasswordsTest : public ::testing::TestWithParam<MaskCase>
{};

// Both directions are tested: a secret left visible fails, and so does a star too many or a
// changed harmless text.
TEST_P(MaskPasswordsTest, HidesEverySecretValueAndNothingElse)
{
    EXPECT_EQ(GetParam().masked, common::maskPasswords(GetParam().text));
}

// Texts that parse come back compact, members in the reader's order.
INSTANTIATE_TEST_SUITE_P(
    Json, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"LoginAndPassword", R"({"login":"joe","password":"s3cret"})",
                 R"({"login":"joe","password":"******"})"},
        MaskCase{"NoSecretIsLeftAsItIs", R"({"name": "getStatus", "data": {"id": 5}})",
                 R"({"name": "getStatus", "data": {"id": 5}})"},
        MaskCase{"CommaInsideTheValue", R"({"password":"a,b}c","x":1})", R"({"password":"*****","x":1})"},
        MaskCase{"EveryPasswordNotOnlyTheFirst", R"({"password":"one","again":{"password":"two"}})",
                 R"({"again":{"password":"***"},"password":"***"})"},
        MaskCase{"BlanksAroundTheColon", R"({"password" :  "pw"})", R"({"password":"**"})"},
        MaskCase{"TokensAtAnyDepth",
                 R"({"data":{"user":{"accessToken":"abc.def","list":[{"token":"xyz"}]},"refresh_token":"r1"}})",
                 R"({"data":{"refresh_token":"**","user":{"accessToken":"*******","list":[{"token":"***"}]}}})"},
        MaskCase{"KeysOfAnyCase", R"({"Password":"Aa","ACCESSTOKEN":"Bb","userPassword":"Cc"})",
                 R"({"ACCESSTOKEN":"**","Password":"**","userPassword":"**"})"},
        MaskCase{"EscapedQuoteInTheValue", R"({"password":"a\"b\\","n":2})", R"({"n":2,"password":"****"})"},
        MaskCase{"NumberValue", R"({"password":12345,"n":2})", R"({"n":2,"password":"*****"})"},
        MaskCase{"EmptyValue", R"({"password":"","n":2})", R"({"n":2,"password":""})"},
        MaskCase{"ObjectValue", R"({"token":{"id":"abc","exp":99}})", R"({"token":"*********************"})"},
        MaskCase{"JsonHeldInAString", R"({"name":"login","data":"{\"login\":\"joe\",\"password\":\"p,w\\\"x\"}"})",
                 R"({"data":"{\"login\":\"joe\",\"password\":\"*****\"}","name":"login"})"},
        MaskCase{"OneStarPerCharacter", "{\"password\":\"\xD0\xBF\xD0\xB0\xD1\x80\"}", R"({"password":"***"})"},
        MaskCase{"WordAsAValueIsNoKey", R"({"type":"password","value":"x"})", R"({"type":"password","value":"x"})"},
        MaskCase{"UnterminatedValue", R"({"password":"abc)", R"({"password":"***)"}),
    caseName);

// Each of these once reached the log whole.
INSTANTIATE_TEST_SUITE_P(
    FormsThatLeaked, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"LineEndBeforeTheColon", "{\"password\"\n:\"s3cret\"}", R"({"password":"******"})"},
        MaskCase{"CarriageReturnsAroundTheColon", "{\"password\"\r\n:\r\n\"s3cret\"}", R"({"password":"******"})"},
        MaskCase{"EscapedKeyNames", R"({"pass\u0077ord":"s3cret","acc\u0065ssToken":"t0k"})",
                 R"({"accessToken":"***","password":"******"})"},
        MaskCase{"CommentsAroundTheMember", R"({/* a */"password":/* b */"s3cret"// c
})",
                 R"({"password":"******"})"},
        // The reader refuses a comment before the colon; the scan still finds the value.
        MaskCase{"CommentsAroundTheColon", R"({"password"/* a */:/* b */"s3cret"})",
                 R"({"password"/* a */:/* b */"******"})"},
        MaskCase{"LineCommentBeforeTheColon", "{\"token\" // why\n: \"t0k\"}", "{\"token\" // why\n: \"***\"}"},
        MaskCase{"RequestNameHoldingAPassword", R"({"name":"password=s3cret","data":{}})",
                 R"({"data":{},"name":"password=******"})"},
        MaskCase{"EscapedKeyInJsonHeldInAString", R"({"name":"login","data":"{\"pass\\u0077ord\":\"s3cret\"}"})",
                 R"({"data":"{\"password\":\"******\"}","name":"login"})"},
        MaskCase{"JsonInsideALogLine", R"(S[3, Plugin]. msg RCVD: {"acc\u0065ssToken":"t0k","n":1} (relayed))",
                 R"(S[3, Plugin]. msg RCVD: {"accessToken":"***","n":1} (relayed))"},
        MaskCase{"KeyBeforeJsonInALine", R"(login password={"a":"s3cret"})", R"(login password={"*":"******"})"},
        // Texts a reader refuses are scanned: the same forms must not slip through there.
        MaskCase{"BrokenJsonWithAnEscapedKey", R"({"pass\u0077ord":"s3cret",)", R"({"password":"******",)"},
        MaskCase{"BrokenJsonWithALineEnd", "[{\"password\"\r\n: \"s3cret\"", "[{\"password\"\r\n: \"******\""},
        MaskCase{"BrokenJsonWithAComment", R"({"token"/*x*/:"t0k")", R"({"token"/*x*/:"***")"},
        MaskCase{"TailAfterTheJson", R"({"n":1} {"password":"s3cret"})", R"({"n":1} {"password":"******"})"}),
    caseName);

// The value may follow '=', ':' or a blank, and it ends at the next blank or '&'. A blank counts
// as a separator only after a key written as an option, so "token file" in a sentence stays
// readable. Quotes are kept and the blank between them is masked too: "two words" becomes nine
// stars.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"EqualsForm", "game.exe --password=hunter2 --width=800", "game.exe --password=******* --width=800"},
        MaskCase{"BlankForm", "game.exe -token abc123 -fullscreen", "game.exe -token ****** -fullscreen"},
        MaskCase{"SlashColonForm", R"(C:\Games\x.exe /accessToken:Zz9 /log)",
                 R"(C:\Games\x.exe /accessToken:*** /log)"},
        MaskCase{"QuotedValue", R"(run.exe --password "two words" --x)", R"(run.exe --password "*********" --x)"},
        MaskCase{"Several", "a.exe --access-token=t1 --password=p2", "a.exe --access-token=** --password=**"},
        MaskCase{"QueryString", "https://h/p?user=a&password=b1&x=2", "https://h/p?user=a&password=**&x=2"},
        MaskCase{"PlainWordInASentence", "Failed to read token file", "Failed to read token file"}),
    caseName);

// Fixture for whole log lines, where queries are hidden in addition to secrets.
class MaskLogTextTest : public ::testing::TestWithParam<MaskCase>
{};

// A hidden query is always three stars, whatever its length, while a secret value keeps one star
// per character; the SecretAndQuery row shows both in one line.
TEST_P(MaskLogTextTest, HidesSecretsAndQueries)
{
    EXPECT_EQ(GetParam().masked, common::maskLogText(GetParam().text));
}

// The rows fix where a query ends: at a blank, a '#', a ',' or the closing quote of a JSON string.
// "?sig=abc&e=1#part" therefore becomes "?***#part". A '?' needs a URL or path before it, so
// "Really?yes" is left alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, MaskLogTextTest,
    ::testing::Values(
        MaskCase{"InstallPathWithAToken", R"(Path C:\Games\Vale?token=s3cret treated as C:\Games\Vale?token=s3cret)",
                 R"(Path C:\Games\Vale?*** treated as C:\Games\Vale?***)"},
        MaskCase{"UrlWithAQueryAndFragment", "Redirect to https://h.test/a?sig=abc&e=1#part now",
                 "Redirect to https://h.test/a?***#part now"},
        MaskCase{"UrlInsideJson", R"(to WEB: {"url":"http://h/p?key=1","n":2})",
                 R"(to WEB: {"url":"http://h/p?***","n":2})"},
        MaskCase{"UrlInsideJsonHeldInAString", R"({"data":"{\"u\":\"http://h/p?k=1\"}"})",
                 R"({"data":"{\"u\":\"http://h/p?***\"}"})"},
        MaskCase{"QueryInParentheses", "download(/files/a.zip?k=1, 0, 10)", "download(/files/a.zip?***, 0, 10)"},
        MaskCase{"SecretAndQuery", R"(msg SENT: {"password":"s3cret","url":"https://h/?x=1"})",
                 R"(msg SENT: {"password":"******","url":"https://h/?***"})"},
        MaskCase{"AQuestionIsNoQuery", "Is the game running? Really?yes", "Is the game running? Really?yes"},
        MaskCase{"PlainLine", "S[3, Plugin]. msg RCVD: HELLO I AM PLUGIN", "S[3, Plugin]. msg RCVD: HELLO I AM PLUGIN"},
        MaskCase{"PathWithoutQuery", R"(Path C:\Games\Sunny Vale treated as C:\Games\Sunny Vale)",
                 R"(Path C:\Games\Sunny Vale treated as C:\Games\Sunny Vale)"}),
    caseName);

// The returned text still shows the password, since a request that parses is masked only later,
// when the line passes through maskLogText. Text from requestLogText must therefore go nowhere but
// to the log.
TEST(RequestLogText, AReadableRequestIsLoggedWholeForTheChannelToMask)
{
    const std::string request = R"({"name":"login","data":{"password":"s3cret"}})";
    EXPECT_EQ(request, common::requestLogText(request));
}

// The number in front is the size of the request as received, but the 64 characters are counted
// after masking.
TEST(RequestLogText, AnUnreadableRequestShowsItsLengthAndSixtyFourMaskedCharacters)
{
    // The last string and both objects stay open, so the text does not parse and takes the
    // shortened form.
    const std::string request = R"({"name":"login","data":{"pass\u0077ord":"s3cret","x":")" + std::string(200, 'y');
    const std::string logged = common::requestLogText(request);
    EXPECT_EQ(std::to_string(request.size())
                  + " bytes: " + R"({"name":"login","data":{"password":"******","x":"yyyyyyyyyyyyyyy)",
              logged);
}

// The request is one bracket and 70 letters of two bytes each: 1 + 140 = 141 bytes.
TEST(RequestLogText, CountsCharactersNotBytes)
{
    std::string request = "[";
    std::string expected = "[";
    for (int i = 0; i < 70; ++i)
    {
        request += "\xD0\xBF";
        // The bracket and 63 letters make 64 characters. A cut after 64 bytes would fall in the
        // middle of the 32nd letter and leave broken UTF-8.
        if (i < 63)
            expected += "\xD0\xBF";
    }
    EXPECT_EQ("141 bytes: " + expected, common::requestLogText(request));
}

// Writes a text as a JSON string literal. Only quotes and backslashes are escaped, which is enough
// for the callers here, whose texts hold no control characters.
std::string asJsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // The backslash needs escaping as much as the quote: otherwise a second round would turn
        // \" into \\", which ends the string too early.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// An exception would fail the test by itself, so the checks look only for the secret and leave the
// form of the result open.
TEST(MaskPasswords, DeepUnbalancedOrNestedTextsNeverThrowAndKeepNoSecret)
{
    // The secret stands before 5000 brackets that are never closed, so it must be hidden although
    // the text cannot be parsed as a whole.
    std::string deep = R"({"password":"s3cret","a":)";
    deep += std::string(5000, '[');
    EXPECT_EQ(std::string::npos, common::maskPasswords(deep).find("s3cret"));

    // Each brace could be the start of embedded JSON. Trying every one of them through to the end
    // of the text would take billions of steps.
    std::string unbalanced(100000, '{');
    unbalanced += R"("token":"t0k3n")";
    EXPECT_EQ(std::string::npos, common::maskLogText(unbalanced).find("t0k3n"));

    // JSON held in a string held in a string ..., deeper than the parser follows.
    std::string nested = R"({"pass\u0077ord":"s3cret"})";
    // Each round makes the text so far the string value of a new object. A quote behind n
    // backslashes comes out behind 2n + 1, so after 12 rounds the innermost quotes stand behind
    // 4095.
    for (int i = 0; i < 12; ++i)
        nested = R"({"d":)" + asJsonString(nested) + "}";
    EXPECT_EQ(std::string::npos, common::maskLogText(nested).find("s3cret"));
}

} // namespace
