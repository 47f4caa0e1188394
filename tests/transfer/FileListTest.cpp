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

const QByteArray Lines = "\\m\\Rock\\one.mp3\t4000000\t128\t44100\tStereo\r\n"
                         "\\m\\Jazz\\two.mp3\t3000\t\t\t\r\n"
                         "\\m\\Jazz\\three.mp3\t5\t64\t22050\tMono\r\n";

struct Fetch {
    bool done = false;
    bool ok = false;
    QByteArrayList lines;
    QString error;
    int stallTimeoutMs = TGetUserFileList::DefaultStallTimeoutMs;
    TGetUserFileList* Start(const QString& port) {
        return new TGetUserFileList(
            "kim", port, "127.0.0.1",
            [this](TGetUserFileList*, bool good, const TSongList& l, const QString& e) {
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
    qint64 bytes = TFileListCaps::MaxBytes;
    qint64 lines = TFileListCaps::MaxLines;
    SmallCaps(qint64 maxBytes, qint64 maxLines) {
        TFileListCaps::MaxBytes = maxBytes;
        TFileListCaps::MaxLines = maxLines;
    }
    ~SmallCaps() {
        TFileListCaps::MaxBytes = bytes;
        TFileListCaps::MaxLines = lines;
    }
};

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
    EXPECT_TRUE(WaitUntil([&] { return TempFileCount() == 0; }));

    TFilesViewModel view;
    view.Fill(f.lines);
    ASSERT_EQ(view.Count(), 3);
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
    EXPECT_EQ(view.CellAt(3, 0), QString());
    EXPECT_EQ(view.CellAt(0, 5), QString());

    // A row's download asks for the song line it shows.
    const int at = FindSongLine(f.lines, "two.mp3");
    ASSERT_EQ(at, 1);
    const TDownloadSource s = SourceFromSongLine({"kim", "1.2.3.4", "5000", 6}, f.lines[at]);
    EXPECT_EQ(s.Path, "\\m\\Jazz\\");
    EXPECT_EQ(s.FileName, "two.mp3");
    EXPECT_EQ(s.Size, "3000");
    // The listed bit rate goes with it, for the check of the finished song; none listed is 0.
    EXPECT_EQ(s.Bitrate, 0);
    EXPECT_EQ(SourceFromSongLine({"kim", "1.2.3.4", "5000", 6}, f.lines[0]).Bitrate, 128);
}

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
        EXPECT_TRUE(WaitUntil([&] { return f.done; }, 3000)) << port.toStdString();
        EXPECT_FALSE(f.ok);
        EXPECT_TRUE(f.lines.isEmpty());
        EXPECT_TRUE(WaitUntil([&] { return TempFileCount() == 0; })) << port.toStdString();
    }
}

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
        TSongList lines;
        EXPECT_EQ(LoadFileListZip(path, DataFolder::TempPath(), &lines) == TFileListLoad::Ok,
                  c.loads)
            << c.name;
        EXPECT_EQ(lines.Count(), c.loads ? 3 : 0) << c.name;
        EXPECT_EQ(TempFileCount(), 0) << c.name;
    }
    TSongList lines;
    EXPECT_EQ(
        LoadFileListZip(t.Write("junk.zip", "not a zip at all"), DataFolder::TempPath(), &lines),
        TFileListLoad::Failed);
}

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
        TSongList lines;
        EXPECT_EQ(LoadFileListText(c.text, &lines), c.expected) << c.name;
        EXPECT_EQ(lines.Count(), c.lines) << c.name;
        // Through a zip the same, and a bomb never reaches the disk whole.
        const QString path =
            t.Write("list.zip", ZipService::BuildArchive({{"SharedDB.dat", c.text}}, 9));
        EXPECT_EQ(LoadFileListZip(path, DataFolder::TempPath(), &lines), c.expected) << c.name;
        EXPECT_EQ(lines.Count(), c.lines) << c.name;
        EXPECT_EQ(TempFileCount(), 0) << c.name;
    }
}

TEST(FileListFetch, AListOfTwoHundredThousandSongsLoadsUnderTheRealCaps) {
    QByteArray text;
    for (int i = 0; i < 200000; ++i)
        text += "\\home\\someone\\Music\\A Rather Long Artist Name\\An Even Longer Album "
                "Title (Remastered Deluxe Edition)\\" +
                QByteArray::number(i) +
                " - A Song Title That Goes On.mp3\t5123456\t192\t44100\tStereo\r\n";
    TSongList lines;
    ASSERT_EQ(LoadFileListText(text, &lines), TFileListLoad::Ok);
    EXPECT_EQ(lines.Count(), 200000);
    EXPECT_TRUE(lines.Line(199999).startsWith("\\home\\someone"));
}

TEST(FileListFetch, AFetchedListOverTheCapsEndsWithAMessage) {
    TempDataFolder data;
    TempFolder peerHome;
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
        view.ResetSortColumn();
        view.SortByColumn(TFilesViewModel::ColFile);
        view.SortByColumn(c.column);
        EXPECT_EQ(files(), c.up);
        view.SortByColumn(c.column);
        EXPECT_EQ(files(), c.down);
    }
    EXPECT_EQ(view.RowAt(0), (QStringList{"b.mp3", "20", "128", "44", "..\\a\\"}));
}
