// Peak memory of a headless client that shares a folder of 100,000 songs while 10,000 users are
// online: a directory server runs in this process with the users filled in, the client is started
// as `quaver --headless --home DIR`, logs in through its console, and once it reports the users
// and songs its peak resident size (VmHWM) is read from /proc.
//
// bench_memory [--songs N] [--users N] [--wait SECONDS] [--dir PARENT] [--quaver PATH]
#include "BenchCommon.h"

#include "DirectoryServer.h"

#include "base/Crypt.h"
#include "search/Datagram.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

namespace {

// artists/albums/tracks of small files that begin with an MPEG frame header.
int MakeSharedFolder(const QString& root, int songs) {
    const QByteArray content = QByteArray::fromHex("FFFB9064") + QByteArray(413, '\0');
    int made = 0;
    for (int artist = 0; made < songs; ++artist) {
        for (int album = 0; album < 10 && made < songs; ++album) {
            const QString folder =
                QStringLiteral("%1/Artist %2/Album %3").arg(root).arg(artist).arg(album);
            if (!QDir().mkpath(folder)) return made;
            for (int track = 0; track < 20 && made < songs; ++track, ++made) {
                QFile f(QStringLiteral("%1/%2 - Song number %3.mp3")
                            .arg(folder)
                            .arg(track + 1, 2, 10, QLatin1Char('0'))
                            .arg(made));
                if (!f.open(QIODevice::WriteOnly)) return made;
                f.write(content);
            }
        }
    }
    return made;
}

// The start-up data file with the directory server's address on its tenth line.
bool WriteStartupData(const QString& home, const QByteArray& serverAddress) {
    QFile f(home + "/Quaver.dat");
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray lines[] = {"1", "", "", "1", "", "", "", "", "", serverAddress};
    for (const QByteArray& line : lines)
        f.write(EnCrypt(line) + "\r\n");
    return true;
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int songs = 100000;
    int users = 10000;
    if (Smoke()) {
        songs = 1000;
        users = 300;
    }
    int waitSeconds = 60;
    QString parent = QDir::tempPath();
    QString quaver = QCoreApplication::applicationDirPath() + "/../src/quaver";
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--songs")
            songs = args[i + 1].toInt();
        else if (args[i] == "--users")
            users = args[i + 1].toInt();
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

    QTemporaryDir work(parent + "/quaver-bench-memory-XXXXXX");
    const QString shared = work.path() + "/Music";
    const QString home = work.path() + "/home";
    QDir().mkpath(home);
    QElapsedTimer timer;
    timer.start();
    if (MakeSharedFolder(shared, songs) != songs) {
        std::fprintf(stderr, "could not make the shared folder\n");
        return 1;
    }
    std::printf("shared folder of %d songs made in %.1f s\n", songs,
                double(timer.elapsed()) / 1000);

    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = work.path() + "/directory";
    options.hashIterations = 1000; // registration speed is not what is measured here
    DirectoryServer server(options);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "cannot start the directory server: %s\n", qPrintable(error));
        return 1;
    }
    for (int i = 0; i < users; ++i) {
        UserAnnounce user;
        user.nick = "u" + QByteArray::number(i).rightJustified(6, '0');
        user.address =
            "10.1." + QByteArray::number((i >> 8) & 255) + '.' + QByteArray::number(i & 255);
        user.port = 6000 + i % 1000;
        user.songCount = 100 + i % 900;
        user.sharedMB = user.songCount * 4;
        user.connType = i % 10;
        server.Directory().Refresh(user, server.Now());
    }
    if (!WriteStartupData(home, "http://127.0.0.1:" + QByteArray::number(server.Port()))) return 1;

    // A loopback address of its own, so that the client's fixed ports meet no other program.
    const QString bind = QStringLiteral("127.0.%1.%2")
                             .arg(QRandomGenerator::global()->bounded(1, 250))
                             .arg(QRandomGenerator::global()->bounded(2, 250));
    // The peer that searches below, from the next address: a user online, since the client
    // answers searches of users it does not see online only within a small limit.
    {
        UserAnnounce searcher;
        searcher.nick = "searcher";
        searcher.address = QHostAddress(QHostAddress(bind).toIPv4Address() + 1).toString().toUtf8();
        searcher.port = 3593;
        searcher.songCount = 1;
        searcher.sharedMB = 1;
        searcher.connType = 7;
        server.Directory().Refresh(searcher, server.Now());
    }
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(quaver, {"--headless", "--home", home, "--bind", bind});
    if (!client.waitForStarted(10000)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(quaver));
        return 1;
    }
    const QByteArray login = "login\tbench\tsecret\t7\t" + QFile::encodeName(shared) + "\n";
    bool loginSent = false;
    long online = 0, shown = 0;
    QByteArray pending;
    // The song count is told modulo 65,536, as the directory takes it.
    const long shownSongs = songs & 0xFFFF;
    QElapsedTimer since;
    since.start();
    QElapsedTimer poll;
    poll.start();
    // The client announces itself with needlogin (no settings yet); the login is then polled
    // with status lines until it shows every user and every song.
    while (since.elapsed() < qint64(waitSeconds) * 1000 && client.state() == QProcess::Running) {
        // The directory server answers on this thread's event loop: wait in it, not beside it.
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        QObject::connect(&client, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
        loop.exec();
        pending += client.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            const QList<QByteArray> f = line.split('\t');
            if (qEnvironmentVariableIsSet("QUAVER_BENCH_TRACE"))
                std::fprintf(stderr, "client: %s\n", line.constData());
            if ((f[0] == "needlogin" || f[0] == "ready") && !loginSent) {
                client.write(login);
                loginSent = true;
            } else if (f[0] == "status" && f.size() >= 4) {
                online = f[2].toLong();
                shown = f[3].toLong();
            }
        }
        if (online >= users && shown == shownSongs) break;
        if (loginSent && poll.elapsed() > 500) {
            client.write("status\n");
            poll.restart();
        }
    }
    bool complete = online >= users && shown == shownSongs;
    // A peer's search makes the client build its search index: ask once, from a neighbouring
    // address at the fixed peer port (where answers go), and wait for the answer.
    if (complete) {
        const QHostAddress ours(bind), peer(ours.toIPv4Address() + 1);
        const QByteArray wanted = "Song number " + QByteArray::number(qMin(4242, songs / 2));
        QUdpSocket searcher;
        bool answered = false;
        if (searcher.bind(peer, 3593)) {
            searcher.writeDatagram(Datagram::BuildSearchRequest(wanted, 0, 0), ours, 3593);
            QElapsedTimer wait;
            wait.start();
            while (!answered && wait.elapsed() < 30000) {
                QEventLoop loop;
                QTimer::singleShot(100, &loop, &QEventLoop::quit);
                QObject::connect(&searcher, &QUdpSocket::readyRead, &loop, &QEventLoop::quit);
                loop.exec();
                while (searcher.hasPendingDatagrams()) {
                    const QByteArray d = searcher.receiveDatagram().data();
                    answered = answered || d.contains(wanted);
                }
            }
        }
        std::printf("a peer's search was %s\n", answered ? "answered" : "NOT answered");
        complete = answered;
    }
    const long peak = StatusKiB(client.processId(), "VmHWM:");
    const long now = StatusKiB(client.processId(), "VmRSS:");
    client.write("quit\n");
    client.closeWriteChannel();
    if (!client.waitForFinished(30000)) client.kill();

    std::printf("headless client, %d songs shared, %d users online: %ld users and %ld songs shown "
                "after %.1f s%s\n",
                songs, users, online, shown, double(since.elapsed()) / 1000,
                complete ? "" : " (INCOMPLETE: the figure is of a client that did not get there)");
    if (peak < 0) {
        std::fprintf(stderr, "could not read the client's memory figures\n");
        return 1;
    }
    std::printf("peak resident %.1f MB, resident at the end %.1f MB\n", peak / 1024.0,
                now / 1024.0);
    const QByteArray name = QStringLiteral("memory: headless client peak, %1 songs, %2 users%3")
                                .arg(songs)
                                .arg(users)
                                .arg(complete ? "" : " (INCOMPLETE)")
                                .toUtf8();
    Figure(name.constData(), peak / 1024.0, "MB", "<150");
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
