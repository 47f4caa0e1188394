/*
 * Tests fetching a peer's zipped song list over loopback, reading list text into TSongRecords
 * under size caps, and showing those records in TFilesViewModel. Fetch starts a TGetUserFileList
 * and stores what its finish callback delivers, and tests poll its done flag. SmallCaps lowers the
 * static TFileListCaps limits for one scope and restores them when it is destroyed. ReadInPieces
 * drives a TFileListReader directly, and ListPeer serves a text as SharedDB.zip. After most
 * fetches and loads, TempFileCount checks that nothing is left in the data temp folder.
 */
#include "transfer/FilesView.h"
#include "transfer/GetUserFileList.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include "TransferTestUtil.h"
#include "base/DataFolder.h"
#include "common/TestUtil.h"
#include "library/ZipService.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

// Tab-separated song lines ending in CR LF: path, size, bit rate, frequency and mode. The second
// line leaves its last three fields empty, which the view must show as blanks.
const QByteArray Lines = "\\m\\Rock\\one.mp3\t4000000\t128\t44100\tStereo\r\n"
                         "\\m\\Jazz\\two.mp3\t3000\t\t\t\r\n"
                         "\\m\\Jazz\\three.mp3\t5\t64\t22050\tMono\r\n";

// The callback captures this, so a Fetch must stay alive until done is set; the other fields are
// only meaningful once done is true.
struct Fetch {
    bool done = false;
    bool ok = false;
    QByteArrayList lines;
    QString error;
    // Tests lower this, for example to 300 ms, so a peer that never answers fails well within
    // their own wait.
    int stallTimeoutMs = TGetUserFileList::DefaultStallTimeoutMs;
    TGetUserFileList* Start(const QString& port) {
        return new TGetUserFileList(
            "kim", port, "127.0.0.1",
            [this](TGetUserFileList*, bool good, const TSongRecords& l, const QString& e) {
                done = true;
                ok = good;
                lines = l.Lines();
                error = e;
            },
            nullptr, stallTimeoutMs);
    }
};

// Lowers the caps of a peer's list for one test.
struct SmallCaps {
    // Default member initializers run before the constructor body, so these hold the caps as they
    // were before the body overwrites them.
    qint64 bytes = TFileListCaps::MaxBytes;
    qint64 lines = TFileListCaps::MaxLines;
    qint64 memory = TFileListCaps::MaxMemoryBytes;
    qint64 lineBytes = TFileListCaps::MaxLineBytes;
    SmallCaps(qint64 maxBytes, qint64 maxLines, qint64 maxMemory = TFileListCaps::MaxMemoryBytes,
              qint64 maxLineBytes = TFileListCaps::MaxLineBytes) {
        TFileListCaps::MaxBytes = maxBytes;
        TFileListCaps::MaxLines = maxLines;
        TFileListCaps::MaxMemoryBytes = maxMemory;
        TFileListCaps::MaxLineBytes = maxLineBytes;
    }
    // Restoring here keeps the lowered caps confined to the scope of the test that declares the
    // SmallCaps.
    ~SmallCaps() {
        TFileListCaps::MaxBytes = bytes;
        TFileListCaps::MaxLines = lines;
        TFileListCaps::MaxMemoryBytes = memory;
        TFileListCaps::MaxLineBytes = lineBytes;
    }
};

// The text read through the reader in pieces of the given size.
TFileListLoad ReadInPieces(const QByteArray& text, qsizetype piece, TSongRecords* lines) {
    // The reader appends what it accepts to lines.
    TFileListReader reader(lines);
    // Slices the text into pieces of at most piece bytes; for a 10-byte text and piece 3, it feeds
    // pieces at 0, 3, 6 and 9, of lengths 3, 3, 3 and 1.
    for (qsizetype at = 0; at < text.size(); at += piece)
        reader.Feed(QByteArrayView(text).sliced(at, qMin(piece, text.size() - at)));
    // Feed alone cannot know that a last line without an end is complete, so cases such as "mixed,
    // the last without an end" rely on what Finish returns and stores.
    return reader.Finish();
}

