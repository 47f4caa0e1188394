// Scan of a shared folder of small MP3 files in nested folders: the cold scan (no SharedDB.dat
// yet), the warm rescan (nothing changed) and `find DIR -name '*.mp3' -printf '%s\n'` over the
// same folder in the same run; then one file added to it, taken in by the update of a watched
// folder (only its folder read again) and by a warm rescan, and the first such update after a
// start whose scan found nothing changed.
//
// bench_scan [--files N] [--runs R] [--dir PARENT]
#include "BenchCommon.h"

#include "library/LocalSongs.h"
#include "library/ZipService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// One machine-readable figure for bench/run: figure, name, value, unit, goal (see bench/README.md).
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of one run of a program with its output thrown away, start-up included.
double TimeProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

// artists/albums/tracks, with a cover picture in every album as real folders have.
int MakeTree(const QString& root, int files) {
    const QByteArray header = QByteArray::fromHex("FFFB9064");
    const int tracksPerAlbum = 20;
    const int albumsPerArtist = 10;
    int made = 0;
    for (int artist = 0; made < files; ++artist) {
        for (int album = 0; album < albumsPerArtist && made < files; ++album) {
            const QString folder = QStringLiteral("%1/Artist %2/Album %3 (199%4)")
                                       .arg(root)
                                       .arg(artist)
                                       .arg(album)
                                       .arg(album % 10);
            QDir().mkpath(folder);
            QFile cover(folder + "/folder.jpg");
            if (cover.open(QIODevice::WriteOnly)) cover.write(QByteArray(3000, 'j'));
            for (int track = 0; track < tracksPerAlbum && made < files; ++track, ++made) {
                QFile f(QStringLiteral("%1/%2 - Song number %3.mp3")
                            .arg(folder)
                            .arg(track + 1, 2, 10, QLatin1Char('0'))
                            .arg(made));
                if (!f.open(QIODevice::WriteOnly)) return -1;
                f.write(header);
                f.write(QByteArray(2000 + made % 500, '\0'));
            }
        }
    }
    return made;
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int files = 20000;
    int runs = 7;
    if (Smoke()) {
        files = 300;
        runs = 1;
    }
    QString parent = QDir::tempPath();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--files")
            files = args[i + 1].toInt();
        else if (args[i] == "--runs")
            runs = args[i + 1].toInt();
        else if (args[i] == "--dir")
            parent = args[i + 1];
    }
    QTemporaryDir work(parent + "/quaver-bench-scan-XXXXXX");
    const QString shared = work.path() + "/Music/";
    const QString db = work.path() + "/SharedDB.dat";
    const int made = MakeTree(shared, files);
    if (made != files) {
        std::fprintf(stderr, "could not make the folder\n");
        return 1;
    }

    std::vector<double> find, cold, warm;
    qint64 count = 0;
    const std::vector<std::string> findArgs = {
        "find", QFile::encodeName(shared).toStdString(), "-name", "*.mp3", "-printf", "%s\\n"};
    TimeProgram(findArgs); // warm the page cache for everyone
    for (int r = 0; r < runs; ++r) {
        find.push_back(TimeProgram(findArgs));

        QFile::remove(db);
        QFile::remove(work.path() + "/SharedDB.zip");
        QElapsedTimer t;
        t.start();
        {
            TLocalSongs songs(shared, db);
            songs.Scan();
            count = songs.Songs.Count();
        }
        cold.push_back(double(t.nsecsElapsed()) / 1e6);

        t.restart();
        {
            TLocalSongs songs(shared, db);
            songs.Scan();
            if (songs.Songs.Count() != count) return 1;
        }
        warm.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    if (count != files) {
        std::fprintf(stderr, "scan found %lld of %d files\n", count, files);
        return 1;
    }
    // The share of the cold scan that goes into SharedDB.zip (deflate at level 9).
    std::vector<double> zip;
    QFile datFile(db);
    datFile.open(QIODevice::ReadOnly);
    const QByteArray lines = datFile.readAll();
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        ZipService::BuildArchive({{"SharedDB.dat", lines}}, 9);
        zip.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // One file added: the update that reads only its folder, against a full rescan. Both start
    // from the database without the file and write the one with it.
    std::vector<double> update, rescanOne;
    // Run r's added song: its folder (as the watcher names it) and its path.
    const auto addedSong = [&shared](int r) {
        const QString folder =
            QStringLiteral("Artist %1/Album %2 (199%2)/").arg(r % 10).arg(r % 10);
        return std::make_pair(folder, shared + folder + QStringLiteral("added %1.mp3").arg(r));
    };
    const auto writeSong = [](const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        return f.write(QByteArray::fromHex("FFFB9064") + QByteArray(3000, '\0')) == 3004;
    };
    // Milliseconds of the update that reads only the folder again, the rest replayed from
    // basis; a negative figure when the update lists the wrong count.
    const auto timedUpdate = [&](const std::shared_ptr<const TWalkRecord>& basis,
                                 const QString& folder) {
        TScanControl control;
        control.Basis = basis;
        control.Dirty = {QFile::encodeName(folder).toStdString()};
        QElapsedTimer t;
        t.start();
        TLocalSongs songs(shared, db);
        songs.Scan(control);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        return songs.Songs.Count() == count + 1 ? ms : -1.0;
    };
    for (int r = 0; r < runs; ++r) {
        const auto [folder, added] = addedSong(r);
        TLocalSongs base(shared, db);
        base.Scan();
        if (!writeSong(added)) return 1;
        const double ms = timedUpdate(base.WalkRecord, folder);
        if (ms < 0) return 1;
        update.push_back(ms);

        QFile::remove(added);
        TLocalSongs(shared, db).Scan();
        if (!writeSong(added)) return 1;
        QElapsedTimer t;
        t.start();
        {
            TLocalSongs songs(shared, db);
            songs.Scan();
            if (songs.Songs.Count() != count + 1) return 1;
        }
        rescanOne.push_back(double(t.nsecsElapsed()) / 1e6);
        QFile::remove(added);
    }
    // The first update after a start whose scan found nothing changed: that scan kept the
    // archive on disk and has no pieces of it in memory.
    std::vector<double> firstUpdate;
    for (int r = 0; r < runs; ++r) {
        const auto [folder, added] = addedSong(r);
        TLocalSongs(shared, db).Scan();
        TLocalSongs start(shared, db);
        start.Scan();
        if (!start.WalkRecord || start.WalkRecord->Zip) return 1;
        if (!writeSong(added)) return 1;
        const double ms = timedUpdate(start.WalkRecord, folder);
        if (ms < 0) return 1;
        firstUpdate.push_back(ms);
        QFile::remove(added);
    }
    TLocalSongs(shared, db).Scan();
    // Both write SharedDB.dat and SharedDB.zip whole (beside them, then renamed over them):
    // what that alone costs here, with the archive already made.
    std::vector<double> writes;
    {
        QFile datFile(db);
        datFile.open(QIODevice::ReadOnly);
        const QByteArray lines = datFile.readAll();
        const QByteArray zipped = ZipService::BuildArchive({{"SharedDB.dat", lines}}, 1);
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            t.start();
            for (const auto& [name, bytes] : {std::pair{work.path() + "/write-test.dat", lines},
                                              std::pair{work.path() + "/write-test.zip", zipped}}) {
                if (!WriteRebuildableFile(name, bytes)) return 1;
            }
            writes.push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }

    const double f = Median(find), c = Median(cold), w = Median(warm);
    const double u = Median(update), w1 = Median(rescanOne), wr = Median(writes);
    std::printf("scan of %d MP3 files in %d folders (median of %d runs)\n", files,
                files / 20 + files / 200, runs);
    std::printf("  find -name '*.mp3' -printf '%%s\\n'  %8.1f ms\n", f);
    std::printf("  cold scan (no SharedDB.dat)         %8.1f ms  %5.2fx find  (goal 3x)\n", c,
                c / f);
    std::printf("  warm rescan (nothing changed)       %8.1f ms  %5.2fx find  (goal 1.5x)\n", w,
                w / f);
    // The cold scan deflates beside the walk, so most of this no longer adds to it.
    std::printf("  deflating %.1f MB of lines at level 9 in one go, for comparison  %6.1f ms\n",
                double(lines.size()) / 1e6, Median(zip));
    std::printf(
        "  one file added, watched update        %8.1f ms  %5.3fx warm rescan  (goal 0.05x)\n", u,
        u / w);
    std::printf("  one file added, warm rescan           %8.1f ms  (update: %5.3fx of it)\n", w1,
                u / w1);
    std::printf("  one file added, first update after a start that changed nothing  %6.1f ms\n",
                Median(firstUpdate));
    std::printf("  of each: writing both files           %8.1f ms; the update without it %5.3fx "
                "warm rescan\n",
                wr, (u - wr) / w);
    Figure("scan: cold scan / find", c / f, "x", "<=3");
    Figure("scan: one file added, watched update / warm rescan", u / w, "x", "<0.05");
    Figure("scan: one file added, watched update / rescan with the file", u / w1, "x", "");
    Figure("scan: one file added, watched update", u, "ms");
    Figure("scan: one file added, watched update less the writes / warm rescan", (u - wr) / w, "x",
           "<0.05");
    Figure("scan: one file added, first update after an unchanged start", Median(firstUpdate),
           "ms");
    Figure("scan: warm rescan / find", w / f, "x", "<=1.5");
    Figure("scan: cold scan", c, "ms");
    Figure("scan: warm rescan", w, "ms");
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
