/*
 * Tests the transfer protocol's wire format: parsing request and answer lines, building byte-exact
 * messages, formatting times, checking the mp3 extension, and resolving a wire path to a file
 * inside a shared folder. Most tests run a table of cases in a loop and tag each failure with the
 * case's name. The resolution test first builds a temporary folder with files and links, then
 * converts the shared folder to wire form.
 */
#include "transfer/TransferProtocol.h"

#include "library/WirePath.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace TransferProtocol;

namespace {
// In these messages FF ends a line and FE separates the size from the limit in an acceptance.
const QByteArray FF(1, char(0xFF));
const QByteArray FE(1, char(0xFE));
} // namespace

TEST(TransferProtocol, RequestParsing) {
    struct Case {
        const char* name;
        QByteArray line;
        RequestKind kind;
        qint64 offset;
        QByteArray path;
    };
    // The literals are split after "\x02" because a hex escape would otherwise take in the digits
    // that follow. The leading digits become the offset; digits past 2147483647 are still dropped
    // from the path but give offset 0. So "07\\a.mp3" yields offset 7 and a path that cannot start
    // with a digit.
    const QList<Case> cases = {
        {"song with offset",
         "\x02"
         "123\\m\\a.mp3",
         RequestKind::Song, 123, "\\m\\a.mp3"},
        {"extra line ends",
         "\x02"
         "5\\m\\a.mp3" +
             FF + FF + FF,
         RequestKind::Song, 5, "\\m\\a.mp3"},
        {"no digits", "\x02\\m\\a.mp3", RequestKind::Song, 0, "\\m\\a.mp3"},
        {"largest offset",
         "\x02"
         "2147483647\\a.mp3",
         RequestKind::Song, 2147483647, "\\a.mp3"},
        {"offset too big",
         "\x02"
         "2147483648\\a.mp3",
         RequestKind::Song, 0, "\\a.mp3"},
        {"huge offset",
         "\x02"
         "99999999999999999999999\\a.mp3",
         RequestKind::Song, 0, "\\a.mp3"},
        {"path starting with digit",
         "\x02"
         "0"
         "7\\a.mp3",
         RequestKind::Song, 7, "\\a.mp3"},
        {"file list", "\x01", RequestKind::FileList, 0, ""},
        {"file list with junk", "\x01junk", RequestKind::FileList, 0, ""},
        {"other kind", "GET / HTTP/1.0", RequestKind::Other, 0, ""},
        {"empty", "", RequestKind::Empty, 0, ""},
        {"line ends only", FF + FF, RequestKind::Empty, 0, ""},
    };
    for (const Case& c : cases) {
        const Request r = ParseRequest(c.line);
        EXPECT_EQ(r.Kind, c.kind) << c.name;
        EXPECT_EQ(r.Offset, c.offset) << c.name;
        EXPECT_EQ(r.Path, c.path) << c.name;
    }
}

TEST(TransferProtocol, MessagesAreByteExact) {
    EXPECT_EQ(SongRequest(0, "\\m\\a.mp3"), QByteArray("\x02"
                                                       "0\\m\\a.mp3"));
    EXPECT_EQ(SongRequest(4096, "d:\\s\\b.mp3"), QByteArray("\x02"
                                                            "4096d:\\s\\b.mp3"));
    EXPECT_EQ(FileListRequest(), QByteArray("\x01"));
    EXPECT_EQ(Acceptance(5000, 3), "\x01"
                                   "5000" +
                                       FE + "3" + FF);
    EXPECT_EQ(Refusal(), QByteArray("\x02") + FF);
    // Numbers beyond the 32-bit wire fields are never written wrapped.
    EXPECT_TRUE(SongRequest(2147483648LL, "\\a.mp3").isEmpty());
    // 3 GiB is 3221225472, past 2147483647, so nothing is written; the next line shows the largest
    // value still passes.
    EXPECT_TRUE(Acceptance(3LL * 1024 * 1024 * 1024, 3).isEmpty());
    EXPECT_FALSE(Acceptance(2147483647LL, 3).isEmpty());
}

