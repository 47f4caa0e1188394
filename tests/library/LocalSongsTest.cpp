#include "library/LocalSongs.h"

#include "library/WirePath.h"
#include "library/ZipService.h"

#include "common/TestUtil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray kStereo128 = QByteArray::fromHex("FFFB9064"); // MPEG 1 layer 3, joint stereo
const QByteArray kMono64 = QByteArray::fromHex("FFF380C0");    // MPEG 2 layer 3, 64k, mono

// A song file of size bytes starting with header.
QString Song(const TempFolder& folder, const QString& name, const QByteArray& header, qint64 size) {
    const QString path = folder.Write(name, header);
    QFile::resize(path, size);
    return path;
}

QByteArray RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

// The wire name of a file under the shared folder.
QByteArray Wire(const TempFolder& shared, const QString& relative) {
    return NativeToWire(shared.Path() + relative);
}

// The lines sorted and joined, so that a failure prints readably.
std::string SortedLines(const TLocalSongs& db) {
    QByteArrayList lines = db.Songs.Lines();
    std::sort(lines.begin(), lines.end());
    return lines.join('\n').toStdString();
}

std::string Joined(const QByteArrayList& lines) {
    return lines.join('\n').toStdString();
}

QByteArray DatOf(const QByteArrayList& lines) {
    QByteArray out;
    for (const QByteArray& l : lines)
        out += l + "\r\n";
    return out;
}

// Rewrites one line of the saved database, as an earlier scan could have left it.
void EditSaved(const QString& dat, const QByteArray& from, const QByteArray& to) {
    QByteArray bytes = ReadFileBytes(dat);
    ASSERT_TRUE(bytes.contains(from)) << from.constData();
    bytes.replace(from, to);
    QFile f(dat);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

TEST(LocalDB, EmptyFolderWritesEmptyFiles) {
    TempDataFolder data;
    TempFolder shared;
    TLocalSongs db(shared.Path());
    EXPECT_EQ(db.DBFileName, data.File("SharedDB.dat"));
    db.Scan();
    EXPECT_EQ(db.GetCount(), 0);
    EXPECT_EQ(db.TotalMB, 0);
    ASSERT_TRUE(QFileInfo::exists(data.File("SharedDB.dat")));
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), "");
    EXPECT_EQ(RunTool("unzip", {"-Z1", data.File("SharedDB.zip")}), "SharedDB.dat\n");
}

TEST(LocalDB, ScanListsMp3FilesWithWirePaths) {
    TempDataFolder data;
    TempFolder shared;
    Song(shared, "a.mp3", kStereo128, 4000000);
    Song(shared, "Sub/Deeper/b.mp3", kMono64, 123456);
    Song(shared, "Song.MP3", kStereo128, 5000); // not shared: the extension is case-sensitive
    Song(shared, "notes.txt", kStereo128, 5000);
    shared.Write("junk.mp3", "no audio in here");
    shared.Write("tiny.mp3", "ab");

    TLocalSongs db(shared.Path());
    db.Scan();
    const QByteArray root = NativeToWire(shared.Path());
    ASSERT_TRUE(root.startsWith('\\') && root.endsWith('\\')) << root.constData();
    const QByteArrayList expected = {
        root + "Sub\\Deeper\\b.mp3\t123456\t64\t22050\tMono",
        root + "a.mp3\t4000000\t128\t44100\tStereo",
        root + "junk.mp3\t16\t\t\t", // an unreadable header leaves three empty fields
        root + "tiny.mp3\t2\t\t\t",
    };
    EXPECT_EQ(SortedLines(db), Joined(expected));
    EXPECT_EQ(db.GetCount(), 4);
    EXPECT_EQ(db.TotalBytes, 4000000 + 123456 + 16 + 2);
    EXPECT_EQ(db.TotalMB, 4);

    // The file holds the lines in scan order, CR LF after each; the zip holds the same bytes.
    const QByteArray dat = ReadFileBytes(data.File("SharedDB.dat"));
    EXPECT_EQ(dat, DatOf(db.Songs.Lines()));
    EXPECT_EQ(RunTool("unzip", {"-Z1", data.File("SharedDB.zip")}), "SharedDB.dat\n");
    EXPECT_EQ(RunTool("unzip", {"-p", data.File("SharedDB.zip"), "SharedDB.dat"}), dat);
    EXPECT_TRUE(RunTool("zipinfo", {"-v", data.File("SharedDB.zip")})
                    .contains("compression sub-type (deflation):               maximum"));
}

