/*
 * Checks how TSearchResult splits one song line of tab-separated fields into folder, file name,
 * size, bitrate, frequency and stereo flag, using a table of lines and the fields each must give.
 * A second test checks LastFolder and FullName on a few paths. Every result is built with a null
 * user, which it keeps.
 */
#include "search/SearchResults.h"

#include <gtest/gtest.h>

namespace {

// One table row: the song line, then the fields expected from it. For example,
// "C:\Mp3\Beatles\Help.mp3", 3000000, 128, 44100, "Stereo" gives the path "C:\Mp3\Beatles\" with
// its trailing backslash, "Help.mp3", the size kept as text, 128, 44100 and true.
struct ParseCase {
    const char* line;
    const char* path;
    const char* fileName;
    const char* size;
    int bitrate;
    int frequency;
    bool stereo;
};

class SearchResultParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SearchResultParse, SplitsTheSongLine) {
    const ParseCase& c = GetParam();
    // No user record is given, so User must stay null.
    const TSearchResult r(nullptr, QByteArray(c.line));
    EXPECT_EQ(r.Path, QByteArray(c.path));
    EXPECT_EQ(r.FileName, QByteArray(c.fileName));
    EXPECT_EQ(r.Size, QByteArray(c.size));
    EXPECT_EQ(r.Bitrate, c.bitrate);
    EXPECT_EQ(r.Frequency, c.frequency);
    EXPECT_EQ(r.Stereo, c.stereo);
    EXPECT_EQ(r.User, nullptr);
}

// The cases cover stereo flags that differ only in case or have trailing text, numbers that will
// not parse ("fast" and "44.1" give 0), missing fields and an empty line.
INSTANTIATE_TEST_SUITE_P(
    Lines, SearchResultParse,
    ::testing::Values(
        ParseCase{"C:\\Mp3\\Beatles\\Help.mp3\t3000000\t128\t44100\tStereo", "C:\\Mp3\\Beatles\\",
                  "Help.mp3", "3000000", 128, 44100, true},
        // The mode is compared without case; anything but "stereo" is not stereo.
        ParseCase{"\\home\\ann\\a.mp3\t12\t64\t22050\tSTEREO", "\\home\\ann\\", "a.mp3", "12", 64,
                  22050, true},
        ParseCase{"D:\\x.mp3\t5\t32\t8000\tMono", "D:\\", "x.mp3", "5", 32, 8000, false},
        ParseCase{"D:\\x.mp3\t5\t32\t8000\tStereo ", "D:\\", "x.mp3", "5", 32, 8000, false},
        // An unreadable header leaves the last three fields empty.
        ParseCase{"E:\\Music\\odd.mp3\t777\t\t\t", "E:\\Music\\", "odd.mp3", "777", 0, 0, false},
        ParseCase{"E:\\Music\\odd.mp3\t777\tfast\t44.1\tStereo", "E:\\Music\\", "odd.mp3", "777", 0,
                  0, true},
        // No folder, fields missing.
        ParseCase{"plain.mp3", "", "plain.mp3", "", 0, 0, false},
        ParseCase{"", "", "", "", 0, 0, false},
        // A "\" after the name field does not move text into the path.
        ParseCase{"C:\\a\\b.mp3\t9\\9\t128\t44100\tStereo", "C:\\a\\", "b.mp3", "9\\9", 128, 44100,
                  true}));

// LastFolder is the folder that directly holds the file: "C:" for a file at a drive root and empty
// with no folder. FullName joins path and name again, so it must equal the first tab field.
TEST(SearchResult, LastFolderAndFullName) {
    const struct {
        const char* line;
        const char* folder;
    } cases[] = {
        {"C:\\Music\\Beatles\\Help.mp3\t1\t1\t1\tMono", "Beatles"},
        {"C:\\Help.mp3\t1\t1\t1\tMono", "C:"},
        {"Help.mp3\t1\t1\t1\tMono", ""},
        {"\\home\\ann\\Music\\x.mp3\t1\t1\t1\tMono", "Music"},
    };
    for (const auto& c : cases) {
        const TSearchResult r(nullptr, QByteArray(c.line));
        EXPECT_EQ(r.LastFolder(), QByteArray(c.folder)) << c.line;
        EXPECT_EQ(r.FullName(), QByteArray(c.line).split('\t').first()) << c.line;
    }
}

} // namespace
