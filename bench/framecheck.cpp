// The check of a completed download: the frame walk over a 200 MB song, from the page cache.
//
//   bench_framecheck [--mb N] [--runs R] [--dir PARENT]
//
// Two files: an intact one (frames of 128, 192 and 320 kbit/s with random payload, tags at both
// ends) and one whose second half is random bytes, where the walk has to look for a header at
// every 0xFF byte. The figure is the best of R runs, in MB (10^6 bytes) per second.
#include "library/FrameCheck.h"
#include "BenchCommon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// One MPEG 1 layer 3 frame at 44100 Hz, mono, of the rate index (9: 128, 11: 192, 14: 320).
QByteArray Frame(int index, QRandomGenerator& random) {
    static const int kBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 417, 0, 626, 0, 0, 1044, 0};
    QByteArray frame(kBytes[index], Qt::Uninitialized);
    for (qsizetype i = 4; i < frame.size(); ++i)
        frame[i] = char(random.bounded(256));
    frame[0] = char(0xFF);
    frame[1] = char(0xFB);
    frame[2] = char(index << 4);
    frame[3] = char(0xC4);
    return frame;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool WriteSong(const QString& path, qint64 bytes, bool damaged) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QRandomGenerator random(7);
    // A pool of frames, written over and over in a varying order.
    QList<QByteArray> pool;
    for (int i = 0; i < 64; ++i)
        pool << Frame(i % 3 == 0 ? 9 : i % 3 == 1 ? 11 : 14, random);
    QByteArray tag("ID3\x03\x00\x00\x00\x00\x7F\x76", 10);
    tag.append(QByteArray(16374, 'x'));
    f.write(tag);
    const qint64 goodUntil = damaged ? bytes / 2 : bytes - 128;
    QByteArray chunk;
    qint64 written = tag.size();
    while (written < goodUntil) {
        chunk.clear();
        while (chunk.size() < (1 << 20) && written + chunk.size() < goodUntil)
            chunk += pool[random.bounded(int(pool.size()))];
        f.write(chunk);
        written += chunk.size();
    }
    if (damaged) {
        QByteArray noise(1 << 20, Qt::Uninitialized);
        while (written < bytes - 128) {
            for (char& c : noise)
                c = char(random.bounded(256));
            const qint64 n = std::min<qint64>(noise.size(), bytes - 128 - written);
            f.write(noise.constData(), n);
            written += n;
        }
    }
    f.write("TAG" + QByteArray(125, ' '));
    return f.flush();
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 mb = 200;
    int runs = 5;
    if (Smoke()) {
        mb = 4;
        runs = 1;
    }
    QString parent;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--mb")
            mb = args[++i].toLongLong();
        else if (args[i] == "--runs")
            runs = args[++i].toInt();
        else if (args[i] == "--dir")
            parent = args[++i];
    }
    QTemporaryDir dir(parent.isEmpty() ? QDir::tempPath() + "/framecheck-XXXXXX"
                                       : parent + "/framecheck-XXXXXX");
    if (!dir.isValid()) return 1;
    const qint64 bytes = mb * 1000 * 1000;
    for (const bool damaged : {false, true}) {
        const QString path = dir.filePath(damaged ? "damaged.mp3" : "song.mp3");
        if (!WriteSong(path, bytes, damaged)) return 1;
        CheckFrameFile(path); // into the page cache
        double best = 1e99, bestCpu = 1e99;
        TFrameCheckResult r;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer t;
            t.start();
            const double cpu = ThreadCpuSeconds();
            r = CheckFrameFile(path);
            bestCpu = std::min(bestCpu, ThreadCpuSeconds() - cpu);
            best = std::min(best, t.nsecsElapsed() / 1e9);
        }
        std::printf("%s: %lld bytes, %lld frames, %d %% covered, break at %lld, %s, best %.3f s\n",
                    damaged ? "half random" : "intact", qlonglong(r.FileSize), qlonglong(r.Frames),
                    r.CoveredPercent(), qlonglong(r.BreakAt), r.Damaged() ? "damaged" : "passes",
                    best);
        if (r.Damaged() != damaged) {
            std::fprintf(stderr, "the check judged the %s file wrongly\n",
                         damaged ? "damaged" : "intact");
            return 1;
        }
        Figure(QStringLiteral("framecheck: %1 MB %2, warm")
                   .arg(mb)
                   .arg(damaged ? "half random" : "song"),
               double(bytes) / 1e6 / best, "MB/s", ">=500");
        // The processor time alone, which other programs on the machine do not stretch.
        Figure(QStringLiteral("framecheck: %1 MB %2, warm, CPU time")
                   .arg(mb)
                   .arg(damaged ? "half random" : "song"),
               double(bytes) / 1e6 / bestCpu, "MB/s");
        QFile::remove(path);
    }
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