TEST(LocalDB, NamesThatCannotTravelAreNotShared) {
    TempDataFolder data;
    TempFolder shared;
    Song(shared, "ok.mp3", kStereo128, 1000);
    Song(shared, "back\\slash.mp3", kStereo128, 1000);
    Song(shared, "tab\there.mp3", kStereo128, 1000);
    Song(shared, "line\nend.mp3", kStereo128, 1000);
    Song(shared, "odd\\folder/inside.mp3", kStereo128, 1000);
    TLocalSongs db(shared.Path());
    db.Scan();
    EXPECT_EQ(SortedLines(db),
              Joined(QByteArrayList({Wire(shared, "ok.mp3") + "\t1000\t128\t44100\tStereo"})));
    // Files that are not shared do not count towards the total either.
    EXPECT_EQ(db.TotalBytes, 1000);
}

TEST(LocalDB, RescanReusesUnchangedLinesAndRereadsChangedOnes) {
    TempDataFolder data;
    TempFolder shared;
    const QString a = Song(shared, "a.mp3", kStereo128, 4000000);
    Song(shared, "b.mp3", kStereo128, 3000000);
    Song(shared, "gone.mp3", kStereo128, 1000);
    {
        TLocalSongs db(shared.Path());
        db.Scan();
        ASSERT_EQ(db.GetCount(), 3);
    }
    // Mark the old lines: a reused line keeps the mark, a re-read one loses it.
    const QString dat = data.File("SharedDB.dat");
    EditSaved(dat, "a.mp3\t4000000\t128", "a.mp3\t4000000\t999");
    EditSaved(dat, "b.mp3\t3000000\t128", "b.mp3\t3000000\t999");
    QFile::resize(a, 4000001);
    QFile::remove(shared.File("gone.mp3"));

    TLocalSongs db(shared.Path());
    db.Scan();
    EXPECT_EQ(SortedLines(db), Joined(QByteArrayList({
                                   Wire(shared, "a.mp3") + "\t4000001\t128\t44100\tStereo",
                                   Wire(shared, "b.mp3") + "\t3000000\t999\t44100\tStereo",
                               })));
    EXPECT_EQ(ReadFileBytes(dat), DatOf(db.Songs.Lines()));
}

// The same file name in two folders, and a name that is the tail of another: each file keeps
// its own line, listed once.
TEST(LocalDB, OldLinesMatchOnlyTheirOwnFile) {
    TempDataFolder data;
    TempFolder shared;
    Song(shared, "Beatles/Help.mp3", kStereo128, 5000);
    Song(shared, "Other/Help.mp3", kStereo128, 5000);
    Song(shared, "Other/elp.mp3", kStereo128, 5000);
    {
        TLocalSongs db(shared.Path());
        db.Scan();
    }
    const QString dat = data.File("SharedDB.dat");
    EditSaved(dat, "Beatles\\Help.mp3\t5000\t128", "Beatles\\Help.mp3\t5000\t111");
    EditSaved(dat, "Other\\Help.mp3\t5000\t128", "Other\\Help.mp3\t5000\t222");
    EditSaved(dat, "Other\\elp.mp3\t5000\t128", "Other\\elp.mp3\t5000\t333");
    for (int round = 0; round < 2; ++round) {
        TLocalSongs db(shared.Path());
        db.Scan();
        EXPECT_EQ(SortedLines(db),
                  Joined({
                      Wire(shared, "Beatles/Help.mp3") + "\t5000\t111\t44100\tStereo",
                      Wire(shared, "Other/Help.mp3") + "\t5000\t222\t44100\tStereo",
                      Wire(shared, "Other/elp.mp3") + "\t5000\t333\t44100\tStereo",
                  }))
            << round;
    }
}

