#include "library/LibraryService.h"

#include "common/TestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
