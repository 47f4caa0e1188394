// Taking received lines apart and keeping outgoing lines to one line of 512 bytes.
#include "chat/IrcLine.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

// One parsing case: the input line and every field SplitIrcLine should produce; an empty expected
// value means the field must come out empty.
struct SplitCase {
    const char* name;
    QByteArray line;
    QByteArray nick, host, command, raw;
    QList<QByteArray> params; // Params[2..], up to the last non-empty one given
};

class IrcSplit : public ::testing::TestWithParam<SplitCase> {};

// Params[1] always holds the command, so for a lone word it is empty too; the loop checks all
// thirteen slots from Params[2] to Params[14], and the slots past the case's list must be empty.
TEST_P(IrcSplit, TakesTheLineApart) {
    const SplitCase& c = GetParam();
    TIrcLine line;
    // ASSERT ends the case when the split refuses the line, so the field checks are skipped
    // instead of reading an unfilled TIrcLine.
    ASSERT_TRUE(SplitIrcLine(c.line, line));
    EXPECT_EQ(line.SenderNick, c.nick);
    EXPECT_EQ(line.SenderHost, c.host);
    EXPECT_EQ(line.Command, c.command);
    EXPECT_EQ(line.Params[1], c.command);
    EXPECT_EQ(line.RawParams, c.raw);
    for (int i = 0; i < 13; ++i) {
        const QByteArray want = i < c.params.size() ? c.params.at(i) : QByteArray();
        EXPECT_EQ(line.Params[size_t(i + 2)], want) << "parameter " << i + 2;
    }
}