TEST(LocalDB, LinksNeverLeaveTheFolderNorLoop) {
    TempDataFolder data;
    TempFolder shared;
    TempFolder outside;
    Song(shared, "a.mp3", kStereo128, 1000);
    Song(shared, "Sub/b.mp3", kStereo128, 2000);
    Song(outside, "x.mp3", kStereo128, 3000);
    Song(outside, "Far/y.mp3", kStereo128, 4000);
    ASSERT_TRUE(QFile::link(shared.Path(), shared.File("Sub/loop")));   // back up: a loop
    ASSERT_TRUE(QFile::link(shared.File("Sub"), shared.File("alias"))); // a folder inside
    ASSERT_TRUE(QFile::link(shared.File("a.mp3"), shared.File("fav.mp3")));
    ASSERT_TRUE(QFile::link(outside.File("x.mp3"), shared.File("ext.mp3")));
    ASSERT_TRUE(QFile::link(outside.File("Far"), shared.File("far")));
    ASSERT_TRUE(QFile::link(shared.File("missing.mp3"), shared.File("dangling.mp3")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(shared.File("pipe.mp3")).constData(), 0644), 0);

    TLocalSongs db(shared.Path());
    db.Scan(); // returns: no loop, and the pipe is never opened
    const QByteArrayList lines = db.Songs.Lines();
    EXPECT_EQ(lines.size(), 3) << SortedLines(db);
    EXPECT_TRUE(lines.contains(Wire(shared, "a.mp3") + "\t1000\t128\t44100\tStereo"));
    EXPECT_TRUE(lines.contains(Wire(shared, "fav.mp3") + "\t1000\t128\t44100\tStereo"));
    // Sub is walked once, by its own name or by the link to it.
    const QByteArray viaSub = Wire(shared, "Sub/b.mp3") + "\t2000\t128\t44100\tStereo";
    const QByteArray viaAlias = Wire(shared, "alias/b.mp3") + "\t2000\t128\t44100\tStereo";
    EXPECT_NE(lines.contains(viaSub), lines.contains(viaAlias));
    EXPECT_EQ(db.TotalBytes, 4000);
}

TEST(LocalDB, SizesAreSixtyFourBitAndTotalMBWraps) {
    TempDataFolder data;
    TempFolder shared;
    const QString big = Song(shared, "big.mp3", kStereo128, 1000);
    if (!QFile::resize(big, 70000000000LL)) GTEST_SKIP() << "no sparse files of 70 GB here";
    TLocalSongs db(shared.Path());
    db.Scan();
    ASSERT_EQ(db.GetCount(), 1);
    EXPECT_TRUE(db.Songs.Line(0).endsWith("big.mp3\t70000000000\t128\t44100\tStereo"));
    EXPECT_EQ(db.TotalBytes, 70000000000LL);
    EXPECT_EQ(db.TotalMB, 70000 % 65536);
}

TEST(LocalDB, MegabytesRoundHalfToEvenAndKeepSixteenBits) {
    const std::pair<qint64, int> cases[] = {
        {0, 0},
        {499999, 0},
        {500000, 0},
        {500001, 1},
        {1500000, 2},
        {2500000, 2},
        {3500000, 4},
        {65535000000LL, 65535},
        {65535499999LL, 65535},
        {65535500000LL, 0},
        {70000000000LL, 4464},
    };
    for (const auto& [bytes, mb] : cases)
        EXPECT_EQ(MegabytesOf(bytes), mb) << bytes;
}

TEST(LocalDB, CountKeepsItsLowSixteenBits) {
    TempDataFolder data;
    TLocalSongs db("/nowhere");
    for (int i = 0; i < 70000; ++i)
        db.Songs.Append("C:\\x\t1\t128\t44100\tStereo");
    EXPECT_EQ(db.GetCount(), 4464);
}

TEST(LocalDB, MissingFolderSharesNothing) {
    TempDataFolder data;
    TLocalSongs db(data.Path() + "no/such/folder");
    EXPECT_EQ(db.SharedFolder, data.Path() + "no/such/folder/");
    db.Scan();
    EXPECT_EQ(db.GetCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(data.File("SharedDB.dat")));
}

TEST(LocalDB, AFolderThatIsGoneKeepsTheLastScan) {
    TempDataFolder data;
    TempFolder parent;
    QDir().mkpath(parent.File("Music/Rock"));
    Song(parent, "Music/a.mp3", kStereo128, 4000000);
    Song(parent, "Music/Rock/b.mp3", kStereo128, 3000000);
    const QString folder = parent.File("Music");
    {
        TLocalSongs db(folder);
        db.Scan();
        ASSERT_EQ(db.GetCount(), 2);
        EXPECT_TRUE(db.RootError.isEmpty());
    }
    const QByteArray dat = ReadFileBytes(data.File("SharedDB.dat"));
    const QByteArray zip = ReadFileBytes(data.File("SharedDB.zip"));
    // The drive is not mounted: the folder is not there.
    ASSERT_TRUE(QDir().rename(folder, parent.File("Elsewhere")));
    TLocalSongs db(folder);
    db.Scan();
    EXPECT_FALSE(db.RootError.isEmpty());
    EXPECT_EQ(db.GetCount(), 2);
    EXPECT_EQ(db.TotalMB, 7);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), dat);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.zip")), zip);
    // Another folder that is missing keeps the files, yet none of the other folder's songs.
    TLocalSongs other(parent.File("Other"));
    other.Scan();
    EXPECT_EQ(other.GetCount(), 0);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), dat);
    // Back again: scanned as usual.
    ASSERT_TRUE(QDir().rename(parent.File("Elsewhere"), folder));
    db.Scan();
    EXPECT_TRUE(db.RootError.isEmpty());
    EXPECT_EQ(db.GetCount(), 2);
}

