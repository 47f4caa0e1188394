#include "library/LibraryService.h"

#include "common/TestUtil.h"
#include "library/ZipService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QByteArray kStereo128 = QByteArray::fromHex("FFFB9064"); // MPEG 1 layer 3, joint stereo

// count small files in 20 subfolders, every other one an MP3 with a real frame header.
void FillFolder(const TempFolder& shared, int count, const QString& prefix = "song") {
    for (int i = 0; i < count; ++i) {
        const bool mp3 = i % 2 == 0;
        shared.Write(QStringLiteral("d%1/%2 %3.%4").arg(i % 20).arg(prefix).arg(i).arg(mp3 ? "mp3" : "txt"),
                     mp3 ? kStereo128 + QByteArray(400, 'x') : QByteArray("text"));
    }
}

// Every signal of a service as a short text, in order, with the thread it came on.
class Recorder {
public:
    explicit Recorder(LibraryService& service) {
        QObject::connect(&service, &LibraryService::ScanStarted, [this] { Note("started"); });
        QObject::connect(&service, &LibraryService::ScanProgress,
                         [this](qint64 seen) {
                             Note("progress");
                             progress << seen;
                         });
        QObject::connect(&service, &LibraryService::SongsReplaced,
                         [this, &service](const TLocalSongs* songs) {
                             Note(songs ? "replaced:" + songs->SharedFolder : "withdrawn");
                             // The database is handed over whole: searchable at once.
                             if (songs) EXPECT_EQ(songs, service.Songs());
                         });
        QObject::connect(&service, &LibraryService::ScanFinished, [this](int songs, int mb) {
            Note(QStringLiteral("finished:%1:%2").arg(songs).arg(mb));
            ++finished;
        });
    }
    void Note(const QString& event) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offThread = true;
        events << event;
    }
    // The events without the progress reports.
    QStringList Milestones() const {
        QStringList out = events;
        out.removeAll("progress");
        return out;
    }

    QStringList events;
    QList<qint64> progress;
    int finished = 0;
    bool offThread = false;
};

bool WaitForFinished(const Recorder& r, int count) {
    return WaitUntil([&] { return r.finished >= count; }, 30000);
}

// The data folder's own files besides the song database: a save that was cut off would leave
// a temporary file of the database beside it.
QStringList StrayFiles(const TempDataFolder& data) {
    QStringList out;
    for (const QString& name : QDir(data.Path()).entryList(QDir::Files))
        if (name != "SharedDB.dat" && name != "SharedDB.zip" && name != "ErrorLog.txt")
            out << name;
    return out;
}

} // namespace

TEST(LibraryService, ScansOnAWorkerWhileTheEventLoopRuns) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 4000);
    LibraryService service;
    Recorder r(service);
    // A timer of the service's thread: it ticks while the scan runs, or the loop was blocked.
    int ticksWhileScanning = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (service.Scanning()) ++ticksWhileScanning;
    });
    timer.start();

    service.Scan(shared.Path(), "ann");
    // The scan has only begun: nothing answers yet.
    EXPECT_TRUE(service.Scanning());
    EXPECT_EQ(service.Songs(), nullptr);
    EXPECT_EQ(r.events, QStringList({"started"}));
    ASSERT_TRUE(WaitForFinished(r, 1));

    EXPECT_GT(ticksWhileScanning, 0);
    EXPECT_FALSE(r.offThread);
    ASSERT_FALSE(r.progress.isEmpty());
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
    EXPECT_EQ(r.progress.last(), 4000);
    EXPECT_EQ(r.Milestones(),
              QStringList({"started", "replaced:" + shared.Path(), "finished:2000:1"}));
    ASSERT_NE(service.Songs(), nullptr);
    EXPECT_EQ(service.Songs()->UserName, "ann");
    EXPECT_EQ(service.SongCount(), 2000);
    EXPECT_FALSE(service.Scanning());
    // Searched at once from the database handed over, which was also saved.
    EXPECT_EQ(service.Songs()->Search("song 1998", 0, 0).size(), 2);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), service.Songs()->Songs.FileBytes());
}

