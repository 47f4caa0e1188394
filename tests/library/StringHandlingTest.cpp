/*
 * Checks the text routines of the string-handling library against tables of input and expected
 * output: query cleanup, removal of unwanted characters and entities, MP3 file-name tidying, the
 * name filter, the in-place helpers and the splitting of raw bytes into lines. Each table row is
 * passed to the routine it names, and both sides are compared as std::string so that a failure
 * prints them readably.
 */
#include "library/StringHandling.h"

#include <gtest/gtest.h>

namespace {

// Joins with '|' so that two lists compare as one string, and a mismatch shows every line, empty
// ones included, in the failure message.
std::string Joined(const QByteArrayList& lines) {
    return lines.join('|').toStdString();
}

TEST(StringHandling, CleanUpExamples) {
    // Selects which of the three routines a row of the table below is fed to.
    enum Routine { Fix, TaBort, Improve };
    struct Case {
        Routine routine;
        QByteArray in;
        QByteArray out;
    };
    const Case cases[] = {
        {Fix, "  love me do ", "love+me+do"},
        {Fix, "AC/DC", "AC%2FDC"},
        {Fix, "\t\"quoted\" a&b%c?\xE9\r\n", "%22quoted%22+a&b%c?\xE9"},
        {Fix, " \x01 ", ""},
        {TaBort, "Help!.mp3 - [hold shift to download]", "Help! "},
        {TaBort, "a:b*c?d&nbsp;e&amp;f\"g/h&quot;i", "abcdefghi"},
        {TaBort, "&Agrave;&luml;&Aring;&raquo;x", "x"},
        // A deletion that brings an occurrence together removes that one too.
        {TaBort, "&am&amp;p;", ""},
        {TaBort, ".m.mp3p3", ""},
        {TaBort, ":/:", ""},
        // An earlier entry formed by a later deletion stays.
        {TaBort, "&nb/sp;", "&nbsp;"},
        {Improve, "the_beatles-help.mp3", "The Beatles - Help.mp3"},
        {Improve, "HELLO-world", "Hello - World"},
        {Improve, "a - b", "A - B"},
        {Improve, "a--b", "A - - B"},
        {Improve, "-a-", "- A -"},
        {Improve, "", ""},
        {Improve, "\xE9t\xE9", "\xE9t\xE9"},
        // Only the capitalised forms that survive the capitalising can match.
        {Improve, "song http://www.x.com", "Song x.com"},
        {Improve, "stereo - excerpt - track", "Track"},
        {Improve, "name=abc", "abc"},
        {Improve, "x img src=\"y", "X Img Src=\"y"},
    };
    for (const Case& c : cases) {
        QByteArray got;
        switch (c.routine) {
        case Fix:
            got = FixMultiQuery(c.in);
            break;
        case TaBort:
            got = TaBortSpecialTecken(c.in);
            break;
        case Improve:
            got = ImproveMP3FileName(c.in);
            break;
        }
        // The routine prints as its enum number (0 Fix, 1 TaBort, 2 Improve), beside the input, so
        // the failing row can be found.
        EXPECT_EQ(got.toStdString(), c.out.toStdString()) << c.routine << " " << c.in.toStdString();
    }
}

TEST(StringHandling, AllowMP3Name) {
    const std::pair<QByteArray, bool> cases[] = {
        {"The Beatles - Help.mp3", true},
        {"See http://x", false},
        {"HTTP:/X", true},
        {"Font Size 3", false},
        {"Best of /1", false},
        {"../up", false},
        {"a//b", false},
        {"high quality", false},
        {"Font Face", false},
        {"Onmouseover", false},
        {"</a>", false},
        {"Img Src=x", false},
        {"img src=x", true},
        {"price \xAC", false},
        {"\xB7", false},
        {"\xBD", false},
        {"\xC1", false},
        {"\xB9\xBE", false},
        {"\xB9 \xBE", true},
        {"\xF7", false},
        {"Caf\xE9", true},
        {"", true},
    };
    for (const auto& [name, allowed] : cases)
        EXPECT_EQ(AllowMP3Name(name), allowed) << name.toStdString();
}

// Each helper changes its argument in place. The last call strips the junk words, so only the text
// after them, "x", remains.
TEST(StringHandling, InPlaceRoutines) {
    QByteArray t = "a_b_c";
    ReplaceChar(t, '_', ' ');
    EXPECT_EQ(t, "a b c");
    t = "x-y -z- w";
    SpaceAroundDashes(t);
    EXPECT_EQ(t, "x - y - z - w");
    t = "ab  cd e";
    // Only a letter right after a space is raised: the first word stays "ab", and the letter after
    // a double space is still capitalised.
    CapitalizeAfterSpaces(t);
    EXPECT_EQ(t, "ab  Cd E");
    t = "WWW.www.Name=x";
    RemoveJunkWords(t);
    EXPECT_EQ(t, "x");
}

TEST(StringHandling, LoadMemoFromMemoryStream) {
    // The rows pin down the edge cases: a NUL cuts its line short, and input with no line end at
    // all, or only a lone LF, adds no line.
    const std::pair<QByteArray, QByteArrayList> cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        // Without a final line end the last character is lost.
        {"a\r\nbc", {"a", "b"}},
        {"a\r\nb", {"a"}},
        {"a\r\r\nb\r\n", {"a", "", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\n\rb\n", {"a", "", "b"}},
        {"\r\n\r\nx\r\n", {"", "", "x"}},
        {QByteArray("ab\0cd\r\nef\r\n", 11), {"ab", "ef"}},
        {"", {}},
        {"x", {}},
        {"\n", {}},
    };
    for (const auto& [bytes, expected] : cases) {
        // The list starts with "kept" to show that the routine appends lines behind what is
        // already there rather than clearing the list.
        QByteArrayList lines = {"kept"};
        LoadMemoFromMemoryStream(lines, bytes);
        EXPECT_EQ(Joined(lines), Joined(QByteArrayList{"kept"} + expected))
            << bytes.toHex().toStdString();
    }
}

} // namespace
