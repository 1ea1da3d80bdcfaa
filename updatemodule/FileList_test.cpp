/*
 * Pins how a file list is read, from a single line up to a compressed list on disk. Tables of
 * cases drive the line parser and the whole-text parser; the single tests cover feeding in pieces,
 * order, bounds and read_file_list on real folders. Lists made in memory come from line(), which
 * wraps a path in one fixed set of valid fields, and utf16le(), which gives the bytes the parser
 * takes. Refusals are checked for an empty list as well as a code, since no part of a refused list
 * may stay.
 */
#include "updatemodule/FileList.h"

#include "updatemodule/testing/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace error = updatemodule::error;
using updatemodule::FileDescriptor;
using updatemodule::FileList;

// Two digests in different letter case: both forms are valid, and a lookup by source checksum must
// not depend on the case. As map keys kMd5A sorts before kMd5B, which fixes their order in
// has_pqiv's log text.
const std::wstring kMd5A = L"0123456789abcdef0123456789abcdef";
const std::wstring kMd5B = L"FEDCBA9876543210FEDCBA9876543210";

// path counts only in rows with valid set, so the refused rows leave it empty.
struct LineCase
{
    const char* name;
    std::wstring line;
    bool valid;
    std::wstring path;
};

class FileListLineTest : public ::testing::TestWithParam<LineCase>
{};

TEST_P(FileListLineTest, AcceptsOnlyWellFormedLines)
{
    FileDescriptor descriptor;
    const LineCase& c = GetParam();
    EXPECT_EQ(c.valid, updatemodule::parse_file_list_line(descriptor, c.line.data(), c.line.size())) << c.name;
    // Nothing is asked of the descriptor after a refusal. An ignored short line, by contrast,
    // counts as valid and must leave the path empty.
    if (c.valid)
    {
        EXPECT_EQ(c.path, descriptor.path) << c.name;
    }
}

// The rest of a valid line from field 2 on: file and compressed MD5, no patch MD5, file size 10,
// compressed size 5, patch size 0, flags 1, empty partition. It begins with the bar that opens
// field 2, so a path followed by one bar in front of it leaves field 1 empty. The totals checked
// further down count on the size 10.
const std::wstring kTail = L"|" + kMd5A + L"|" + kMd5A + L"||10|5|0|1|";

