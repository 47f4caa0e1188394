// Memory and responsiveness of a headless client that browses peers: for each list a directory
// server and the peer's upload server run in this process, a fresh client is started as
// `quaver --headless --home DIR`, logs in, and its resident size (VmRSS) is read once it is idle
// and again once the peer's list has arrived or been refused (`browse`, then `files` or `tell`).
// While it browses, a `status` command goes to the console every 10 ms and waits for its answer:
// the longest wait is how long the client's event loop was held up at most.
//
// The lists: a typical share of 100,000 songs; 999,999 lines of 100 bytes with CR LF and with LF
// line ends (a zip of a few hundred KB); one line of 90 MiB; and 999,999 lines of 100 bytes in
// one folder browsed through the web remote, where the page asks for its first window of rows.
//
// A list that cannot be browsed is reported INCOMPLETE with the reason (no login, no files event,
// the client ended). --smoke browses each list at a small size.
//
// bench_browse [--smoke] [--songs N] [--wait SECONDS] [--dir PARENT] [--quaver PATH] [--only WORD]
#include "BenchCommon.h"

#include "DirectoryServer.h"

#include "base/Crypt.h"
#include "library/ZipService.h"
#include "transfer/TcpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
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

// Lines of 100 bytes with the line end (999,999 of them: just under the line cap), all alike but
// for a number: a zip of a few hundred KB that unpacks under the byte and line caps.
QByteArray HundredByteLines(const QByteArray& end, int lines) {
    const QByteArray tail = ".mp3\t3000000\t128\t44100\tStereo" + end;
    QByteArray text;
    text.reserve(qsizetype(lines) * 100);
    for (int i = 0; i < lines; ++i) {
        const QByteArray number = QByteArray::number(1000000 + i);
        text += "C:\\" + QByteArray(100 - 3 - number.size() - tail.size(), 'a') + number + tail;
    }
    return text;
}

// 999,999 lines of 100 bytes of one folder with short fields: the records fit the memory cap,
// so the whole list loads and the web remote has it to page through.
QByteArray OneFolderLines(int lines) {
    const QByteArray folder = "\\home\\peer\\Music\\" + QByteArray(100 - 17 - 2 - 1 - 16, 'f');
    QByteArray text;
    text.reserve(qsizetype(lines) * 100);
    for (int i = 0; i < lines; ++i)
        text += folder + "\\" + QByteArray::number(100000 + i % 900000) + ".mp3\t1\t1\t1\r\n";
    return text;
}

struct Outcome {
    bool ran = false;
    QString why;          // when it did not run: what was missing
    long loaded = -1;     // lines the files event announced; -1: none came
    bool refused = false; // a tell came instead
    long idle = -1, after = -1, peak = -1;
    double stallMs = 0;     // the longest wait for a status answer while it browses
    double idleStallMs = 0; // the same while it is idle
    qint64 webBytes = -1;
    double webMs = 0;
    qint64 webTotal = -1;
    qint64 webRows = -1;
};

// One request on a connection of its own; the status, *body the answer's body.
int Http(quint16 port, const QByteArray& path, const QByteArray& body, const QByteArray& extra,
         QByteArray* answer, QByteArray* head = nullptr) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress("127.0.0.1"), port);
    if (!socket.waitForConnected(5000)) return 0;
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    socket.write("POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                 "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray in;
    QDeadlineTimer deadline(120000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        in += socket.readAll();
    }
    in += socket.readAll();
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0) return 0;
    if (head) *head = in.left(end);
    *answer = in.mid(end + 4);
    return in.mid(9, 3).toInt();
}

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress("127.0.0.1"), 0);
    return probe.serverPort();
}

// How long each step may take: the phases of the full run, or much shorter ones for a smoke run.
struct Pace {
    int waitSeconds = 120; // for each of the login and the browse, on its own
    int settleMs = 1000;   // after the login and after the list, before the memory is read
    int idleProbeMs = 3000;
};