TEST(LocalDB, UnreadableSubfoldersAreNotedAndLogged) {
    TempDataFolder data;
    TempFolder shared;
    QDir().mkpath(shared.File("open"));
    QDir().mkpath(shared.File("closed"));
    Song(shared, "open/a.mp3", kStereo128, 1000);
    Song(shared, "closed/b.mp3", kStereo128, 1000);
    TLocalSongs db(shared.Path());
    // A subfolder that vanished between listing and reading.
    db.RecurseSubDirectories(shared.Path(), "gone/");
    EXPECT_EQ(db.UnreadableFolders, QStringList({shared.Path() + "gone/"}));
    EXPECT_TRUE(ReadFileBytes(data.File("ErrorLog.txt")).contains("gone"));
    if (::geteuid() == 0) return; // permissions do not stop root
    ASSERT_TRUE(QFile::setPermissions(shared.File("closed"), QFileDevice::Permissions()));
    db.Scan();
    QFile::setPermissions(shared.File("closed"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(db.GetCount(), 1);
    EXPECT_EQ(db.UnreadableFolders, QStringList({shared.Path() + "closed"}));
    EXPECT_EQ(db.UnreadableFolderCount, 1);
}

TEST(LocalDB, ProgressCountsTheFilesSeen) {
    TempDataFolder data;
    TempFolder shared;
    for (int i = 0; i < 600; ++i)
        shared.Write(QStringLiteral("f%1/%2.%3").arg(i % 7).arg(i).arg(i % 2 ? "mp3" : "txt"), "x");
    TLocalSongs db(shared.Path());
    QList<qint64> calls;
    db.Scan({[&](qint64 seen) { calls.append(seen); }});
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.last(), 600);
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    EXPECT_GE(calls.size(), 3);
    EXPECT_EQ(db.GetCount(), 300);
}

// The archive is deflated during the walk from the first line that differs from the saved file:
// wherever that line falls, the archive holds exactly the new file.
TEST(LocalDB, ArchiveFollowsChangesAnywhereInALargeFolder) {
    TempDataFolder data;
    TempFolder shared;
    QStringList songs;
    for (int i = 0; i < 2500; ++i)
        songs << Song(
            shared,
            QStringLiteral("Artist %1/Album/%2 - a song with a longer name.mp3").arg(i / 25).arg(i),
            kStereo128, 1000 + i);
    const QString dat = data.File("SharedDB.dat");
    const QString zip = data.File("SharedDB.zip");
    auto archiveMatches = [&] {
        const QByteArray lines = ReadFileBytes(dat);
        return lines.size() > 128 * 1024 && ZipService::ArchiveHolds(zip, "SharedDB.dat", lines) &&
               RunTool("unzip", {"-p", zip, "SharedDB.dat"}) == lines;
    };
    TLocalSongs(shared.Path()).Scan();
    EXPECT_TRUE(archiveMatches());
    // One size changed early, late, or a file gone: each rescan writes the archive anew.
    QFile::resize(songs[3], 77);
    TLocalSongs(shared.Path()).Scan();
    EXPECT_TRUE(archiveMatches());
    QFile::resize(songs[2490], 78);
    TLocalSongs(shared.Path()).Scan();
    EXPECT_TRUE(archiveMatches());
    QFile::remove(songs[1200]);
    TLocalSongs db(shared.Path());
    db.Scan();
    EXPECT_EQ(db.GetCount(), 2499);
    EXPECT_TRUE(archiveMatches());
}

// An unchanged folder leaves the files alone, but a missing or stale archive is always rebuilt.
TEST(LocalDB, UnchangedScanKeepsTheFilesYetRepairsTheArchive) {
    TempDataFolder data;
    TempFolder shared;
    Song(shared, "a.mp3", kStereo128, 1000);
    const QString dat = data.File("SharedDB.dat");
    const QString zip = data.File("SharedDB.zip");
    auto inode = [](const QString& path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_ino;
    };
    TLocalSongs(shared.Path()).Scan();
    const auto datInode = inode(dat);
    const auto zipInode = inode(zip);
    TLocalSongs(shared.Path()).Scan();
    EXPECT_EQ(inode(dat), datInode);
    EXPECT_EQ(inode(zip), zipInode);

    const QByteArray lines = ReadFileBytes(dat);
    QFile::remove(zip);
    TLocalSongs(shared.Path()).Scan();
    EXPECT_EQ(RunTool("unzip", {"-p", zip, "SharedDB.dat"}), lines);

    ASSERT_TRUE(ZipService::WriteMemoryArchive(zip, {{"SharedDB.dat", "stale\r\n"}}, 9));
    TLocalSongs(shared.Path()).Scan();
    EXPECT_EQ(RunTool("unzip", {"-p", zip, "SharedDB.dat"}), lines);
}

} // namespace