TEST(LibraryService, ARescanWhileScanningFollowsTheRunningOneAndTheOldDatabaseAnswersMeanwhile) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 2000);
    LibraryService service;
    Recorder r(service);
    service.Scan(shared.Path(), "ann");
    ASSERT_TRUE(WaitForFinished(r, 1));
    const TLocalSongs* first = service.Songs();
    ASSERT_NE(first, nullptr);

    // Three requests while one runs: one more scan follows it, never two at once.
    shared.Write("new/added.mp3", kStereo128 + QByteArray(400, 'x'));
    r.events.clear();
    service.Scan(shared.Path(), "ann");
    service.Scan(shared.Path(), "ann");
    service.Scan(shared.Path(), "bob");
    EXPECT_TRUE(service.Scanning());
    // Until a scan has finished, the complete database before answers.
    EXPECT_EQ(service.Songs(), first);
    EXPECT_EQ(service.SongCount(), 1000);
    ASSERT_TRUE(WaitForFinished(r, 3));
    SpinFor(50);
    EXPECT_EQ(r.Milestones(), QStringList({"started", "replaced:" + shared.Path(), "finished:1001:0",
                                           "started", "replaced:" + shared.Path(),
                                           "finished:1001:0"}));
    EXPECT_EQ(service.Songs()->UserName, "bob");
    EXPECT_FALSE(service.Scanning());
}

TEST(LibraryService, AnotherFolderWithdrawsTheOldSongsAtOnceAndStopsTheirScan) {
    TempDataFolder data;
    TempFolder first, second;
    FillFolder(first, 4000, "first");
    FillFolder(second, 10, "second");
    LibraryService service;
    Recorder r(service);
    service.Scan(first.Path(), "ann");
    ASSERT_TRUE(WaitForFinished(r, 1));
    EXPECT_TRUE(service.Shares(first.Path()));

    // A rescan of the first folder runs when the user chooses the second one.
    r.events.clear();
    service.Scan(first.Path(), "ann");
    service.Scan(second.Path(), "ann");
    // The first folder's songs are no longer offered, not even until the second is scanned.
    EXPECT_EQ(service.Songs(), nullptr);
    EXPECT_TRUE(service.Shares(second.Path()));
    EXPECT_FALSE(service.Shares(first.Path()));
    ASSERT_TRUE(WaitForFinished(r, 2));
    SpinFor(50);
    // The scan of the first folder ended early, unseen: one scan as far as anyone can tell.
    EXPECT_EQ(r.Milestones(), QStringList({"started", "withdrawn", "replaced:" + second.Path(),
                                           "finished:5:0"}));
    EXPECT_EQ(service.Songs()->Search("first", 0, 0).size(), 1);
}

TEST(LibraryService, QuittingWhileScanningStopsTheWorkerAndLeavesTheFilesWhole) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 2000);
    {
        LibraryService service;
        Recorder r(service);
        service.Scan(shared.Path(), "ann");
        ASSERT_TRUE(WaitForFinished(r, 1));
    }
    const QByteArray saved = ReadFileBytes(data.File("SharedDB.dat"));
    const QByteArray zip = ReadFileBytes(data.File("SharedDB.zip"));
    ASSERT_FALSE(saved.isEmpty());

    // Many new files, and the service goes while their scan runs.
    FillFolder(shared, 8000, "later");
    for (int wait : {0, 1, 5}) {
        SCOPED_TRACE(wait);
        auto service = std::make_unique<LibraryService>();
        Recorder r(*service);
        service->Scan(shared.Path(), "ann");
        if (wait) WaitUntil([&] { return r.progress.size() >= wait; });
        service.reset();
        EXPECT_EQ(r.finished, 0);
        // Nothing of the stopped scan was written, and no temporary file is left.
        EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), saved);
        EXPECT_EQ(ReadFileBytes(data.File("SharedDB.zip")), zip);
        EXPECT_EQ(StrayFiles(data), QStringList());
        // What the worker had queued for the service is not delivered to it any more.
        SpinFor(20);
        EXPECT_EQ(r.finished, 0);
    }
}