TEST(TransferProtocol, AnswerParsing) {
    struct Case {
        const char* name;
        QByteArray line;
        bool accepted, malformed;
        qint64 size, limit;
    };
    // The size and limit in rows that are not accepted are never compared. Refusal and empty input
    // are neither accepted nor malformed. 4294967296 is 2^32.
    const QList<Case> cases = {
        {"acceptance",
         "\x01"
         "5000" +
             FE + "3" + FF,
         true, false, 5000, 3},
        {"extra line ends",
         "\x01"
         "7" +
             FE + "10" + FF + FF,
         true, false, 7, 10},
        {"refusal", QByteArray("\x02") + FF, false, false, 0, 1},
        {"size not decimal",
         "\x01"
         "12a" +
             FE + "3" + FF,
         false, true, 0, 1},
        {"no separator",
         "\x01"
         "123" +
             FF,
         false, true, 0, 1},
        {"size too big",
         "\x01"
         "4294967296" +
             FE + "3",
         false, true, 0, 1},
        {"negative", "\x01-5" + FE + "3", false, true, 0, 1},
        {"empty", "", false, false, 0, 1},
    };
    for (const Case& c : cases) {
        const Answer a = ParseAnswer(c.line);
        EXPECT_EQ(a.Accepted, c.accepted) << c.name;
        EXPECT_EQ(a.Malformed, c.malformed) << c.name;
        // Size and Limit only matter for an acceptance, so they are checked only there.
        if (c.accepted) {
            EXPECT_EQ(a.Size, c.size) << c.name;
            EXPECT_EQ(a.Limit, c.limit) << c.name;
        }
    }
}

TEST(TransferProtocol, IntToTimeString) {
    // Hours are not capped at two digits: 360000 s is 100 h, giving "100:00:00". 3725 s is 1 h 2
    // min 5 s. A negative count yields an error text instead of a time.
    const QList<QPair<qint64, QString>> cases = {
        {0, "00:00:00"},       {59, "00:00:59"},
        {60, "00:01:00"},      {3725, "01:02:05"},
        {36000, "10:00:00"},   {359999, "99:59:59"},
        {360000, "100:00:00"}, {-1, "Number out of range"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(IntToTimeString(seconds), text) << seconds;
}

TEST(TransferProtocol, Mp3Extension) {
    // Only the final component's last suffix counts, compared without regard to case.
    EXPECT_TRUE(HasMp3Extension("\\m\\a.mp3"));
    EXPECT_TRUE(HasMp3Extension("\\m\\a.MP3"));
    EXPECT_TRUE(HasMp3Extension("\\m\\a.b.Mp3"));
    EXPECT_FALSE(HasMp3Extension("\\m.mp3\\a"));
    EXPECT_FALSE(HasMp3Extension("\\m\\a.mp3x"));
    EXPECT_FALSE(HasMp3Extension("\\m\\amp3"));
}

// The folder check after the wire-to-native conversion: nothing outside the shared folder, links
// followed, is ever served.
TEST(TransferProtocol, SharedSongResolution) {
    // escape.mp3 and etclink point outside the shared folder, while alias.mp3 points back inside
    // it.
    TempFolder root;
    const QString shared = root.Path() + "shared/";
    root.Write("shared/a.mp3", "a");
    root.Write("shared/sub/b.mp3", "b");
    root.Write("shared/SHOUT.MP3", "c");
    root.Write("outside.mp3", "secret");
    root.Write("etc/x.mp3", "secret");
    QDir().mkpath(shared + "dir.mp3");
    QFile::link(root.Path() + "outside.mp3", shared + "escape.mp3");
    QFile::link(shared + "a.mp3", shared + "alias.mp3");
    QFile::link(root.Path() + "etc", shared + "etclink");

    // w is the shared folder in wire form; each case appends a relative wire path to it. "climbing
    // out twice" drops w's first byte so the path climbs out and walks back down into the folder.
    const QByteArray w = NativeToWire(shared);
    struct Case {
        const char* name;
        QByteArray wire;
        bool served;
    };
    // Any ".." or "." component is refused, even when the path would end inside the folder.
    const QList<Case> cases = {
        {"plain", w + "a.mp3", true},
        {"subfolder", w + "sub\\b.mp3", true},
        {"upper-case extension", w + "SHOUT.MP3", true},
        {"link that stays inside", w + "alias.mp3", true},
        {"climbing out", w + "..\\outside.mp3", false},
        {"climbing out twice", w + "..\\..\\" + w.mid(1) + "..\\etc\\x.mp3", false},
        {"climbing and back", w + "sub\\..\\a.mp3", false},
        {"dot component", w + ".\\a.mp3", false},
        {"NUL inside", w + "a.mp3" + QByteArray(1, '\0') + ".mp3", false},
        {"link to a file outside", w + "escape.mp3", false},
        {"link to a folder outside", w + "etclink\\x.mp3", false},
        {"folder named like a song", w + "dir.mp3", false},
        {"missing file", w + "none.mp3", false},
        {"not an mp3", w + "a.txt", false},
        {"folder differing in case", w.toUpper() + "a.mp3", false},
        {"not in the folder at all", "\\tmp\\a.mp3", false},
        {"the folder itself", w, false},
    };
    // A song counts as served when resolution returns a non-empty path.
    for (const Case& c : cases)
        EXPECT_EQ(!ResolveSharedSong(c.wire, shared).isEmpty(), c.served) << c.name;
}