// A peer's upload server on loopback that serves text as its zipped file list.
struct ListPeer {
    // The folder that holds SharedDB.zip, which is also the folder the server shares.
    TempFolder home;
    TTcpServer server;
    // EXPECT rather than ASSERT, since a constructor cannot return from the test; a failure is
    // recorded and the fetch then fails on its own.
    explicit ListPeer(const QByteArray& text) {
        EXPECT_TRUE(
            ZipService::WriteMemoryArchive(home.File("SharedDB.zip"), {{"SharedDB.dat", text}}, 9));
        server.SetSharedFolder(home.Path());
        // Port "0" lets the system choose; tests read the real port back with BoundPort.
        EXPECT_TRUE(server.Start("0", home.File("SharedDB.zip"), "127.0.0.1"));
    }
};

// Counts files and folders in the data temp folder; a result of 0 means a fetch or load left
// nothing behind.
int TempFileCount() {
    return int(QDir(DataFolder::TempPath())
                   .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

} // namespace

TEST(FileListFetch, FromAHeadlessPeerIntoTheFilesView) {
    TempDataFolder data;
    TempFolder peerHome;
    ASSERT_TRUE(ZipService::WriteMemoryArchive(peerHome.File("SharedDB.zip"),
                                               {{"SharedDB.dat", Lines}}, 9));
    TTcpServer server;
    server.SetSharedFolder(peerHome.Path());
    ASSERT_TRUE(server.Start("0", peerHome.File("SharedDB.zip"), "127.0.0.1"));

    Fetch f;
    f.Start(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return f.done; }));
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.lines.size(), 3);
    EXPECT_EQ(f.lines[0], "\\m\\Rock\\one.mp3\t4000000\t128\t44100\tStereo");
    // File lists never count as uploads.
    EXPECT_EQ(server.Model()->Count(), 0);
    // Waited for rather than checked once, since removing the downloaded file may finish after the
    // callback has run.
    EXPECT_TRUE(WaitUntil([&] { return TempFileCount() == 0; }));

    TFilesViewModel view;
    view.Fill(f.lines);
    ASSERT_EQ(view.Count(), 3);
    // Columns are name, size, bit rate, kHz (44100 shows 44) and the last folder of the path shown
    // as "..\Rock\".
    EXPECT_EQ(view.RowAt(0), (QStringList{"one.mp3", "4000000", "128", "44", "..\\Rock\\"}));
    EXPECT_EQ(view.RowAt(1), (QStringList{"two.mp3", "3000", "", "", "..\\Jazz\\"}));
    EXPECT_EQ(view.RowAt(2), (QStringList{"three.mp3", "5", "64", "22", "..\\Jazz\\"}));
    // Sizes sort as numbers.
    view.SortByColumn(TFilesViewModel::ColSize);
    EXPECT_EQ(view.CellAt(0, 0), "three.mp3");
    EXPECT_EQ(view.CellAt(2, 0), "one.mp3");
    // The same column again reverses; names sort without regard to case.
    view.SortByColumn(TFilesViewModel::ColSize);
    EXPECT_EQ(view.CellAt(0, 0), "one.mp3");
    view.SortByColumn(TFilesViewModel::ColFile);
    EXPECT_EQ(view.RowAt(0), (QStringList{"one.mp3", "4000000", "128", "44", "..\\Rock\\"}));
    EXPECT_EQ(view.CellAt(2, 0), "two.mp3");
    EXPECT_EQ(view.data(view.index(1, 0)).toString(), "three.mp3");
    // A row or column outside the table gives an empty string rather than failing.
    EXPECT_EQ(view.CellAt(3, 0), QString());
    EXPECT_EQ(view.CellAt(0, 5), QString());

    // A row's download asks for the song line it shows.
    const int at = FindSongLine(f.lines, "two.mp3");
    ASSERT_EQ(at, 1);
    // The path keeps everything up to and including the last backslash before the name, and the
    // size is the second field.
    const TDownloadSource s = SourceFromSongLine({"kim", "1.2.3.4", "5000", 6}, f.lines[at]);
    EXPECT_EQ(s.Path, "\\m\\Jazz\\");
    EXPECT_EQ(s.FileName, "two.mp3");
    EXPECT_EQ(s.Size, "3000");
    // The listed bit rate goes with it, for the check of the finished song; none listed is 0.
    EXPECT_EQ(s.Bitrate, 0);
    EXPECT_EQ(SourceFromSongLine({"kim", "1.2.3.4", "5000", 6}, f.lines[0]).Bitrate, 128);
}