// SharedDB.dat and SharedDB.zip are replaced without a sync: a writer killed at any moment
// still leaves the old file or the new one, whole, under the name peers and scans read.
TEST(LocalDB, AKilledWriterLeavesTheDatabaseFileWhole) {
    TempFolder dir;
    const QString path = dir.File("SharedDB.dat");
    constexpr qsizetype kSize = 3 * 1000 * 1000;
    ASSERT_TRUE(WriteRebuildableFile(path, QByteArray(kSize, 'a')));
    for (const int delayUs : {0, 2000, 9000, 23000, 41000}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 1;; ++i)
                WriteRebuildableFile(path, QByteArray(kSize, char('a' + i % 26)));
        }
        ::usleep(useconds_t(delayUs));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const QByteArray bytes = ReadFileBytes(path);
        ASSERT_EQ(bytes.size(), kSize) << delayUs;
        EXPECT_EQ(bytes, QByteArray(kSize, bytes[0])) << delayUs;
    }
    // What a killed writer left beside it is replaced by the next write, not piled up.
    ASSERT_TRUE(WriteRebuildableFile(path, "new\r\n"));
    EXPECT_EQ(ReadFileBytes(path), "new\r\n");
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files), QStringList{"SharedDB.dat"});
}

// A full disk leaves the old file as it was, no temporary file, and is reported.
TEST(LocalDB, AFullDiskKeepsTheOldDatabaseFile) {
    TempFolder dir;
    const QString path = dir.Write("SharedDB.dat", "old\r\n");
    EXPECT_TRUE(ReportsFailureOnFullDisk([&] {
        return WriteRebuildableFile(path, QByteArray(10000, 'n'));
    })) << "the failed write was reported as success";
    EXPECT_EQ(ReadFileBytes(path), "old\r\n");
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files), QStringList{"SharedDB.dat"});
}

TEST(LocalDB, AnUpdateReadsOnlyTheFoldersNamedAndReplaysTheRest) {
    TempDataFolder data;
    TempFolder shared;
    for (const char* name : {"root.mp3", "a/1.mp3", "a/2.mp3", "b/3.mp3", "b/sub/4.mp3"})
        Song(shared, name, kStereo128, 3000);
    TLocalSongs before(shared.Path());
    ASSERT_TRUE(before.Scan());
    ASSERT_NE(before.WalkRecord, nullptr);
    EXPECT_EQ(before.WalkRecord->FolderCount(), 4);

    Song(shared, "a/new.mp3", kMono64, 2000);
    QFile::remove(shared.File("b/3.mp3"));
    Song(shared, "b/sub/unseen.mp3", kStereo128, 2000);
    TScanControl control;
    control.Basis = before.WalkRecord;
    control.Dirty = {"a/", "b/"};
    TLocalSongs update(shared.Path());
    ASSERT_TRUE(update.Scan(control));
    const QByteArray lines = update.Songs.FileBytes();
    EXPECT_TRUE(lines.contains(Wire(shared, "a/new.mp3") + "\t2000\t64\t22050\tMono"));
    EXPECT_FALSE(lines.contains("3.mp3"));
    // b/sub was not named: its lines are the record's, its new file unseen.
    EXPECT_TRUE(lines.contains("4.mp3"));
    EXPECT_FALSE(lines.contains("unseen.mp3"));
    EXPECT_EQ(update.GetCount(), 5);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), lines);

    // Named, it is read; the result is what a scan from nothing lists, in the same order.
    control.Basis = update.WalkRecord;
    control.Dirty = {"b/sub/"};
    TLocalSongs second(shared.Path());
    ASSERT_TRUE(second.Scan(control));
    TempFolder elsewhere;
    TLocalSongs full(shared.Path(), elsewhere.File("SharedDB.dat"));
    ASSERT_TRUE(full.Scan());
    EXPECT_EQ(second.Songs.FileBytes(), full.Songs.FileBytes());
    EXPECT_EQ(second.TotalBytes, full.TotalBytes);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), full.Songs.FileBytes());
    EXPECT_TRUE(ZipService::ArchiveHolds(data.File("SharedDB.zip"), "SharedDB.dat",
                                         full.Songs.FileBytes()));
}