Outcome Browse(const QString& quaver, const QString& parent, const QByteArray& text, bool web,
               const Pace& pace) {
    Outcome out;
    auto fail = [&out](const QString& why) {
        out.why = why;
        return out;
    };
    QTemporaryDir work(parent + "/quaver-bench-browse-XXXXXX");
    if (!work.isValid()) return fail("cannot make a folder under " + parent);
    const QString home = work.path() + "/home";
    const QString shared = work.path() + "/Music";
    const QString peerHome = work.path() + "/peer";
    QDir().mkpath(home);
    QDir().mkpath(shared);
    QDir().mkpath(peerHome);
    if (!ZipService::WriteMemoryArchive(peerHome + "/SharedDB.zip", {{"SharedDB.dat", text}}, 9))
        return fail("cannot write the peer's list");
    std::printf("  the peer's zip: %.1f KB of %.1f MiB\n",
                QFile(peerHome + "/SharedDB.zip").size() / 1024.0, text.size() / 1048576.0);
    std::fflush(stdout);
    TTcpServer peer;
    peer.SetSharedFolder(peerHome);
    if (!peer.Start("0", peerHome + "/SharedDB.zip", "127.0.0.1"))
        return fail("cannot start the peer's upload server");
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = work.path() + "/directory";
    options.hashIterations = 1000;
    DirectoryServer server(options);
    QString error;
    if (!server.Start(&error)) return fail("cannot start the directory server: " + error);
    UserAnnounce user;
    user.nick = "peer";
    user.address = "127.0.0.1";
    user.port = peer.BoundPort().toInt();
    user.songCount = 1000;
    user.sharedMB = 1;
    server.Directory().Refresh(user, server.Now());
    if (!WriteStartupData(home, "http://127.0.0.1:" + QByteArray::number(server.Port())))
        return fail("cannot write the client's start-up data");

    QStringList args = {"--headless", "--home", home};
    quint16 webPort = 0;
    if (web) {
        QProcess setPassword;
        setPassword.start(quaver, {"--set-web-password", "--home", home});
        setPassword.write("bench-password\n");
        setPassword.closeWriteChannel();
        if (!setPassword.waitForFinished(30000) || setPassword.exitCode() != 0)
            return fail("cannot set the web remote's password");
        webPort = FreePort();
        args << "--web" << QStringLiteral("127.0.0.1:%1").arg(webPort);
    }
    const QString bind = QStringLiteral("127.0.%1.%2")
                             .arg(QRandomGenerator::global()->bounded(1, 250))
                             .arg(QRandomGenerator::global()->bounded(2, 250));
    args << "--bind" << bind;
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(quaver, args);
    if (!client.waitForStarted(10000)) return fail("cannot start " + quaver);
    QByteArray pending;
    // The status probe: one in flight at a time, the next 10 ms after an answer.
    bool probing = false;
    bool inFlight = false;
    QElapsedTimer probe;
    QElapsedTimer sinceAnswer;
    sinceAnswer.start();
    // Runs the event loop (the servers live on it) and hands each client line to onLine, and
    // asks done() after every turn, until one of them says so, the client has ended or the
    // phase's time is up. A phase that waits for time alone must not depend on the client
    // printing something meanwhile.
    using LineCheck = std::function<bool(const QList<QByteArray>&)>;
    auto pump = [&](qint64 limitMs, const LineCheck& onLine, const std::function<bool()>& done) {
        QElapsedTimer phase;
        phase.start();
        while (phase.elapsed() < limitMs && client.state() == QProcess::Running) {
            if (probing && !inFlight && sinceAnswer.elapsed() >= 10) {
                client.write("status\n");
                probe.start();
                inFlight = true;
            }
            QEventLoop loop;
            QTimer::singleShot(probing ? 2 : 20, &loop, &QEventLoop::quit);
            QObject::connect(&client, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
            loop.exec();
            pending += client.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (qEnvironmentVariableIsSet("QUAVER_BENCH_TRACE"))
                    std::fprintf(stderr, "client: %s\n", line.left(200).constData());
                const QList<QByteArray> f = line.split('\t');
                if (f[0] == "status" && inFlight) {
                    out.stallMs = qMax(out.stallMs, probe.nsecsElapsed() / 1e6);
                    inFlight = false;
                    sinceAnswer.restart();
                }
                if (onLine(f)) return true;
            }
            if (done()) return true;
        }
        return false;
    };
    auto noLine = [](const QList<QByteArray>&) { return false; };
    auto never = [] { return false; };
    auto clientGone = [&client] {
        return QStringLiteral("the client ended (exit status %1)").arg(client.exitCode());
    };
    const qint64 waitMs = qint64(pace.waitSeconds) * 1000;
    bool loginSent = false;
    int onlineCount = -1;
    const bool online = pump(
        waitMs,
        [&](const QList<QByteArray>& f) {
            if ((f[0] == "needlogin" || f[0] == "ready") && !loginSent) {
                client.write("login\tbench\tsecret\t7\t" + QFile::encodeName(shared) + "\n");
                loginSent = true;
            }
            if (f[0] == "online") onlineCount = f.value(1).toInt();
            return f[0] == "online" && f.value(1).toInt() >= 2;
        },
        never);
    auto quit = [&client] {
        client.write("quit\n");
        client.closeWriteChannel();
        if (!client.waitForFinished(30000)) client.kill();
    };
    if (!online) {
        const QString why =
            client.state() != QProcess::Running ? clientGone()
            : !loginSent
                ? QStringLiteral("the client asked for no login within %1 s").arg(pace.waitSeconds)
                : QStringLiteral("the client was not online with the peer within "
                                 "%1 s of its start (last users online: %2)")
                      .arg(pace.waitSeconds)
                      .arg(onlineCount);
        quit();
        return fail(why);
    }
    // Settled: the login's own allocations are done before the idle figure is taken.
    pump(pace.settleMs, noLine, never);
    // The same probe for as long while the client is idle: what the machine's load alone adds.
    probing = true;
    pump(pace.idleProbeMs, noLine, never);
    probing = false;
    if (inFlight) pump(waitMs, noLine, [&] { return !inFlight; });
    out.idleStallMs = out.stallMs;
    out.stallMs = 0;
    out.idle = StatusKiB(client.processId(), "VmRSS:");
    const long idlePeak = StatusKiB(client.processId(), "VmHWM:");

    QByteArray auth;
    if (web) {
        QByteArray body, head;
        const int login =
            Http(webPort, "/api/login", R"({"password":"bench-password"})", "", &body, &head);
        const qsizetype at = head.toLower().indexOf("set-cookie: ");
        const QByteArray cookie = at >= 0 ? head.mid(at + 12, head.indexOf(';', at) - at - 12) : "";
        const QByteArray csrf =
            QJsonDocument::fromJson(body).object().value("csrf").toString().toLatin1();
        if (login != 200 || cookie.isEmpty()) {
            quit();
            return fail(QStringLiteral("the web remote's login answered %1: %2")
                            .arg(login)
                            .arg(QString::fromUtf8(body.left(200))));
        }
        auth = "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n";
        const int browse = Http(webPort, "/api/browse", R"({"nick":"peer"})", auth, &body);
        if (browse != 200) {
            quit();
            return fail(QStringLiteral("the web remote's browse answered %1: %2")
                            .arg(browse)
                            .arg(QString::fromUtf8(body.left(200))));
        }
    } else {
        client.write("browse\tpeer\n");
    }
    probing = true;
    QByteArray told;
    const bool ended = pump(
        waitMs,
        [&](const QList<QByteArray>& f) {
            if (f[0] == "files" && f.size() == 3) out.loaded = f[2].toLong();
            if (f[0] == "tell") {
                told = f.value(1);
                if (told.contains("too large")) out.refused = true;
            }
            return out.loaded >= 0 || out.refused;
        },
        never);
    if (!ended) {
        const QString why =
            client.state() != QProcess::Running
                ? clientGone()
                : QStringLiteral("no files event and no refusal within %1 s of the browse%2")
                      .arg(pace.waitSeconds)
                      .arg(told.isEmpty() ? QString()
                                          : "; the client told: " + QString::fromUtf8(told));
        quit();
        return fail(why);
    }
    if (web) {
        // What the page does on the files event: its first window of rows.
        QElapsedTimer call;
        call.start();
        QByteArray body;
        const int files = Http(webPort, "/api/files", R"({"nick":"peer"})", auth, &body);
        out.webMs = call.nsecsElapsed() / 1e6;
        out.webBytes = body.size();
        const QJsonObject answer = QJsonDocument::fromJson(body).object();
        out.webTotal = answer.value("total").toInteger(-1);
        out.webRows = 0;
        for (const QJsonValue& v : answer.value("lines").toArray())
            out.webRows += v.toObject().value("type") == QLatin1String("file");
        if (files != 200 || (out.loaded > 0 && out.webRows == 0)) {
            quit();
            return fail(QStringLiteral("the web remote's files call answered %1 with %2 rows")
                            .arg(files)
                            .arg(out.webRows));
        }
    }
    // The list view is filled right after the event; let it finish, still probing.
    pump(pace.settleMs, noLine, never);
    probing = false;
    out.after = StatusKiB(client.processId(), "VmRSS:");
    out.peak = qMax(StatusKiB(client.processId(), "VmHWM:"), idlePeak);
    quit();
    out.ran = out.idle >= 0 && out.after >= 0;
    if (!out.ran) out.why = "the client's memory could not be read from /proc";
    return out;
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int songs = 100000;
    int lines = 999999;
    qsizetype lineBytes = 90 * 1024 * 1024;
    Pace pace;
    if (Smoke()) {
        songs = 2000;
        lines = 20000;
        lineBytes = 1024 * 1024;
        pace.waitSeconds = 60;
        pace.settleMs = 200;
        pace.idleProbeMs = 300;
    }
    QString parent = QDir::tempPath();
    QString quaver = QCoreApplication::applicationDirPath() + "/../src/quaver";
    QString only;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--songs")
            songs = args[i + 1].toInt();
        else if (args[i] == "--wait")
            pace.waitSeconds = args[i + 1].toInt();
        else if (args[i] == "--dir")
            parent = args[i + 1];
        else if (args[i] == "--quaver")
            quaver = args[i + 1];
        else if (args[i] == "--only")
            only = args[i + 1];
    }
    if (!QFile::exists(quaver)) {
        std::fprintf(stderr, "no client program at %s (build the quaver target)\n",
                     qPrintable(quaver));
        return 1;
    }

    struct List {
        QString word;
        QString name;
        std::function<QByteArray()> text;
        bool web;
    };
    const QString many = QLocale(QLocale::English).toString(lines);
    const QList<List> lists = {
        {"songs", QStringLiteral("list of %1 songs").arg(songs),
         [songs] { return SongLines(songs); }, false},
        {"crlf", many + " lines of 100 bytes (CR LF)",
         [lines] { return HundredByteLines("\r\n", lines); }, false},
        {"lf", many + " lines of 100 bytes (LF)", [lines] { return HundredByteLines("\n", lines); },
         false},
        {"line", QStringLiteral("one line of %1 MiB").arg(lineBytes >> 20),
         [lineBytes] { return QByteArray(lineBytes, 'a') + "\r\n"; }, false},
        {"web", many + " lines in one folder through the web remote",
         [lines] { return OneFolderLines(lines); }, true},
    };
    bool allRan = true;
    for (const List& list : lists) {
        if (!only.isEmpty() && only != list.word) continue;
        std::printf("%s:\n", qPrintable(list.name));
        std::fflush(stdout);
        const Outcome o = Browse(quaver, parent, list.text(), list.web, pace);
        const QString state = !o.ran      ? "INCOMPLETE: " + o.why
                              : o.refused ? QStringLiteral("refused as too large")
                                          : QStringLiteral("%1 lines loaded").arg(o.loaded);
        std::printf("  %s; resident idle %.1f MB, after %.1f MB, peak %.1f MB; longest wait for "
                    "the console %.1f ms (idle: %.1f ms)\n",
                    qPrintable(state), o.idle / 1024.0, o.after / 1024.0, o.peak / 1024.0,
                    o.stallMs, o.idleStallMs);
        std::fflush(stdout);
        if (list.web)
            std::printf("  the page's files call: %lld bytes, %lld rows of %lld, %.1f ms\n",
                        qint64(o.webBytes), qint64(o.webRows), qint64(o.webTotal), o.webMs);
        allRan = allRan && o.ran;
        const QString suffix = o.ran ? QString() : QStringLiteral(" (INCOMPLETE)");
        Figure("browse: resident growth, " + list.name + suffix, (o.after - o.idle) / 1024.0, "MB",
               "<40");
        Figure("browse: peak resident growth, " + list.name + suffix, (o.peak - o.idle) / 1024.0,
               "MB", "<40");
        Figure("browse: longest event-loop block, " + list.name + suffix, o.stallMs, "ms", "<50");
        Figure("browse: longest wait while idle (the machine's share), " + list.name + suffix,
               o.idleStallMs, "ms");
        if (list.web) {
            Figure("browse: the page's files answer, " + list.name + suffix, o.webBytes / 1024.0,
                   "KB");
            Figure("browse: the page's files call, " + list.name + suffix, o.webMs, "ms", "<50");
        }
    }
    return allRan ? 0 : 1;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