// Covers four kinds of failure: a server without the zip, a mute server, a server that sends a
// short answer and then closes, and port 1, where nothing is expected to listen on loopback.
TEST(FileListFetch, RefusedUnreachableAndStalledFetchesEndAsFailed) {
    TempDataFolder data;
    TempFolder empty;
    TTcpServer refusing; // has no SharedDB.zip to give
    refusing.SetSharedFolder(empty.Path());
    ASSERT_TRUE(refusing.Start("0", empty.File("SharedDB.zip"), "127.0.0.1"));
    FakeUploadServer mute;
    FakeUploadServer shortOne;
    shortOne.CloseAfterAnswer = true;
    shortOne.Answer = [](const QByteArray&) {
        return "\x01"
               "1000" +
               QByteArray(1, char(0xFE)) + "3" + QByteArray(1, char(0xFF)) + "PK";
    };

    const QStringList ports = {refusing.BoundPort(), mute.PortText(), shortOne.PortText(), "1"};
    for (const QString& port : ports) {
        Fetch f;
        f.stallTimeoutMs = 300;
        f.Start(port);
        // The 3000 ms wait is ten times the 300 ms stall timeout, so a mute peer must end by
        // stalling.
        EXPECT_TRUE(WaitUntil([&] { return f.done; }, 3000)) << port.toStdString();
        EXPECT_FALSE(f.ok);
        EXPECT_TRUE(f.lines.isEmpty());
        EXPECT_TRUE(WaitUntil([&] { return TempFileCount() == 0; })) << port.toStdString();
    }
}

// Only an archive holding exactly one top-level entry named SharedDB.dat loads; any other name, an
// extra entry, a folder, a ".." path or an empty archive is refused.
TEST(FileListFetch, OnlyOnePlainSharedDbLoads) {
    TempDataFolder data;
    TempFolder t;
    struct Case {
        const char* name;
        QList<ZipService::MemoryEntry> entries;
        bool loads;
    };
    const QList<Case> cases = {
        {"one SharedDB.dat", {{"SharedDB.dat", Lines}}, true},
        {"another name", {{"Other.dat", Lines}}, false},
        {"two entries", {{"SharedDB.dat", Lines}, {"x.txt", "x"}}, false},
        {"in a folder", {{"sub/SharedDB.dat", Lines}}, false},
        {"climbing", {{"../SharedDB.dat", Lines}}, false},
        {"empty archive", {}, false},
    };
    for (const Case& c : cases) {
        const QByteArray zip = ZipService::BuildArchive(c.entries, 9);
        const QString path = t.Write("list.zip", zip);
        TSongRecords lines;
        EXPECT_EQ(LoadFileListZip(path, &lines) == TFileListLoad::Ok, c.loads) << c.name;
        // A refused archive leaves no records behind.
        EXPECT_EQ(lines.Count(), c.loads ? 3 : 0) << c.name;
        EXPECT_EQ(TempFileCount(), 0) << c.name;
    }
    TSongRecords lines;
    EXPECT_EQ(LoadFileListZip(t.Write("junk.zip", "not a zip at all"), &lines),
              TFileListLoad::Failed);
}