// An update that finds nothing changed leaves the files alone only when they still hold the
// lines: one damaged or removed since the last scan is written again.
TEST(LocalDB, AnUnchangedUpdateRepairsADamagedDatabaseFile) {
    TempDataFolder data;
    TempFolder shared;
    Song(shared, "a/1.mp3", kStereo128, 3000);
    Song(shared, "b/2.mp3", kStereo128, 4000);
    TLocalSongs before(shared.Path());
    ASSERT_TRUE(before.Scan());
    const QByteArray lines = before.Songs.FileBytes();
    const QString dat = data.File("SharedDB.dat");
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed);
        if (removed)
            QFile::remove(dat);
        else
            EditSaved(dat, "1.mp3\t3000\t128", "1.mp3\t3000\t999");
        TScanControl control;
        control.Basis = before.WalkRecord;
        control.Dirty = {"a/"};
        TLocalSongs update(shared.Path());
        ASSERT_TRUE(update.Scan(control));
        EXPECT_EQ(update.Songs.FileBytes(), lines);
        EXPECT_EQ(ReadFileBytes(dat), lines);
    }
}

TEST(LocalDB, AFileModifiedSinceTheSettleTimeWaitsUntilItsSizeIsSeenTwice) {
    TempDataFolder data;
    TempFolder shared;
    Song(shared, "a/old.mp3", kStereo128, 3000);
    TLocalSongs before(shared.Path());
    ASSERT_TRUE(before.Scan());
    Song(shared, "a/copying.mp3", kStereo128, 5000);

    TScanControl control;
    control.Basis = before.WalkRecord;
    control.Dirty = {"a/"};
    control.SettledBefore = (QDateTime::currentMSecsSinceEpoch() - 60000) * qint64(1000000);
    TLocalSongs first(shared.Path());
    ASSERT_TRUE(first.Scan(control));
    EXPECT_EQ(first.GetCount(), 1);
    EXPECT_EQ(first.TotalBytes, 3000);
    const std::string name = Wire(shared, "a/copying.mp3").toStdString();
    EXPECT_EQ(first.Unsettled, (TUnsettledFiles{{name, 5000}}));
    EXPECT_EQ(first.UnsettledFolders, (std::unordered_set<std::string>{"a/"}));

    // Still growing: left out again. The same size a second time: shared.
    for (const qint64 size : {6000, 6000}) {
        Song(shared, "a/copying.mp3", kStereo128, size);
        control.Unsettled = first.Unsettled;
        TLocalSongs next(shared.Path());
        ASSERT_TRUE(next.Scan(control));
        const bool settled = first.Unsettled.at(name) == size;
        EXPECT_EQ(next.GetCount(), settled ? 2 : 1);
        EXPECT_EQ(next.Unsettled.empty(), settled);
        first.Unsettled = next.Unsettled;
    }
}

namespace {

// The folder keys of a walk, in the order walked.
std::vector<std::string> FolderKeys(const TWalkRecord& record) {
    std::vector<std::string> keys;
    record.ForEachFolder(
        [&](const std::string& key, const TFolderRecord&) { keys.push_back(key); });
    return keys;
}

// An update of shared gave what a scan from nothing gives: the same lines in the same order,
// the same total, the same folders walked, and the files hold them.
void ExpectAsAFullScan(const TLocalSongs& update, const TempFolder& shared,
                       const TempDataFolder& data) {
    TempFolder elsewhere;
    TLocalSongs full(shared.Path(), elsewhere.File("SharedDB.dat"));
    ASSERT_TRUE(full.Scan());
    EXPECT_EQ(update.Songs.FileBytes(), full.Songs.FileBytes());
    EXPECT_EQ(update.Songs.Count(), full.Songs.Count());
    EXPECT_EQ(update.TotalBytes, full.TotalBytes);
    ASSERT_NE(update.WalkRecord, nullptr);
    EXPECT_EQ(FolderKeys(*update.WalkRecord), FolderKeys(*full.WalkRecord));
    EXPECT_EQ(update.WalkRecord->Root->Lines, full.Songs.Count());
    EXPECT_EQ(update.WalkRecord->Root->TotalSize, full.TotalBytes);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), full.Songs.FileBytes());
    EXPECT_TRUE(ZipService::ArchiveHolds(data.File("SharedDB.zip"), "SharedDB.dat",
                                         full.Songs.FileBytes()));
}

} // namespace

