// Memory of a headless client that browses a peer sharing 100,000 songs: a directory server and
// the peer's upload server run in this process, the client is started as
// `quaver --headless --home DIR`, logs in, and its resident size (VmRSS) is read once it is idle
// and again once the peer's list has arrived (`browse`, then the `files` event).
//
// bench_browse [--songs N] [--wait SECONDS] [--dir PARENT] [--quaver PATH]
#include "BenchCommon.h"

#include "DirectoryServer.h"

#include "base/Crypt.h"
#include "library/ZipService.h"
#include "transfer/TcpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

bool WriteStartupData(const QString& home, const QByteArray& serverAddress) {
    QFile f(home + "/Quaver.dat");
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray lines[] = {"1", "", "", "1", "", "", "", "", "", serverAddress};
    for (const QByteArray& line : lines)
        f.write(EnCrypt(line) + "\r\n");
    return true;
}

// A song database of typical lines: artist and album folders, a track name, the numbers.
QByteArray SongLines(int songs) {
    QByteArray text;
    text.reserve(qsizetype(songs) * 110);
    for (int i = 0; i < songs; ++i)
        text += "\\home\\peer\\Music\\Artist " + QByteArray::number(i / 200) + "\\Album " +
                QByteArray::number(i / 20 % 10) + "\\" + QByteArray::number(i % 20 + 1) +
                " - Song number " + QByteArray::number(i) + ".mp3\t" +
                QByteArray::number(3000000 + i) + "\t192\t44100\tStereo\r\n";
    return text;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int songs = 100000;
    int waitSeconds = 60;
    QString parent = QDir::tempPath();
    QString quaver = QCoreApplication::applicationDirPath() + "/../src/quaver";
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--songs")
            songs = args[i + 1].toInt();
        else if (args[i] == "--wait")
            waitSeconds = args[i + 1].toInt();
        else if (args[i] == "--dir")
            parent = args[i + 1];
        else if (args[i] == "--quaver")
            quaver = args[i + 1];
    }
    if (!QFile::exists(quaver)) {
        std::fprintf(stderr, "no client program at %s (build the quaver target)\n",
                     qPrintable(quaver));
        return 1;
    }

    QTemporaryDir work(parent + "/quaver-bench-browse-XXXXXX");
    const QString home = work.path() + "/home";
    const QString shared = work.path() + "/Music";
    const QString peerHome = work.path() + "/peer";
    QDir().mkpath(home);
    QDir().mkpath(shared);
    QDir().mkpath(peerHome);
    if (!ZipService::WriteMemoryArchive(peerHome + "/SharedDB.zip",
                                        {{"SharedDB.dat", SongLines(songs)}}, 9)) {
        std::fprintf(stderr, "cannot write the peer's list\n");
        return 1;
    }
    TTcpServer peer;
    peer.SetSharedFolder(peerHome);
    if (!peer.Start("0", peerHome + "/SharedDB.zip", "127.0.0.1")) {
        std::fprintf(stderr, "cannot start the peer's upload server\n");
        return 1;
    }

    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = work.path() + "/directory";
    options.hashIterations = 1000;
    DirectoryServer server(options);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "cannot start the directory server: %s\n", qPrintable(error));
        return 1;
    }
    UserAnnounce user;
    user.nick = "peer";
    user.address = "127.0.0.1";
    user.port = peer.BoundPort().toInt();
    user.songCount = songs & 0xFFFF;
    user.sharedMB = 1;
    server.Directory().Refresh(user, server.Now());
    if (!WriteStartupData(home, "http://127.0.0.1:" + QByteArray::number(server.Port()))) return 1;

    const QString bind = QStringLiteral("127.0.%1.%2")
                             .arg(QRandomGenerator::global()->bounded(1, 250))
                             .arg(QRandomGenerator::global()->bounded(2, 250));
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(quaver, {"--headless", "--home", home, "--bind", bind});
    if (!client.waitForStarted(10000)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(quaver));
        return 1;
    }
    QByteArray pending;
    QElapsedTimer since;
    since.start();
    // Runs the event loop (the servers live on it) and hands each client line to onLine until
    // it says done or the time is up.
    auto pump = [&](const std::function<bool(const QList<QByteArray>&)>& onLine) {
        while (since.elapsed() < qint64(waitSeconds) * 1000 &&
               client.state() == QProcess::Running) {
            QEventLoop loop;
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
            QObject::connect(&client, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
            loop.exec();
            pending += client.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (qEnvironmentVariableIsSet("QUAVER_BENCH_TRACE"))
                    std::fprintf(stderr, "client: %s\n", line.constData());
                if (onLine(line.split('\t'))) return true;
            }
        }
        return false;
    };
    bool loginSent = false;
    const bool online = pump([&](const QList<QByteArray>& f) {
        if ((f[0] == "needlogin" || f[0] == "ready") && !loginSent) {
            client.write("login\tbench\tsecret\t7\t" + QFile::encodeName(shared) + "\n");
            loginSent = true;
        }
        // The peer and this client.
        return f[0] == "online" && f.value(1).toInt() >= 2;
    });
    // Settled: the login's own allocations are done before the idle figure is taken.
    QElapsedTimer settle;
    settle.start();
    pump([&](const QList<QByteArray>&) { return settle.elapsed() > 1000; });
    const long idle = StatusKiB(client.processId(), "VmRSS:");
    client.write("browse\tpeer\n");
    long loaded = 0;
    const bool arrived = online && pump([&](const QList<QByteArray>& f) {
                             if (f[0] == "files" && f.size() == 3) loaded = f[2].toLong();
                             return loaded > 0;
                         });
    // The list view is filled right after the event; let it finish.
    settle.restart();
    pump([&](const QList<QByteArray>&) { return settle.elapsed() > 1000; });
    const long after = StatusKiB(client.processId(), "VmRSS:");
    const long peak = StatusKiB(client.processId(), "VmHWM:");
    client.write("quit\n");
    client.closeWriteChannel();
    if (!client.waitForFinished(30000)) client.kill();

    const bool complete = arrived && loaded == songs;
    std::printf("headless client browsing a peer of %d songs: %ld lines loaded; resident idle "
                "%.1f MB, after %.1f MB, peak %.1f MB%s\n",
                songs, loaded, idle / 1024.0, after / 1024.0, peak / 1024.0,
                complete ? "" : " (INCOMPLETE)");
    if (idle < 0 || after < 0) {
        std::fprintf(stderr, "could not read the client's memory figures\n");
        return 1;
    }
    const QByteArray name = QStringLiteral("browse: resident growth, list of %1 songs%2")
                                .arg(songs)
                                .arg(complete ? "" : " (INCOMPLETE)")
                                .toUtf8();
    std::printf("figure\t%s\t%.1f\tMB\t<40\n", name.constData(), (after - idle) / 1024.0);
    return 0;
}