// Caps here are 4000 bytes and 100 lines. One song line of 31 bytes repeated 100 times is 3100
// bytes and 100 lines, so it is Ok; 101 three-byte lines are only 303 bytes but one line too many.
TEST(FileListFetch, ListsOverTheCapsAreRefusedWithoutBeingStored) {
    TempDataFolder data;
    TempFolder t;
    const SmallCaps caps(4000, 100);
    const QByteArray songLine = "\\m\\a.mp3\t1\t128\t44100\tStereo\r\n"; // 31 bytes
    struct Case {
        const char* name;
        QByteArray text;
        TFileListLoad expected;
        qsizetype lines;
    };
    const QList<Case> cases = {
        {"lines at the cap", songLine.repeated(100), TFileListLoad::Ok, 100},
        {"last line without an end", songLine.repeated(99) + "x", TFileListLoad::Ok, 100},
        {"one line over", songLine.repeated(100) + "x", TFileListLoad::TooLarge, 0},
        {"tiny lines", QByteArray("x\r\n").repeated(101), TFileListLoad::TooLarge, 0},
        {"bare CRs count", QByteArray("x\r").repeated(101), TFileListLoad::TooLarge, 0},
        {"bytes over", QByteArray(4001, 'x'), TFileListLoad::TooLarge, 0},
        {"empty", QByteArray(), TFileListLoad::Ok, 0},
    };
    for (const Case& c : cases) {
        TSongRecords lines;
        // The same records are reused for the zip load below, so the expected counts hold only if
        // a load replaces earlier contents and a refusal leaves none.
        EXPECT_EQ(LoadFileListText(c.text, &lines), c.expected) << c.name;
        EXPECT_EQ(lines.Count(), c.lines) << c.name;
        // Through a zip the same, and a bomb never reaches the disk whole.
        const QString path =
            t.Write("list.zip", ZipService::BuildArchive({{"SharedDB.dat", c.text}}, 9));
        EXPECT_EQ(LoadFileListZip(path, &lines), c.expected) << c.name;
        EXPECT_EQ(lines.Count(), c.lines) << c.name;
        EXPECT_EQ(TempFileCount(), 0) << c.name;
    }
}

// Uses the real caps: 200000 long lines in one folder must fit, because the shared folder text is
// stored once rather than once per line.
TEST(FileListFetch, AListOfTwoHundredThousandSongsLoadsUnderTheRealCaps) {
    QByteArray text;
    for (int i = 0; i < 200000; ++i)
        text += "\\home\\someone\\Music\\A Rather Long Artist Name\\An Even Longer Album "
                "Title (Remastered Deluxe Edition)\\" +
                QByteArray::number(i) +
                " - A Song Title That Goes On.mp3\t5123456\t192\t44100\tStereo\r\n";
    TSongRecords lines;
    ASSERT_EQ(LoadFileListText(text, &lines), TFileListLoad::Ok);
    EXPECT_EQ(lines.Count(), 200000);
    EXPECT_TRUE(lines.Line(199999).startsWith("\\home\\someone"));
    // One folder's songs share its name: the records take well under half the text.
    EXPECT_LT(lines.MemoryBytes(), text.size() / 2);
    EXPECT_LE(lines.MemoryBytes(), TFileListCaps::MaxMemoryBytes);
}

