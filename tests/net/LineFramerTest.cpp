/*
 * Checks TLineFramer, which gathers appended bytes and hands back whole lines ending in a
 * terminator the caller names, terminator included. Lines feeds the pieces in order, drains Next
 * after each piece until it stops returning Line, then takes what is left with TakeAll. The tests
 * cover lines split over appends, the length limit, Prepend followed by raw Take, and a long
 * terminator that arrives one byte at a time.
 */
#include "net/LineFramer.h"

#include <gtest/gtest.h>

#include <QList>

namespace {
// Feeds the pieces one after the other and collects every line that becomes complete.
QList<QByteArray> Lines(const QList<QByteArray>& pieces, const QByteArray& lineEnd, qsizetype limit,
                        bool* tooLong = nullptr, QByteArray* rest = nullptr) {
    TLineFramer framer;
    QList<QByteArray> lines;
    if (tooLong) *tooLong = false;
    for (const QByteArray& piece : pieces) {
        framer.Append(piece);
        QByteArray line;
        for (;;) {
            // Any result other than Line ends the draining for this piece. After TooLong the
            // remaining pieces are still appended.
            const auto result = framer.Next(lineEnd, limit, &line);
            if (result == TLineFramer::TResult::Line) {
                lines.append(line);
                continue;
            }
            if (result == TLineFramer::TResult::TooLong && tooLong) *tooLong = true;
            break;
        }
    }
    if (rest) *rest = framer.TakeAll();
    return lines;
}
} // namespace

TEST(LineFramer, CutsLinesOnAnyLineEnd) {
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        QByteArray lineEnd;
        QList<QByteArray> lines;
        QByteArray rest;
    };
    const QByteArray ff("\xFF");
    const QList<Case> cases = {
        {"acceptance and data in one read",
         {QByteArray("\x01"
                     "1234\xFE"
                     "3\xFF"
                     "ID3data")},
         ff,
         {QByteArray("\x01"
                     "1234\xFE"
                     "3\xFF")},
         "ID3data"},
        {"request split over reads",
         {"\x02", "0/home/a", "nn/x.mp", QByteArray("3\xFF")},
         ff,
         {QByteArray("\x02"
                     "0/home/ann/x.mp3\xFF")},
         ""},
        {"two lines and a partial one",
         {QByteArray("a\xFF"
                     "b\xFF"
                     "c")},
         ff,
         {QByteArray("a\xFF"), QByteArray("b\xFF")},
         "c"},
        {"CR LF split between reads",
         {"PING :x\r", "\nNOTICE y\r\n"},
         "\r\n",
         {"PING :x\r\n", "NOTICE y\r\n"},
         ""},
        {"lone CR is not a line end", {"a\rb\r\n"}, "\r\n", {"a\rb\r\n"}, ""},
        {"empty line", {QByteArray("\xFF\xFF")}, ff, {ff, ff}, ""},
    };
    for (const Case& c : cases) {
        QByteArray rest;
        // A limit of 1000 is far above every case here, so only the line ends decide the cuts.
        EXPECT_EQ(Lines(c.pieces, c.lineEnd, 1000, nullptr, &rest), c.lines) << c.name;
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

TEST(LineFramer, LineBeyondTheLimitIsReportedWithOrWithoutItsEnd) {
    const QByteArray ff("\xFF");
    bool tooLong = false;
    // Exactly at the limit (line end included) is still a line.
    EXPECT_EQ(Lines({QByteArray(9, 'a') + ff}, ff, 10, &tooLong).size(), 1);
    EXPECT_FALSE(tooLong);
    // One byte more with the end present.
    EXPECT_TRUE(Lines({QByteArray(10, 'a') + ff}, ff, 10, &tooLong).isEmpty());
    EXPECT_TRUE(tooLong);
    // No end yet, but already longer than any acceptable line.
    EXPECT_TRUE(Lines({QByteArray(6, 'a'), QByteArray(5, 'a')}, ff, 10, &tooLong).isEmpty());
    EXPECT_TRUE(tooLong);
    // Exactly the limit without an end: it is reported only once more bytes arrive.
    Lines({QByteArray(10, 'a')}, ff, 10, &tooLong);
    EXPECT_FALSE(tooLong);
}

TEST(LineFramer, PrependedBytesComeFirstAndRawReadsMixWithLines) {
    TLineFramer framer;
    framer.Append(QByteArray("one\xFF"
                             "two"));
    QByteArray line;
    // Takes "one\xFF" and leaves "two" buffered. Prepend then puts "ne\xFF" in front, and Take(4)
    // returns those three bytes plus "t".
    ASSERT_EQ(framer.Next("\xFF", 100, &line), TLineFramer::TResult::Line);
    framer.Prepend("ne\xFF");
    char buffer[4];
    ASSERT_EQ(framer.Take(buffer, 4), 4);
    EXPECT_EQ(QByteArray(buffer, 4), QByteArray("ne\xFF"
                                                "t"));
    EXPECT_EQ(framer.TakeAll(), "wo");
    EXPECT_TRUE(framer.IsEmpty());
}

TEST(LineFramer, LineEndTricklingInByteByByteIsFoundAcrossAppends) {
    TLineFramer framer;
    QByteArray line;
    const QByteArray end = "<END>";
    const QByteArray text = QByteArray(3000, 'x') + end + "tail";
    int lines = 0;
    for (char c : text) {
        // The five bytes of "<END>" arrive over five appends, so the end is only found across
        // them. A limit of 1 << 20 is far above the 3005-byte line.
        framer.Append(QByteArray(1, c));
        if (framer.Next(end, 1 << 20, &line) == TLineFramer::TResult::Line) ++lines;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(line, QByteArray(3000, 'x') + end);
    EXPECT_EQ(framer.TakeAll(), "tail");
}