TEST(LocalDB, AStoppedScanKeepsNothingAndWritesNothing) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 1000);
    TLocalSongs before(shared.Path());
    ASSERT_TRUE(before.Scan());
    const QByteArray saved = ReadFileBytes(data.File("SharedDB.dat"));
    FillFolder(shared, 1000, "more");

    // Stopped before the first file, and from the progress report in the middle of the walk.
    for (const bool fromStart : {true, false}) {
        SCOPED_TRACE(fromStart);
        std::atomic<bool> stop{fromStart};
        TLocalSongs db(shared.Path());
        qint64 reports = 0;
        TScanControl control;
        control.Stop = &stop;
        control.Progress = [&](qint64) {
            ++reports;
            stop = true;
        };
        EXPECT_FALSE(db.Scan(control));
        EXPECT_EQ(reports, fromStart ? 0 : 1);
        EXPECT_EQ(db.GetCount(), 0);
        EXPECT_EQ(db.TotalMB, 0);
        EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), saved);
        EXPECT_EQ(StrayFiles(data), QStringList());
    }
}

// ---------------------------------------------------------------------------------------------
// The watched shared folder

namespace {

// What a scan from nothing writes for this folder now (into a database of its own).
QByteArray FullScanBytes(const QString& folder) {
    TempFolder elsewhere;
    TLocalSongs songs(folder, elsewhere.File("SharedDB.dat"));
    songs.Scan();
    return songs.Songs.FileBytes();
}

// A file that has not changed for an hour: settled the moment it is seen.
void WriteOld(const TempFolder& folder, const QString& name, const QByteArray& bytes) {
    QFile file(folder.Write(name, bytes));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
}

// Appends to a file in place, and leaves it as if it had not changed for an hour.
void GrowOld(const TempFolder& folder, const QString& name, qint64 bytes) {
    QFile file(folder.File(name));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(QByteArray(bytes, 'y'));
    ASSERT_TRUE(file.flush());
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
}

// A quiet time long enough that the several steps of one change are gathered into one update
// even on a busy machine, and short enough for a test.
LibrarySettings Quick(int quietMs) {
    LibrarySettings s;
    s.QuietMs = quietMs;
    return s;
}

// The database the service answers from is the one a full scan would make, and saved as such.
void ExpectAsAFullScan(const LibraryService& service, const TempDataFolder& data,
                       const QString& shared) {
    ASSERT_NE(service.Songs(), nullptr);
    const QByteArray full = FullScanBytes(shared);
    EXPECT_EQ(service.Songs()->Songs.FileBytes(), full);
    EXPECT_EQ(ReadFileBytes(data.File("SharedDB.dat")), full);
    EXPECT_TRUE(ZipService::ArchiveHolds(data.File("SharedDB.zip"), "SharedDB.dat", full));
    EXPECT_EQ(service.SongCount(), full.count("\r\n"));
}

} // namespace