TEST(FileListRead, LineEndsOfEveryKindAndOverLongLinesInAnyPieces) {
    TempFolder t;
    // Here the line length cap is 40 bytes; the byte, line and memory caps are set high enough not
    // to interfere.
    const SmallCaps caps(1 << 20, 100, 1 << 20, 40);
    const QByteArray a = "\\m\\a.mp3\t1\t128\t44100\tStereo";
    const QByteArray b = "\\m\\b.mp3\t2\t128\t44100\tStereo";
    // 3 + 34 + 3 bytes make exactly 40, the longest line that is kept.
    const QByteArray atCap = "\\n\\" + QByteArray(40 - 6, 'c') + "\t1\t"; // 40 bytes
    // At 41 bytes this line is dropped, but the load still succeeds.
    const QByteArray over(41, 'x');
    const QByteArray huge = "\\m\\" + QByteArray(5000, 'h') + ".mp3\t1\t128\t44100\tStereo";
    struct Case {
        const char* name;
        QByteArray text;
        QByteArrayList lines;
    };
    const QList<Case> cases = {
        {"CR LF", a + "\r\n" + b + "\r\n", {a, b}},
        {"LF", a + "\n" + b + "\n", {a, b}},
        {"CR", a + "\r" + b + "\r", {a, b}},
        {"mixed, the last without an end", a + "\n" + b + "\r\n" + a, {a, b, a}},
        {"empty lines stay", a + "\r\n\r\n\n" + b, {a, "", "", b}},
        {"a line at the length cap", atCap + "\r\n" + a + "\r\n", {atCap, a}},
        {"one byte over is dropped", a + "\r\n" + over + "\r\n" + b + "\r\n", {a, b}},
        {"a long line with LF", huge + "\n" + a + "\n" + huge + "\n" + b + "\n", {a, b}},
        {"a long last line without an end", a + "\r\n" + huge, {a}},
        {"only a long line", huge, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSongRecords lines;
        ASSERT_EQ(LoadFileListText(c.text, &lines), TFileListLoad::Ok);
        EXPECT_EQ(lines.Lines(), c.lines);
        // However the unpacking cuts the text (a CR LF may be cut between its bytes).
        for (const qsizetype piece : {1, 2, 3, 7, 64}) {
            TSongRecords pieces;
            ASSERT_EQ(ReadInPieces(c.text, piece, &pieces), TFileListLoad::Ok) << piece;
            EXPECT_EQ(pieces.Lines(), c.lines) << piece;
        }
        const QString path =
            t.Write("list.zip", ZipService::BuildArchive({{"SharedDB.dat", c.text}}, 9));
        ASSERT_EQ(LoadFileListZip(path, &lines), TFileListLoad::Ok);
        EXPECT_EQ(lines.Lines(), c.lines);
    }
}

TEST(FileListRead, AListOverTheMemoryCapIsRefusedWhole) {
    TempFolder t;
    // The memory cap is 16 KiB, while the byte and line caps are far above these texts.
    const SmallCaps caps(1 << 20, 10000, 16 * 1024);
    // 300 songs: in one folder the records fit, each in a folder of its own they
    // take more than the cap although the text is under every other cap.
    QByteArray oneFolder, ownFolders;
    for (int i = 0; i < 300; ++i) {
        const QByteArray song =
            QByteArray::number(100000 + i) + ".mp3\t3000000\t128\t44100\tStereo\r\n";
        oneFolder += "\\home\\peer\\Music\\Artist\\Album\\" + song;
        ownFolders += "\\home\\peer\\Music\\Artist\\" + QByteArray::number(i) + "\\" + song;
    }
    struct Case {
        const char* name;
        QByteArray text;
        TFileListLoad expected;
        qsizetype lines;
    };
    const QList<Case> cases = {
        {"one folder", oneFolder, TFileListLoad::Ok, 300},
        {"a folder each", ownFolders, TFileListLoad::TooLarge, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSongRecords lines;
        EXPECT_EQ(LoadFileListText(c.text, &lines), c.expected);
        EXPECT_EQ(lines.Count(), c.lines);
        const QString path =
            t.Write("list.zip", ZipService::BuildArchive({{"SharedDB.dat", c.text}}, 9));
        EXPECT_EQ(LoadFileListZip(path, &lines), c.expected);
        EXPECT_EQ(lines.Count(), c.lines);
        // Even a refused load must not leave records over the memory cap.
        EXPECT_LE(lines.MemoryBytes(), TFileListCaps::MaxMemoryBytes);
    }
}

TEST(FileListRead, RecordsGiveBackEveryLineAsItWas) {
    // Folder runs are shared; whatever the lines, each comes back byte for byte, and the view's
    // columns come from the parts.
    const QByteArrayList lines = {
        "\\m\\Rock\\one.mp3\t1\t128\t44100\tStereo",
        "\\m\\Rock\\two.mp3\t2\t128\t44100\tStereo",
        "no folder.mp3\t3\t\t\t",
        "\\root.mp3\t4",
        "\\m\\Rock\\three.mp3\t5\tback\\slash",
        "\\m\\Rock\\",
        "",
        "\\m\\Rock\\four.mp3",
        "tab\tonly\\later",
    };
    TSongRecords records;
    for (const QByteArray& line : lines)
        records.Append(line);
    EXPECT_EQ(records.Lines(), lines);
    // The folder is the line up to its last backslash, without that backslash, and the tail is the
    // rest.
    EXPECT_EQ(records.Folder(1), "\\m\\Rock");
    EXPECT_EQ(records.Tail(1), "two.mp3\t2\t128\t44100\tStereo");
    // "\root.mp3" has its only backslash first, so its folder is empty.
    EXPECT_EQ(records.Folder(3), "");
    // A backslash after a tab does not split the line, so the whole line is its tail.
    EXPECT_EQ(records.Tail(8), "tab\tonly\\later");
    // Appending to the copy leaves the original's count unchanged.
    TSongRecords copy = records;
    copy.Append("more");
    EXPECT_EQ(records.Count(), lines.size());
    EXPECT_EQ(copy.Line(lines.size()), "more");

    TFilesViewModel view;
    view.Fill(records);
    EXPECT_EQ(view.RowAt(0), (QStringList{"one.mp3", "1", "128", "44", "..\\Rock\\"}));
    // Lines with an empty folder show ".." followed by two backslashes, because the empty last
    // folder name sits between them.
    EXPECT_EQ(view.RowAt(2), (QStringList{"no folder.mp3", "3", "", "", "..\\\\"}));
    EXPECT_EQ(view.RowAt(3), (QStringList{"root.mp3", "4", "", "", "..\\\\"}));
    EXPECT_EQ(FindSongLine(records, "three.mp3"), 4);
}

TEST(FileListFetch, AHostilePeersListEndsWithinTheCaps) {
    TempDataFolder data;
    // Allows 50 lines and 8 KiB of records; the line length cap keeps its real value.
    const SmallCaps caps(1 << 20, 50, 8 * 1024);
    const QByteArray song = "\\m\\a.mp3\t1\t128\t44100\tStereo\r\n";
    QByteArray ownFolders;
    for (int i = 0; i < 40; ++i)
        ownFolders += "\\m\\" + QByteArray(200, 'f') + QByteArray::number(i) + "\\a.mp3\t1\r\n";
    struct Case {
        const char* name;
        QByteArray text;
        bool ok;
        qsizetype lines;
    };
    const QList<Case> cases = {
        {"one line of 200 KB between songs", song + QByteArray(200 * 1024, 'x') + "\r\n" + song,
         true, 2},
        {"one line of 200 KB alone", QByteArray(200 * 1024, 'x'), true, 0},
        {"over the line cap", song.repeated(51), false, 0},
        {"over the memory cap", ownFolders, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListPeer peer(c.text);
        Fetch f;
        f.Start(peer.server.BoundPort());
        ASSERT_TRUE(WaitUntil([&] { return f.done; }));
        EXPECT_EQ(f.ok, c.ok);
        EXPECT_EQ(f.lines.size(), c.lines);
        // Every kept line equals the song line, so a long line is dropped whole rather than cut
        // short.
        for (const QByteArray& line : std::as_const(f.lines))
            EXPECT_EQ(line + "\r\n", song);
        // A refusal says so; the view shows the text.
        EXPECT_EQ(f.error.contains("too large"), !c.ok) << f.error.toStdString();
        EXPECT_TRUE(WaitUntil([&] { return TempFileCount() == 0; }));
    }
}

TEST(FileListFetch, AFetchedListOverTheCapsEndsWithAMessage) {
    TempDataFolder data;
    TempFolder peerHome;
    // Eleven lines against a cap of 10 lines must be refused, and the error names the peer "kim".
    const SmallCaps caps(1 << 20, 10);
    ASSERT_TRUE(ZipService::WriteMemoryArchive(
        peerHome.File("SharedDB.zip"), {{"SharedDB.dat", QByteArray("x\r\n").repeated(11)}}, 9));
    TTcpServer server;
    server.SetSharedFolder(peerHome.Path());
    ASSERT_TRUE(server.Start("0", peerHome.File("SharedDB.zip"), "127.0.0.1"));
    Fetch f;
    f.Start(server.BoundPort());
    ASSERT_TRUE(WaitUntil([&] { return f.done; }));
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.lines.isEmpty());
    EXPECT_TRUE(f.error.contains("kim")) << f.error.toStdString();
    EXPECT_TRUE(f.error.contains("too large")) << f.error.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return TempFileCount() == 0; }));
}