// Several rows stand on either side of a limit: prefixes of four and five characters, eight and
// nine fields, numbers of ten and eleven digits. A minus sign is refused in a size but taken in
// the flags. In the last row kTail's final bar opens field 9 and the 21 bars open fields 10 to 30,
// so x lands in field 30, one past the last field of the fifth extra patch (13 + 4 * 4 = 29).
INSTANTIATE_TEST_SUITE_P(
    Lines, FileListLineTest,
    ::testing::Values(
        LineCase{"no prefix", L"|a.bin|" + kTail, true, L"a.bin"},
        LineCase{"prefix of three", L"abc|a.bin|" + kTail, true, L"a.bin"},
        LineCase{"prefix of four", L"abcd|a.bin|" + kTail, true, L"a.bin"},
        LineCase{"prefix of five", L"abcde|a.bin|" + kTail, false, L""},
        LineCase{"short line ignored", L"abcd", true, L""},
        LineCase{"eight fields", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||10|5|0", false, L""},
        LineCase{"nine fields", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||10|5|0|1", true, L"a.bin"},
        LineCase{"empty path", L"||" + kTail, false, L""},
        LineCase{"negative size", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||-10|5|0|1|", false, L""},
        LineCase{"negative flags", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||10|5|0|-1|", true, L"a.bin"},
        LineCase{"ten digits", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||4294967295|5|0|1|", true, L"a.bin"},
        LineCase{"eleven digits", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||12345678901|5|0|1|", false, L""},
        LineCase{"blanks around a number", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"|| 10 |5|0|1|", true, L"a.bin"},
        LineCase{"letter in a number", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"||1x|5|0|1|", false, L""},
        LineCase{"empty required size", L"|a.bin||" + kMd5A + L"|" + kMd5A + L"|||5|0|1|", false, L""},
        LineCase{"non-hex md5", L"|a.bin||" + std::wstring(32, L'g') + L"|" + kMd5A + L"||10|5|0|1|", false, L""},
        LineCase{"short md5", L"|a.bin||" + kMd5A.substr(1) + L"|" + kMd5A + L"||10|5|0|1|", false, L""},
        LineCase{"upper-case md5", L"|a.bin||" + kMd5B + L"|" + kMd5A + L"||10|5|0|1|", true, L"a.bin"},
        LineCase{"fields after 29 ignored", L"|a.bin|" + kTail + std::wstring(21, L'|') + L"x|y", true, L"a.bin"}));

// Every field gets a value that can be told from its neighbours. Fields 1, 4 and 7 make the first
// patch, whose suffix is not in the line and comes out as .pqiv; fields 10 to 13 make the second
// and 14 to 17 the third.
TEST(FileListTest, LineFieldsFillTheDescriptor)
{
    const std::wstring line = L"pr|Data\\x.dll|" + kMd5B + L"|" + kMd5A + L"|" + kMd5B + L"|" + kMd5A
                              + L"|100|50|20|34|3|" + kMd5A + L"|" + kMd5B + L"|.p2|30|" + kMd5A + L"|" + kMd5B
                              + L"|.p3|0";
    FileDescriptor d;
    ASSERT_TRUE(updatemodule::parse_file_list_line(d, line.data(), line.size()));
    EXPECT_EQ(L"Data\\x.dll", d.path);
    EXPECT_EQ(kMd5A, d.checksum.wide());
    EXPECT_EQ(kMd5B, d.zipChecksum.wide());
    EXPECT_EQ(100u, d.fileSize);
    EXPECT_EQ(50u, d.zipSize);
    // 34 is 2 + 32, flagDelete and flagUncompressed together.
    EXPECT_EQ(34u, d.flags);
    EXPECT_TRUE(d.flags & updatemodule::flagDelete);
    EXPECT_TRUE(d.flags & updatemodule::flagUncompressed);
    EXPECT_EQ(3u, d.partition);
    // The first patch, and the second; the third has size 0 and is not added.
    ASSERT_EQ(2u, d.patches.size());
    EXPECT_EQ(L".pqiv", d.patches.at(kMd5B).suffix);
    EXPECT_EQ(20u, d.patches.at(kMd5B).size);
    EXPECT_EQ(L".p2", d.patches.at(kMd5A).suffix);
    std::wstring logText;
    // The key was stored in upper case from kMd5B; the lower-case form must find it too.
    EXPECT_TRUE(updatemodule::has_pqiv(&logText, d, L"fedcba9876543210fedcba9876543210"));
    // The comma expression runs has_pqiv first and then yields logText, so the comparison sees the
    // text of this call. "x" matches no patch, yet the log still names every source checksum. The
    // text of the call before must be replaced, not added to.
    EXPECT_EQ(L"has_pqiv: { " + kMd5A + L" " + kMd5B + L" } x", (updatemodule::has_pqiv(&logText, d, L"x"), logText));
}

// Encodes by hand, low byte first. It relies on wchar_t holding a whole code point, as it does on
// Linux.
std::string utf16le(const std::wstring& text)
{
    std::string bytes;
    for (wchar_t c : text)
    {
        auto put = [&](unsigned unit) {
            bytes += char(unit & 0xFF);
            bytes += char(unit >> 8);
        };
        // Above the basic plane a character takes two units. For U+1F600 the rest is 0xF600: its
        // upper bits 0x3D give 0xD83D, its lower ten bits 0x200 give 0xDE00.
        if (c >= 0x10000)
        {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        else
            put(static_cast<unsigned>(c));
    }
    return bytes;
}

// A valid line without its end, so that each test chooses the line ends itself. It is the path's
// length plus 79 characters long, and its file size is 10.
std::wstring line(const std::wstring& path)
{
    return L"|" + path + L"|" + kTail;
}

// count is the number of files left after duplicates and the updater's own files are dropped; it
// is 0 wherever result is an error.
struct ListCase
{
    const char* name;
    std::wstring text;
    int result;
    std::size_t count;
};

class FileListTextTest : public ::testing::TestWithParam<ListCase>
{};

TEST_P(FileListTextTest, ReadsOrRefusesTheWholeList)
{
    FileList list;
    const ListCase& c = GetParam();
    EXPECT_EQ(c.result, updatemodule::parse_file_list(utf16le(c.text), list)) << c.name;
    EXPECT_EQ(c.count, list.count()) << c.name;
}

// The length rows subtract the size of the line around the path, 81 characters with "a\\", so 1966
// letters x make exactly 2047 and one more is too long. In "mixed line ends" the extra CR only
// makes an empty line, which is ignored. A list whose lines all drop out is refused like an empty
// one. The control character's literal is split because "\x01b" would be read as a single
// hexadecimal escape.
INSTANTIATE_TEST_SUITE_P(
    Lists, FileListTextTest,
    ::testing::Values(ListCase{"mixed line ends",
                               line(L"a") + L"\r\n" + line(L"b") + L"\n" + line(L"c") + L"\r\r\n" + line(L"d"), 0, 4},
                      ListCase{"case duplicates", line(L"Data\\A") + L"\r\n" + line(L"data\\a"), 0, 1},
                      ListCase{"own files dropped",
                               line(L"FILES.CQIV") + L"\n" + line(L"Updater.Cache.Data") + L"\n" + line(L"x"), 0, 1},
                      ListCase{"empty", L"\r\n\r\n", error::listNotLoaded, 0},
                      ListCase{"only own files", line(L"files.cqiv"), error::listNotLoaded, 0},
                      ListCase{"invalid line", line(L"a") + L"\n|b|bad", error::listNotLoaded, 0},
                      ListCase{"2047 characters", line(L"a\\" + std::wstring(2047 - line(L"a\\").size(), L'x')), 0, 1},
                      ListCase{"2048 characters", line(L"a\\" + std::wstring(2048 - line(L"a\\").size(), L'x')),
                               error::listNotLoaded, 0},
                      ListCase{"parent step", line(L"a") + L"\n" + line(L"..\\x"), error::invalidFilePath, 0},
                      ListCase{"climbing back", line(L"a\\..\\..\\x"), error::invalidFilePath, 0},
                      ListCase{"drive", line(L"C:\\x"), error::invalidFilePath, 0},
                      ListCase{"leading separator", line(L"\\x"), error::invalidFilePath, 0},
                      ListCase{"colon", line(L"a:b"), error::invalidFilePath, 0},
                      ListCase{"folder left to the checker", line(L"a") + L"\n" + line(L"Data\\") + L"\n" + line(L"b/"),
                               0, 3},
                      ListCase{"folder above the game", line(L"..\\"), error::invalidFilePath, 0},
                      ListCase{"control character",
                               line(L"a\x01"
                                    L"b"),
                               error::invalidFilePath, 0},
                      ListCase{"beyond the basic plane", line(L"\U0001F600\\\u0444\u0430\u0439\u043B"), 0, 1}));

// Decoded lists arrive in blocks whose ends fall anywhere, within a unit or a surrogate pair.
TEST(FileListTest, AListFedInPiecesReadsAsInOnePiece)
{
    const std::string whole = utf16le(line(L"\U0001F600.bin") + L"\r\n" + line(L"Data\\a") + L"\n" + line(L"b"));
    // The first line is valid, so a file has been accepted before the second line fails; the third
    // must not bring the list back to life.
    const std::string bad = utf16le(line(L"a") + L"\n|b|bad\n" + line(L"c"));
    FileList expected;
    ASSERT_EQ(0, updatemodule::parse_file_list(whole, expected));
    ASSERT_EQ(3u, expected.count());
    // Pieces of 1, 3 and 7 bytes cut units in half, and single bytes also part the two halves of
    // the surrogate pair. The last size feeds everything at once.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(64), whole.size()})
    {
        FileList list;
        updatemodule::FileListParser parser(list);
        for (std::size_t at = 0; at < whole.size(); at += piece)
            parser.feed(whole.data() + at, std::min(piece, whole.size() - at));
        ASSERT_EQ(0, parser.finish()) << piece;
        std::vector<std::wstring> names, expectedNames;
        for (const auto& entry : list.descriptors)
            names.push_back(entry.second.path);
        for (const auto& entry : expected.descriptors)
            expectedNames.push_back(entry.second.path);
        EXPECT_EQ(expectedNames, names) << piece;
        EXPECT_EQ(expected.totalSize, list.totalSize) << piece;

        FileList refused;
        updatemodule::FileListParser badParser(refused);
        // Goes on feeding after the failure, which must be harmless: the error has to last until
        // finish.
        for (std::size_t at = 0; at < bad.size(); at += piece)
            badParser.feed(bad.data() + at, std::min(piece, bad.size() - at));
        EXPECT_EQ(error::listNotLoaded, badParser.finish()) << piece;
        EXPECT_EQ(0u, refused.count()) << piece;
    }
}

TEST(FileListTest, AListOutOfOrderIsReadWholeAndTheFirstOfEqualNamesStays)
{
    FileList list;
    // Six lines, two of which repeat an earlier name in another case.
    const std::wstring text = line(L"z") + L"\n" + line(L"Data\\A") + L"\n" + line(L"b") + L"\n" + line(L"data\\a")
                              + L"\n" + line(L"a") + L"\n" + line(L"B");
    ASSERT_EQ(0, updatemodule::parse_file_list(utf16le(text), list));
    std::vector<std::wstring> names;
    for (const auto& entry : list.descriptors)
        names.push_back(entry.second.path);
    // The order is that of the names without regard to case, and "Data\\A" and "b" keep the
    // spelling of the line that came first.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"Data\\A", L"z"}), names);
    // Four files of 10 bytes; the two dropped duplicates must not count.
    EXPECT_EQ(40u, list.totalSize);
}

TEST(FileListTest, SurrogatePairsBecomeOneCharacter)
{
    FileList list;
    ASSERT_EQ(0, updatemodule::parse_file_list(utf16le(line(L"\U0001F600.bin")), list));
    EXPECT_EQ(L"\U0001F600.bin", list.descriptors.begin()->first);
    EXPECT_EQ(10u, list.totalSize);
}

TEST(FileListTest, ReadsThePublishedCompressedListAndItsPlainForm)
{
    testsupport::TempFolder work;
    // The bytes D0 A4 are the UTF-8 form of U+0424, a capital Cyrillic letter. The old tree holds
    // the same file with other content, so that the list gets a patch for it.
    work.write("new/Data/\xD0\xA4.txt", "hello");
    work.write("new/b.bin", testsupport::patternBytes(5000));
    work.write("old/Data/\xD0\xA4.txt", "hallo");
    const std::string server = work.folder("server");
    updatemoduletest::peer(work, {"publish", "--tree", work.file("new"), "--old", work.file("old"), "--server", server,
                                  "--flag", "b.bin=32", "--prefix", "ab", "--newline", "lf"});
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(server)));
    std::atomic<bool> running{true};
    FileList list;
    ASSERT_EQ(0, updatemodule::read_file_list(folder, L"files.cqiv.zqiv", list, running));
    ASSERT_EQ(2u, list.count());
    // 5 bytes of "hello" and the 5000 of b.bin.
    EXPECT_EQ(5005u, list.totalSize);
    // Looked up with the small letter U+0444 and with the case of the Latin letters changed, so
    // case must be ignored beyond ASCII as well.
    const FileDescriptor& text = list.descriptors.at(L"data\\\u0444.TXT");
    EXPECT_EQ(updatemodule::utf8ToWide(updatemoduletest::md5sum(work, work.file("new/Data/\xD0\xA4.txt"))),
              text.checksum.wide());
    EXPECT_TRUE(updatemodule::has_pqiv(
        nullptr, text, updatemodule::utf8ToWide(updatemoduletest::md5sum(work, work.file("old/Data/\xD0\xA4.txt")))));
    EXPECT_EQ(32u, list.descriptors.at(L"b.bin").flags);

    FileList plain;
    // Comes second on purpose: reading the compressed list has replaced files.cqiv with its
    // decoded form.
    EXPECT_EQ(0, updatemodule::read_file_list(folder, L"files.cqiv", plain, running));
    EXPECT_EQ(2u, plain.count());
}

// A list the size of no game's: the parser refuses it once it passes the bound, and a file of
// 2 GB that is one hole is refused at its first line, read no further.
TEST(FileListTest, AListPastTheBoundOrAHoleIsRefused)
{
    FileList list;
    updatemodule::FileListParser parser(list);
    const std::wstring first = line(L"a.bin") + L"\r\n";
    // Two bytes per character holds here because the line has nothing beyond the basic plane. The
    // temporary string lives only until feed returns.
    parser.feed(utf16le(first).data(), first.size() * 2);
    const std::string blank = utf16le(std::wstring(32768, L'\n'));
    std::size_t fed = first.size() * 2;
    // The first line takes 172 bytes and each blank block 65536, so 2047 blocks fit within
    // 134217728 bytes and the next one passes the bound by 172. Blank lines are ignored, so
    // nothing but the byte count can cause the refusal.
    while (fed + blank.size() <= updatemodule::maxListBytes)
    {
        parser.feed(blank.data(), blank.size());
        fed += blank.size();
    }
    EXPECT_FALSE(parser.failed());
    parser.feed(blank.data(), blank.size());
    EXPECT_TRUE(parser.failed());
    EXPECT_EQ(error::listNotLoaded, parser.finish());
    EXPECT_EQ(0u, list.count());

    testsupport::TempFolder work;
    work.write("files.cqiv", "");
    // Extends the empty file without writing data. The hole reads as zeros, which hold no line
    // end, so the first line outgrows 2047 characters within 4096 bytes.
    ASSERT_EQ(0, ::truncate(work.file("files.cqiv").c_str(), 2ll << 30));
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path())));
    std::atomic<bool> running{true};
    EXPECT_EQ(error::listNotLoaded, updatemodule::read_file_list(folder, L"files.cqiv", list, running));
    EXPECT_EQ(0u, list.count());
}

TEST(FileListTest, MissingOrUndecodableListsGiveTheirCodes)
{
    testsupport::TempFolder work;
    work.write("files.cqiv.zqiv", "not lzma at all");
    updatemodule::GameFolder folder(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.path())));
    std::atomic<bool> running{true};
    FileList list;
    // Asked for before the compressed name, whose decoding writes to files.cqiv.
    EXPECT_EQ(error::fileNotOpened, updatemodule::read_file_list(folder, L"files.cqiv", list, running));
    EXPECT_EQ(error::lzmaExtractFailed, updatemodule::read_file_list(folder, L"files.cqiv.zqiv", list, running));
    EXPECT_EQ(0u, list.count());

    // A list cut short: what was decoded before the cut may have been read, but none of it stays.
    std::wstring text;
    // Many lines, so that the decoded text is long enough to come out in part before the cut is
    // met.
    for (int i = 0; i < 3000; ++i)
        text += line(L"f" + std::to_wstring(i) + L".bin") + L"\r\n";
    work.write("plain", utf16le(text));
    work.folder("whole");
    updatemoduletest::peer(work, {"lzma", work.file("plain"), work.file("whole/files.cqiv.zqiv")});
    const std::string compressed = work.read("whole/files.cqiv.zqiv");
    // The cut copy gets a folder of its own, since decoding puts files.cqiv beside the compressed
    // list.
    work.write("cut/files.cqiv.zqiv", compressed.substr(0, compressed.size() * 3 / 4));
    updatemodule::GameFolder cut(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.file("cut"))));
    EXPECT_EQ(error::lzmaExtractFailed, updatemodule::read_file_list(cut, L"files.cqiv.zqiv", list, running));
    EXPECT_EQ(0u, list.count());
    EXPECT_EQ(0u, list.totalSize);
    updatemodule::GameFolder whole(updatemodule::holdGameFolder(updatemodule::utf8ToWide(work.file("whole"))));
    // The uncut stream reads in full, which shows that the failure above came from the cut. The
    // same list object is used again after its errors.
    EXPECT_EQ(0, updatemodule::read_file_list(whole, L"files.cqiv.zqiv", list, running));
    EXPECT_EQ(3000u, list.count());
}

} // namespace