TEST(WatchedFolder, AddedRemovedRenamedAndMovedSongsAreTakenInAsAFullScanWouldList) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 200);
    LibraryService service(Quick(400));
    Recorder r(service);
    service.Scan(shared.Path(), "ann");
    ASSERT_TRUE(WaitForFinished(r, 1));
    EXPECT_EQ(service.WatchedFolderCount(), 21);
    const QByteArray song = kStereo128 + QByteArray(5000, 'x');

    struct Step {
        const char* what;
        std::function<void()> change;
        const char* listed;    // a name now listed
        const char* notListed; // a name no longer listed
    };
    const std::vector<Step> steps = {
        {"add", [&] { WriteOld(shared, "d2/added.mp3", song); }, "d2\\added.mp3", nullptr},
        {"new folders", [&] { WriteOld(shared, "new/deeper/x.mp3", song); }, "new\\deeper\\x.mp3",
         nullptr},
        {"remove", [&] { QFile::remove(shared.File("d4/song 4.mp3")); }, nullptr, "song 4.mp3"},
        {"rename", [&] { QFile::rename(shared.File("d6/song 6.mp3"), shared.File("d6/sung.mp3")); },
         "d6\\sung.mp3", "song 6.mp3"},
        {"move",
         [&] { QFile::rename(shared.File("d8/song 8.mp3"), shared.File("d10/song 8.mp3")); },
         "d10\\song 8.mp3", "d8\\song 8.mp3"},
        {"a file in a new folder of a new folder",
         [&] { WriteOld(shared, "new/deeper/deepest/y.mp3", song); }, "deepest\\y.mp3", nullptr},
        {"remove a folder", [&] { QDir(shared.File("d12")).removeRecursively(); }, nullptr,
         "d12\\"},
        // Rewritten in place: nothing in its folder was added, removed or renamed.
        {"grow in place", [&] { GrowOld(shared, "d14/song 14.mp3", 3000); },
         "d14\\song 14.mp3\t3404\t", "d14\\song 14.mp3\t404\t"},
        // A folder moved away and a new one made under its name: both are watched from now on.
        {"rename a folder and make another in its place",
         [&] {
             QDir().rename(shared.File("d16"), shared.File("d16 moved"));
             WriteOld(shared, "d16/fresh.mp3", song);
         },
         "d16\\fresh.mp3", "d16\\song 16.mp3"},
        {"a song in the moved folder", [&] { WriteOld(shared, "d16 moved/late.mp3", song); },
         "d16 moved\\late.mp3", nullptr},
        {"a song in the new one", [&] { WriteOld(shared, "d16/later.mp3", song); },
         "d16\\later.mp3", nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        r.events.clear();
        const int finished = r.finished;
        step.change();
        ASSERT_TRUE(WaitForFinished(r, finished + 1));
        // No scan as far as the window can tell: the new database and its counts only.
        EXPECT_EQ(r.Milestones(),
                  QStringList({"replaced:" + shared.Path(),
                               QStringLiteral("finished:%1:0").arg(service.SongCount())}));
        ExpectAsAFullScan(service, data, shared.Path());
        const QByteArray& lines = service.Songs()->Songs.FileBytes();
        if (step.listed) EXPECT_TRUE(lines.contains(step.listed));
        if (step.notListed) EXPECT_FALSE(lines.contains(step.notListed));
    }
    // The new folders are watched, the removed one no longer.
    EXPECT_EQ(service.WatchedFolderCount(), 21 + 3 - 1 + 1);
    EXPECT_FALSE(service.Scanning());
}

TEST(WatchedFolder, AFileStillBeingWrittenIsSharedOnceItsSizeHasStopped) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 40);
    LibraryService service(Quick(1500));
    Recorder r(service);
    service.Scan(shared.Path(), "ann");
    ASSERT_TRUE(WaitForFinished(r, 1));
    // Every database handed over, as the growing file was listed in it.
    QByteArrayList growingLines;
    QObject::connect(&service, &LibraryService::SongsReplaced, [&](const TLocalSongs* songs) {
        if (!songs) return;
        for (const QByteArray& line : songs->Songs.Lines())
            if (line.contains("growing")) growingLines << line;
    });

    // A finished file beside a copy in progress: the first is shared at the first update.
    WriteOld(shared, "d0/done.mp3", kStereo128 + QByteArray(400, 'x'));
    QFile growing(shared.File("d0/growing.mp3"));
    ASSERT_TRUE(growing.open(QIODevice::WriteOnly));
    growing.write(kStereo128 + QByteArray(1000, 'g'));
    growing.flush();
    for (int i = 0; i < 25; ++i) {
        SpinFor(100);
        growing.write(QByteArray(1000, 'g'));
        growing.flush();
    }
    growing.close();
    const qint64 finalSize = QFileInfo(growing).size();
    ASSERT_TRUE(WaitUntil([&] { return !growingLines.isEmpty(); }, 15000));
    EXPECT_TRUE(service.Songs()->Songs.FileBytes().contains("done.mp3"));
    // Never shared with a size it was still passing through.
    EXPECT_EQ(growingLines.size(), 1);
    EXPECT_TRUE(growingLines.first().contains("\t" + QByteArray::number(finalSize) + "\t"));
    ExpectAsAFullScan(service, data, shared.Path());
    // The finished file came first, in an update of its own.
    EXPECT_EQ(r.finished, 3);
}