// An update replays each subtree without a dirty folder in it as one block and shares its
// records; folders above a dirty one are replayed line by line. Changes at either end of the
// walk, deep down, and to whole folders give what a full scan gives, also for the update after.
TEST(LocalDB, AnUpdateReplaysUnchangedSubtreesWholeAndListsAsAFullScan) {
    struct Case {
        const char* what;
        // Makes the change; returns the folders a watcher would name.
        std::function<std::unordered_set<std::string>(const TempFolder&, const TFolderRecord&)>
            change;
    };
    // The first and the last subfolder of the shared folder in the order the walk read them.
    auto nthFolder = [](const TFolderRecord& root, bool last) {
        QByteArray name;
        for (const TFolderRecord::Item& item : root.Items)
            if (item.Length < 0 && (last || name.isEmpty())) name = item.Name;
        return QString::fromUtf8(name);
    };
    const std::vector<Case> cases = {
        {"a song added deep down",
         [](const TempFolder& s, const TFolderRecord&) {
             Song(s, "a/x/deep/new.mp3", kMono64, 2500);
             return std::unordered_set<std::string>{"a/x/deep/"};
         }},
        {"a song grown deep down",
         [](const TempFolder& s, const TFolderRecord&) {
             Song(s, "a/x/deep/3.mp3", kStereo128, 7777);
             return std::unordered_set<std::string>{"a/x/deep/"};
         }},
        {"a folder removed",
         [](const TempFolder& s, const TFolderRecord&) {
             QDir(s.File("a/y")).removeRecursively();
             return std::unordered_set<std::string>{"a/"};
         }},
        {"a folder renamed",
         [](const TempFolder& s, const TFolderRecord&) {
             QDir().rename(s.File("b/z"), s.File("b/zz"));
             return std::unordered_set<std::string>{"b/"};
         }},
        {"a folder with subfolders renamed at the top",
         [](const TempFolder& s, const TFolderRecord&) {
             QDir().rename(s.File("a"), s.File("q"));
             return std::unordered_set<std::string>{""};
         }},
        {"a song added to the first folder walked",
         [&](const TempFolder& s, const TFolderRecord& root) {
             const QString first = nthFolder(root, false);
             Song(s, first + "/first.mp3", kStereo128, 1234);
             return std::unordered_set<std::string>{first.toStdString() + "/"};
         }},
        {"a song added to the last folder walked",
         [&](const TempFolder& s, const TFolderRecord& root) {
             const QString last = nthFolder(root, true);
             Song(s, last + "/last.mp3", kStereo128, 4321);
             return std::unordered_set<std::string>{last.toStdString() + "/"};
         }},
        {"a song removed from the shared folder itself",
         [](const TempFolder& s, const TFolderRecord&) {
             QFile::remove(s.File("root.mp3"));
             return std::unordered_set<std::string>{""};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataFolder data;
        TempFolder shared;
        for (const char* name : {"root.mp3", "a/1.mp3", "a/x/2.mp3", "a/x/deep/3.mp3", "a/y/4.mp3",
                                 "b/5.mp3", "b/z/6.mp3", "b/z/7.mp3", "c/8.mp3", "d/e/f/9.mp3"})
            Song(shared, name, kStereo128, 3000 + qHash(QByteArray(name)) % 1000);
        TLocalSongs before(shared.Path());
        ASSERT_TRUE(before.Scan());
        ASSERT_EQ(before.WalkRecord->FolderCount(), 11);

        TScanControl control;
        control.Basis = before.WalkRecord;
        control.Dirty = c.change(shared, *before.WalkRecord->Root);
        TLocalSongs update(shared.Path());
        ASSERT_TRUE(update.Scan(control));
        ExpectAsAFullScan(update, shared, data);
        // A subtree nothing changed in is the basis's own record.
        const TFolderRecord* unchanged = update.WalkRecord->Find("d/e/");
        ASSERT_NE(unchanged, nullptr);
        EXPECT_EQ(unchanged, before.WalkRecord->Find("d/e/"));

        // The next update replays from this one's records, shared or made anew.
        Song(shared, "c/later.mp3", kMono64, 2222);
        Song(shared, "d/e/f/later.mp3", kMono64, 3333);
        TScanControl next;
        next.Basis = update.WalkRecord;
        next.Dirty = {"c/", "d/e/f/"};
        TLocalSongs second(shared.Path());
        ASSERT_TRUE(second.Scan(next));
        ExpectAsAFullScan(second, shared, data);
    }
}

// A link read in a dirty folder that leads into a subtree replayed whole later in the walk: the
// folder is walked once, where a full scan walks it.
TEST(LocalDB, ALinkIntoAReplayedSubtreeListsItsFolderOnce) {
    TempDataFolder data;
    TempFolder shared;
    for (const char* name : {"a/1.mp3", "m/2.mp3", "m/n/3.mp3", "z/4.mp3"})
        Song(shared, name, kStereo128, 3000);
    TLocalSongs before(shared.Path());
    ASSERT_TRUE(before.Scan());
    for (const char* folder : {"a", "z"}) {
        SCOPED_TRACE(folder);
        const QString link = shared.File(QString(folder) + "/to-n");
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(shared.File("m/n"), link));
        TScanControl control;
        control.Basis = before.WalkRecord;
        control.Dirty = {std::string(folder) + "/"};
        TLocalSongs update(shared.Path());
        ASSERT_TRUE(update.Scan(control));
        ExpectAsAFullScan(update, shared, data);
        EXPECT_EQ(update.Songs.FileBytes().count("3.mp3"), 1);
        QFile::remove(link);
    }
}

// A start whose scan changed nothing keeps the archive on disk but has no pieces of it in
// memory: the first update takes the pieces back from the archive instead of deflating all of
// it anew. An archive that is not one of ours is deflated anew, as before.
TEST(LocalDB, TheFirstUpdateAfterAnUnchangedStartTakesThePiecesOfTheArchiveOnDisk) {
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours);
        TempDataFolder data;
        TempFolder shared;
        for (int i = 0; i < 1200; ++i)
            Song(shared,
                 QStringLiteral("Artist %1/%2 - a song with a longer name.mp3").arg(i / 30).arg(i),
                 kStereo128, 1000 + i);
        const QString zip = data.File("SharedDB.zip");
        ASSERT_TRUE(TLocalSongs(shared.Path()).Scan());
        if (!ours)
            ASSERT_TRUE(ZipService::WriteMemoryArchive(
                zip, {{"SharedDB.dat", ReadFileBytes(data.File("SharedDB.dat"))}}, 9));
        const QByteArray zipBefore = ReadFileBytes(zip);
        TLocalSongs start(shared.Path());
        ASSERT_TRUE(start.Scan());
        EXPECT_EQ(start.WalkRecord->Zip, nullptr);
        EXPECT_EQ(ReadFileBytes(zip), zipBefore);

        // Added to the folder walked last, so that all pieces before it can be taken.
        QString last;
        for (const TFolderRecord::Item& item : start.WalkRecord->Root->Items)
            if (item.Length < 0) last = QString::fromUtf8(item.Name);
        Song(shared, last + "/added.mp3", kMono64, 2000);
        TScanControl control;
        control.Basis = start.WalkRecord;
        control.Dirty = {last.toStdString() + "/"};
        TLocalSongs update(shared.Path());
        ASSERT_TRUE(update.Scan(control));
        ExpectAsAFullScan(update, shared, data);
        ASSERT_NE(update.WalkRecord->Zip, nullptr);
        EXPECT_GT(update.WalkRecord->Zip->Order.size(), 3u);
        // The pieces before the change are the archive's own bytes, deflated at the maximum
        // level, where a deflate anew would have made the update's own.
        // (The deflated data begins after the local header and the name.)
        const QByteArray after = ReadFileBytes(zip);
        qsizetype same = 30 + 12;
        while (same < qMin(after.size(), zipBefore.size()) && after[same] == zipBefore[same])
            ++same;
        same -= 30 + 12;
        if (ours)
            EXPECT_GT(same, zipBefore.size() / 2);
        else
            EXPECT_LT(same, 100);
    }
}
