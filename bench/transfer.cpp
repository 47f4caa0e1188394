// Transfer speed and memory: a 200 MB song downloaded over loopback from a headless upload server
// with the transfer protocol, against a raw TCP copy of the same file by bench_rawcopy (64 KiB
// blocks). Every side runs in its own process; the peak resident memory of each is read from
// /proc when it is done.
//   bench_transfer [MB]                  runs everything and prints the table
//   bench_transfer --serve FOLDER        (child) upload server sharing FOLDER, prints "port N"
//   bench_transfer --fetch PORT WIRE OUT (child) downloads WIRE path, prints "bytes N seconds S"
#include "BenchCommon.h"
#include "base/DataFolder.h"
#include "library/WirePath.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Peak resident set of a running process in KiB (VmHWM), -1 when unknown.
long PeakKiB(qint64 pid) {
    QFile f(QString("/proc/%1/status").arg(pid));
    // Reads the kernel's status file for the process, so the process must still exist; gives -1
    // when the file cannot be opened or has no VmHWM line.
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // A line such as "VmHWM:    9216 kB" loses its 6-character label, is trimmed and split on
    // spaces, and the first field, 9216, is returned as KiB.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

int Serve(const QString& folder) {
    TTcpServer server;
    server.SetSharedFolder(folder);
    // For comparison runs: the number of 1024-byte blocks queued per drain.
    if (qEnvironmentVariableIsSet("QUAVER_BENCH_PUMP_BLOCKS"))
        server.SetPumpBlocks(qEnvironmentVariableIntValue("QUAVER_BENCH_PUMP_BLOCKS"));
    // Port "0" lets the system choose a free port, which BoundPort then reports. The database path
    // is the shared folder plus a file name, so the folder needs its trailing slash.
    if (!server.Start("0", folder + "SharedDB.zip", "127.0.0.1")) return 1;
    std::printf("port %s\n", qPrintable(server.BoundPort()));
    // Stdout is a pipe to the parent, so without the flush the "port N" line could sit in the
    // buffer while Measure waits up to 30 s for it.
    std::fflush(stdout);
    // Runs until stdin closes.
    QSocketNotifier in(0, QSocketNotifier::Read);
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char c;
        // Reading 0 bytes means the parent closed our stdin, which Measure does once it has the
        // server's peak memory.
        if (::read(0, &c, 1) <= 0) QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

int Fetch(const QString& port, const QByteArray& wire, const QString& out) {
    // The old file is removed so the size printed afterwards counts only this download.
    QFile::remove(out);
    TDownloads downloads;
    bool done = false;
    // Any of the three final states ends the event loop. The exit code is 1 only when the loop
    // ends without one of them.
    QObject::connect(&downloads, &TDownloads::DownloadChanged, [&](const QString& state) {
        if (state == "done" || state == "aborted" || state == "resumelater") {
            done = true;
            QCoreApplication::quit();
        }
    });
    // For "C:\Music\big.mp3" the cut is the last backslash: Path keeps it ("C:\Music\") and
    // FileName is "big.mp3". With no backslash the cut is -1, Path is empty and FileName is the
    // whole path.
    const qsizetype cut = wire.lastIndexOf('\\');
    TDownloadSource src;
    src.User = {"bench", "127.0.0.1", port, 6};
    src.Path = wire.left(cut + 1);
    src.FileName = wire.mid(cut + 1);
    // Client and server share this machine, so the size is read from the local file the wire path
    // names.
    src.Size = QString::number(QFileInfo(WireToNative(wire)).size());
    QElapsedTimer t;
    t.start();
    if (!downloads.Download(src, out)) return 1;
    QCoreApplication::exec();
    const double seconds = t.nsecsElapsed() / 1e9;
    // Fields 1, 3 and 5 of this line are what Measure parses.
    std::printf("bytes %lld seconds %.6f peak %ld\n", QFileInfo(out).size(), seconds,
                PeakKiB(QCoreApplication::applicationPid()));
    return done ? 0 : 1;
}

// Speeds are decimal MB per second. A KiB field stays -1 when the peak could not be read.
struct Run {
    double mbps = 0;
    long serverKiB = -1, clientKiB = -1;
    qint64 bytes = 0;
};

// Waits for more data, up to 30 s each time, until a whole line is buffered. If a wait times out,
// whatever is buffered is returned, possibly nothing.
QByteArray ReadLineFrom(QProcess& p) {
    p.waitForReadyRead(30000);
    while (!p.canReadLine() && p.waitForReadyRead(30000)) {
    }
    return p.readLine().trimmed();
}

Run Measure(const QString& serverProgram, const QStringList& serverArgs,
            const QString& clientProgram, const std::function<QStringList(QString)>& clientArgs) {
    Run r;
    QProcess server;
    server.start(serverProgram, serverArgs);
    server.waitForStarted();
    const QByteArray portLine = ReadLineFrom(server);
    // Drops "port " from the line, so the server program must print "port N" first.
    const QString port = QString::fromLatin1(portLine.mid(5));
    QProcess client;
    client.start(clientProgram, clientArgs(port));
    client.waitForStarted();
    client.waitForFinished(600000);
    // For "bytes 209715200 seconds 0.5 peak 9000" this gives 209715200 / 1e6 / 0.5 = 419.4 MB/s
    // and a client peak of 9000 KiB.
    const QList<QByteArray> f = client.readAllStandardOutput().trimmed().split(' ');
    r.bytes = f.value(1).toLongLong();
    const double seconds = f.value(3).toDouble();
    r.mbps = seconds > 0 ? r.bytes / 1e6 / seconds : 0;
    r.clientKiB = f.value(5).toLong();
    // Read before stdin is closed, while the server is still running and its /proc entry exists.
    r.serverKiB = PeakKiB(server.processId());
    server.closeWriteChannel();
    // The server gets 5 s to quit on its own before it is killed.
    if (!server.waitForFinished(5000)) server.kill();
    server.waitForFinished();
    return r;
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "--serve") return Serve(args[2]);
    if (args.size() >= 5 && args[1] == "--fetch") {
        // The child's data folder is a temporary directory that is deleted when the child returns.
        QTemporaryDir home;
        DataFolder::SetPath(home.path());
        return Fetch(args[2], args[3].toUtf8(), args[4]);
    }

    // With no argument the file is 200 MiB, or 8 MiB in a smoke run. An argument that is not a
    // number gives 0.
    const qint64 mb = args.size() >= 2 ? args[1].toLongLong() : Smoke() ? 8 : 200;
    QTemporaryDir dir;
    const QString folder = dir.path() + "/shared/";
    QDir().mkpath(folder);
    const QString song = folder + "big.mp3";
    {
        QFile f(song);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // The generator state carries over between blocks, so each MiB holds different
        // pseudo-random bytes (bits 16 to 23 of each state).
        quint32 x = 1;
        for (qint64 i = 0; i < mb; ++i) {
            for (char& c : block)
                c = char((x = x * 1103515245u + 12345u) >> 16);
            f.write(block);
        }
    }
    const QString self = QCoreApplication::applicationFilePath();
    // bench_rawcopy must sit next to this binary.
    const QString raw = QFileInfo(self).absolutePath() + "/bench_rawcopy";
    const QString outQ = dir.path() + "/quaver.mp3", outR = dir.path() + "/raw.mp3";

    // The protocol run starts this same binary twice, once in --serve mode and once in --fetch
    // mode.
    const Run q = Measure(self, {"--serve", folder}, self, [&](const QString& port) {
        return QStringList{"--fetch", port, QString::fromUtf8(NativeToWire(song)), outQ};
    });
    const Run r = Measure(raw, {"serve", song}, raw, [&](const QString& port) {
        return QStringList{"fetch", port, outR};
    });
    // Both copies must be exactly mb MiB, e.g. 200 * 1048576 = 209715200 bytes, or the bench exits
    // with 1.
    const bool same =
        QFileInfo(outQ).size() == mb * (1 << 20) && QFileInfo(outR).size() == mb * (1 << 20);

    const QByteArray title = "transfer of a " + QByteArray::number(mb) + " MiB file";
    std::printf("%-44s %10s %12s %12s\n", title.constData(), "MB/s", "server KiB", "client KiB");
    std::printf("%-44s %10.1f %12ld %12ld\n", "protocol, 1024-byte blocks (upload server)", q.mbps,
                q.serverKiB, q.clientKiB);
    std::printf("%-44s %10.1f %12ld %12ld\n", "raw TCP copy, 64 KiB blocks (bench_rawcopy)", r.mbps,
                r.serverKiB, r.clientKiB);
    std::printf("%-44s %10.2f\n", "ratio protocol / raw", r.mbps > 0 ? q.mbps / r.mbps : 0);
    std::printf("files complete: %s\n", same ? "yes" : "NO");
    const char* incomplete = same ? "" : " (INCOMPLETE)";
    Figure(QStringLiteral("transfer: %1 MiB download, 1024-byte blocks%2").arg(mb).arg(incomplete),
           q.mbps, "MB/s", ">=200");
    Figure("transfer: raw TCP copy, 64 KiB blocks", r.mbps, "MB/s");
    Figure("transfer: peak memory, upload server", q.serverKiB / 1024.0, "MiB");
    Figure("transfer: peak memory, downloading client", q.clientKiB / 1024.0, "MiB");
    return same ? 0 : 1;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