namespace {

// A system whose watch limit is reached: no folder can be watched.
class NoWatchesLeft : public LibraryService {
public:
    using LibraryService::LibraryService;
    int asked = 0;

protected:
    QStringList AddWatches(const QStringList& folders, bool* limitReached) override {
        ++asked;
        *limitReached = true;
        return folders;
    }
};

} // namespace

TEST(WatchedFolder, AtTheWatchLimitAPeriodicRescanTakesOverAndTheLogSaysSoOnce) {
    TempDataFolder data;
    TempFolder shared;
    FillFolder(shared, 40);
    LibrarySettings settings = Quick(100);
    settings.FallbackRescanMs = 300;
    NoWatchesLeft service(settings);
    Recorder r(service);
    service.Scan(shared.Path(), "ann");
    ASSERT_TRUE(WaitForFinished(r, 1));
    EXPECT_EQ(service.WatchedFolderCount(), 0);
    EXPECT_TRUE(service.WatchFallbackActive());

    // Unwatched, yet found by the next periodic rescan, twice over.
    for (const QString& name : {"d0/first.mp3", "new/second.mp3"}) {
        const int finished = r.finished;
        WriteOld(shared, name, kStereo128 + QByteArray(400, 'x'));
        ASSERT_TRUE(WaitForFinished(r, finished + 1));
        ExpectAsAFullScan(service, data, shared.Path());
    }
    EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt")).count("limit of watched folders"), 1);
    // The system said no once: it is not asked again with every rescan.
    EXPECT_EQ(service.asked, 1);
}

TEST(WatchedFolder, LinksOutOfTheFolderAndLoopsAddedWhileWatchingAreNotFollowed) {
    TempDataFolder data;
    TempFolder shared, outside;
    FillFolder(shared, 40);
    outside.Write("album/outside.mp3", kStereo128 + QByteArray(400, 'x'));
    outside.Write("loose.mp3", kStereo128 + QByteArray(400, 'x'));
    LibraryService service(Quick(400));
    Recorder r(service);
    service.Scan(shared.Path(), "ann");
    ASSERT_TRUE(WaitForFinished(r, 1));
    const int watched = service.WatchedFolderCount();

    ASSERT_TRUE(QFile::link(outside.File("album"), shared.File("d0/out")));
    ASSERT_TRUE(QFile::link(outside.File("loose.mp3"), shared.File("d0/loose.mp3")));
    ASSERT_TRUE(QFile::link(shared.Path(), shared.File("d2/up")));
    ASSERT_TRUE(QFile::link(shared.File("d4"), shared.File("d2/d4 again")));
    WriteOld(shared, "d2/inside.mp3", kStereo128 + QByteArray(400, 'x'));
    ASSERT_TRUE(WaitForFinished(r, 2));
    const QByteArray& lines = service.Songs()->Songs.FileBytes();
    EXPECT_TRUE(lines.contains("inside.mp3"));
    EXPECT_FALSE(lines.contains("outside.mp3"));
    EXPECT_FALSE(lines.contains("loose.mp3"));
    // A folder reached twice is listed once.
    EXPECT_EQ(lines.count("song 4.mp3"), 1);
    ExpectAsAFullScan(service, data, shared.Path());
    EXPECT_EQ(service.WatchedFolderCount(), watched);

    // A file added behind the link later is not followed either.
    outside.Write("album/later.mp3", kStereo128 + QByteArray(400, 'x'));
    WriteOld(shared, "d6/marker.mp3", kStereo128 + QByteArray(400, 'x'));
    ASSERT_TRUE(WaitForFinished(r, 3));
    EXPECT_FALSE(service.Songs()->Songs.FileBytes().contains("later.mp3"));
    ExpectAsAFullScan(service, data, shared.Path());
}