// Each case shows one rule: the prefix splits at '!' into nick and host, and a prefix without '!'
// is all host; RawParams is the text after the command with leading blanks gone; the first ' :'
// starts one last parameter that keeps blanks and colons, so ":a!b@c PRIVMSG me :x :y" gives "me"
// and "x :y".
INSTANTIATE_TEST_SUITE_P(
    Lines, IrcSplit,
    ::testing::Values(
        SplitCase{"UserPrefix",
                  ":a!b@c PRIVMSG #chan :hello there",
                  "a",
                  "b@c",
                  "PRIVMSG",
                  "#chan :hello there",
                  {"#chan", "hello there"}},
        SplitCase{"ServerPrefix",
                  ":irc.example.net 001 me :Welcome",
                  "",
                  "irc.example.net",
                  "001",
                  "me :Welcome",
                  {"me", "Welcome"}},
        SplitCase{"NoPrefix",
                  "PING :irc.example.net",
                  "",
                  "",
                  "PING",
                  ":irc.example.net",
                  {"irc.example.net"}},
        SplitCase{"MiddleParameters",
                  ":s 353 me = #c :@a +b c",
                  "",
                  "s",
                  "353",
                  "me = #c :@a +b c",
                  {"me", "=", "#c", "@a +b c"}},
        SplitCase{"ColonInsideTrailing",
                  ":a!b@c PRIVMSG me :x :y",
                  "a",
                  "b@c",
                  "PRIVMSG",
                  "me :x :y",
                  {"me", "x :y"}},
        SplitCase{"EmptyTrailing", ":a!b@c PART #c :", "a", "b@c", "PART", "#c :", {"#c", ""}},
        // A lone word has no command: it is all parameter text.
        SplitCase{"OneWord", "HELLO", "", "", "", "HELLO", {"HELLO"}},
        SplitCase{"OneWordAfterPrefix", ":srv HELLO", "", "srv", "", "HELLO", {"HELLO"}},
        SplitCase{"PrefixOnly", ":srv", "", "srv", "", "", {}},
        // Runs of blanks separate like one blank.
        SplitCase{"RunsOfBlanks",
                  ":a!b@c  PRIVMSG   #c   :hi  there",
                  "a",
                  "b@c",
                  "PRIVMSG",
                  "#c   :hi  there",
                  {"#c", "hi  there"}},
        SplitCase{"TrailingBlank", "MODE #c +o x ", "", "", "MODE", "#c +o x ", {"#c", "+o", "x"}},
        SplitCase{"BangWithoutAt", ":nick!host QUIT :bye", "nick", "host", "QUIT", ":bye", {"bye"}},
        SplitCase{"ThirteenParameters",
                  "X 1 2 3 4 5 6 7 8 9 10 11 12 :13",
                  "",
                  "",
                  "X",
                  "1 2 3 4 5 6 7 8 9 10 11 12 :13",
                  {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Thirteen parameters are the most accepted; the prefix does not count and the trailing text does,
// so the second line, with thirteen words plus :14, is refused like the first.
TEST(IrcSplit, RefusesFourteenParameters) {
    TIrcLine line;
    EXPECT_FALSE(SplitIrcLine("X 1 2 3 4 5 6 7 8 9 10 11 12 13 14", line));
    EXPECT_FALSE(SplitIrcLine(":p X 1 2 3 4 5 6 7 8 9 10 11 12 13 :14", line));
}

// A longer parameter is cut, not refused: both the 2000-byte middle word and the 2000-byte
// trailing text come back as their first 512 bytes.
TEST(IrcSplit, KeepsAtMost512BytesOfAParameter) {
    const QByteArray big(2000, 'x');
    TIrcLine line;
    ASSERT_TRUE(SplitIrcLine("PRIVMSG " + big + " :" + big, line));
    EXPECT_EQ(line.Params[2].size(), 512);
    EXPECT_EQ(line.Params[3].size(), 512);
}

// An outgoing line and the exact bytes MakeIrcLineSafe should return for it.
struct SafeCase {
    const char* name;
    QByteArray in;
    QByteArray out;
};

class IrcSafeLine : public ::testing::TestWithParam<SafeCase> {};

// Beyond the exact output, each case checks the two rules every result keeps: no longer than
// IrcMaxLineBody and free of CR, LF and NUL.
TEST_P(IrcSafeLine, StaysOneLine) {
    const SafeCase& c = GetParam();
    const QByteArray safe = MakeIrcLineSafe(c.in);
    EXPECT_EQ(safe, c.out);
    EXPECT_LE(safe.size(), IrcMaxLineBody);
    EXPECT_FALSE(safe.contains('\r') || safe.contains('\n') || safe.contains('\0'));
}

// CR, LF and NUL each become one blank, so CR LF gives two; the cut is at 510 bytes and backs off
// to the start of a UTF-8 character: 509 'a' plus the two-byte é is 511, so the cut would split it
// and both bytes go, while 508 plus two fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Lines, IrcSafeLine,
    ::testing::Values(
        SafeCase{"Plain", "PRIVMSG #c :hi", "PRIVMSG #c :hi"},
        SafeCase{"InjectedSecondLine", "PRIVMSG #c :hi\r\nQUIT :bye", "PRIVMSG #c :hi  QUIT :bye"},
        SafeCase{"BareLineFeed", "PONG :a\nJOIN #x", "PONG :a JOIN #x"},
        SafeCase{"Nul", QByteArray("PONG :a\0b", 9), "PONG :a b"},
        SafeCase{"CutAt510", QByteArray(600, 'a'), QByteArray(510, 'a')},
        // "é" is two bytes; the cut falls between them, so both go.
        SafeCase{"CutNotInsideUtf8", QByteArray(509, 'a') + "\xC3\xA9zz", QByteArray(509, 'a')},
        SafeCase{"CutAfterWholeUtf8", QByteArray(508, 'a') + "\xC3\xA9zz",
                 QByteArray(508, 'a') + "\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names compare equal when they differ only in ASCII letter case; a channel name starts with '#'
// or '&', and an empty name is never one.
TEST(IrcNames, CompareWithoutAsciiCase) {
    EXPECT_TRUE(IrcSameName("NickName", "nICKnAME"));
    EXPECT_FALSE(IrcSameName("nick", "nick_"));
    EXPECT_FALSE(IrcSameName("\xC9", "\xE9")); // only A-Z fold
    EXPECT_TRUE(IsIrcChannelName("#orlos"));
    EXPECT_TRUE(IsIrcChannelName("&local"));
    EXPECT_FALSE(IsIrcChannelName("orlos"));
    EXPECT_FALSE(IsIrcChannelName(""));
}

} // namespace