// Hertz become whole kilohertz with halves rounded to even: 32500 gives 32 and 33500 gives 34.
// Empty text, non-numbers and non-finite values give an empty cell.
TEST(FilesView, KiloHertzRoundsHalfToEven) {
    const QList<QPair<QByteArray, QString>> cases = {
        {"44100", "44"},
        {"22050", "22"},
        {"48000", "48"},
        {"11025", "11"},
        {"32500", "32"},
        {"33500", "34"},
        {"", ""},
        {"x", ""},
        // Numbers no frequency has, from a forged list.
        {"1e300", ""},
        {"-1e300", ""},
        {"inf", ""},
        {"nan", ""},
    };
    for (const auto& [hz, text] : cases)
        EXPECT_EQ(KiloHertzText(hz), text) << hz.constData();
}

TEST(FilesView, NumberColumnsSortByTheLineFieldsAndTheSecondClickSortsTheOtherWay) {
    // kHz compares the value shown (44100 and 44000 both show 44 and keep their order); a size
    // that is no number counts as 0.
    TFilesViewModel view;
    view.Fill(QByteArrayList{"\\a\\b.mp3\t20\t128\t44100\tStereo", "\\a\\c.mp3\tx\t96\t22050\tMono",
                             "\\a\\d.mp3\t100\t128\t44000\tStereo", "\\a\\e.mp3\t3\t\t\t"});
    // Collects the file column in the order currently shown.
    const auto files = [&view] {
        QStringList out;
        for (int r = 0; r < view.Count(); ++r)
            out << view.CellAt(r, TFilesViewModel::ColFile);
        return out;
    };
    const struct {
        int column;
        QStringList up, down;
    } cases[] = {
        {TFilesViewModel::ColSize,
         {"c.mp3", "e.mp3", "b.mp3", "d.mp3"},
         {"d.mp3", "b.mp3", "e.mp3", "c.mp3"}},
        {TFilesViewModel::ColFrequency,
         {"e.mp3", "c.mp3", "b.mp3", "d.mp3"},
         {"b.mp3", "d.mp3", "c.mp3", "e.mp3"}},
        {TFilesViewModel::ColBitrate,
         {"e.mp3", "c.mp3", "b.mp3", "d.mp3"},
         {"b.mp3", "d.mp3", "c.mp3", "e.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        // Sorting by name first puts tied rows in name order, and resetting makes each column's
        // first click sort ascending.
        view.ResetSortColumn();
        view.SortByColumn(TFilesViewModel::ColFile);
        view.SortByColumn(c.column);
        EXPECT_EQ(files(), c.up);
        view.SortByColumn(c.column);
        EXPECT_EQ(files(), c.down);
    }
    // The last sort in the loop was bit rate descending, so b.mp3 is the first row.
    EXPECT_EQ(view.RowAt(0), (QStringList{"b.mp3", "20", "128", "44", "..\\a\\"}));
}
