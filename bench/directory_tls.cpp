// Logins and keep-alives over TLS against the same over plain HTTP, on one directory process that
// listens on both ports: wrk with one thread and 16 connections, each request on a new connection
// (as the client's requests come), once where every TLS connection pays a full handshake and
// builds its own TLS context (the way QSslSocket works by itself) and once on the shared context
// where wrk resumes its session, and for keep-alives also on connections kept open. A login starts
// a new session, so its password is hashed at the server's default cost. Logins on connections
// kept open sign in a fresh nick each (a wrk script), a fixed number of them, on a plain and a TLS
// directory of their own that start alike, so that both runs answer lists of the same lengths.
// The process's CPU time per request is read from /proc.
//
//   bench_directory_tls [--seconds S] [--users N] [--fresh-logins N] [--wrk PATH]
//
// The directory runs in a child process of this program with a certificate made here with the
// openssl program (an EC P-256 key, as a renewal tool would issue).
#include "BenchCommon.h"
#include "DirectoryBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

UserAnnounce BenchUser(int i) {
    return ::BenchUser(i, "127.0.0.1", 100 + i % 900, 400 + i % 3000);
}

int Serve(const QStringList& args) {
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = args.value(args.indexOf("--data") + 1);
    options.wwwDir.clear();
    options.expireSeconds = 24 * 3600;
    // Logins from one address as fast as wrk sends them.
    options.loginsPerAddress = {1000000, 1000000.0};
    options.tlsCertFile = args.value(args.indexOf("--cert") + 1);
    options.tlsKeyFile = args.value(args.indexOf("--key") + 1);
    // wrk's 16 connections from one address, closed and reopened as fast as it can.
    options.maxConnectionsPerSource = 4096;
    options.maxConnectionsPerNetwork = 4096;
    const int users = args.value(args.indexOf("--users") + 1).toInt();
    DirectoryServer server(options);
    // The same directory with a second TLS port where every connection builds a TLS context of
    // its own (as QSslSocket does by itself), so that no session can be resumed and each
    // connection wrk opens there pays a full handshake.
    DirectoryServerOptions fullOptions = options;
    fullOptions.dataDir += "-full";
    fullOptions.listenPlain = false;
    fullOptions.tlsSharedContext = false;
    DirectoryServer full(fullOptions);
    QString error;
    if (!server.Start(&error) || !full.Start(&error)) {
        std::fprintf(stderr, "serve: %s\n", qPrintable(error));
        return 1;
    }
    QList<UserAnnounce> list;
    for (int i = 0; i < users; ++i)
        list << BenchUser(i);
    server.Preload(list, "pw");
    full.Preload(list, "pw");
    // For the fresh nicks: every one stays in the list, so the plain and the TLS run each get a
    // directory of their own, with the same users at the start.
    DirectoryServerOptions freshPlainOptions = options;
    freshPlainOptions.dataDir += "-fresh-plain";
    freshPlainOptions.tlsCertFile.clear();
    freshPlainOptions.tlsKeyFile.clear();
    DirectoryServer freshPlain(freshPlainOptions);
    DirectoryServerOptions freshTlsOptions = options;
    freshTlsOptions.dataDir += "-fresh-tls";
    freshTlsOptions.listenPlain = false;
    DirectoryServer freshTls(freshTlsOptions);
    if (!freshPlain.Start(&error) || !freshTls.Start(&error)) {
        std::fprintf(stderr, "serve: %s\n", qPrintable(error));
        return 1;
    }
    freshPlain.Preload(list, "pw");
    freshTls.Preload(list, "pw");
    std::printf("listening\t%u\t%u\t%u\t%u\t%u\n", unsigned(server.Port()),
                unsigned(server.TlsPort()), unsigned(full.TlsPort()), unsigned(freshPlain.Port()),
                unsigned(freshTls.TlsPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// User and system CPU seconds a process has used.
double CpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the file (utime, stime), counted after the command's closing ")".
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
}

struct Run {
    double perSecond = 0;
    double cpuMsPerRequest = 0;
    QByteArray report;
};

// script: a wrk script and its arguments, when the requests are made by one.
Run Wrk(const QString& wrk, const QString& url, double seconds, bool newConnections,
        qint64 serverPid, const QStringList& script = {}) {
    QStringList arguments = {"-t1", "-c16", "-d" + QString::number(int(seconds)) + "s"};
    if (newConnections)
        arguments << "-H"
                  << "Connection: close";
    if (!script.isEmpty()) arguments << "-s" << script.front();
    arguments << url;
    if (script.size() > 1) arguments << "--" << script.mid(1);
    const double cpuBefore = CpuSeconds(serverPid);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(wrk, arguments);
    process.waitForFinished(int(seconds * 1000) + 30000);
    const double cpu = CpuSeconds(serverPid) - cpuBefore;
    Run run;
    run.report = process.readAll();
    const QString text = QString::fromLatin1(run.report);
    const QRegularExpressionMatch rate =
        QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(text);
    const QRegularExpressionMatch count = QRegularExpression("([0-9]+) requests in").match(text);
    if (run.report.contains("Non-2xx") || !rate.hasMatch()) return run;
    run.perSecond = rate.captured(1).toDouble();
    const double requests = count.hasMatch() ? count.captured(1).toDouble() : 0;
    run.cpuMsPerRequest = requests > 0 ? cpu * 1000 / requests : 0;
    return run;
}

// One line for a TLS run against its plain run, and the figures; a run without an answer is a
// failure of the bench.
void Report(const QString& what, const Run& plain, const Run& tls, const char* goal, bool verbose,
            int* exitCode) {
    const double ratio = plain.perSecond > 0 ? tls.perSecond / plain.perSecond : 0;
    std::printf("%-70s plain %7.0f/s (%.3f ms CPU each)   TLS %7.0f/s (%.3f ms CPU each)   "
                "%.2fx\n",
                qPrintable(what), plain.perSecond, plain.cpuMsPerRequest, tls.perSecond,
                tls.cpuMsPerRequest, ratio);
    if (plain.perSecond == 0 || tls.perSecond == 0 || verbose) {
        std::printf("%s\n%s\n", plain.report.constData(), tls.report.constData());
        if (plain.perSecond == 0 || tls.perSecond == 0) *exitCode = 1;
    }
    Figure(QStringLiteral("directory tls: plain %1, requests/s").arg(what), plain.perSecond, "1/s");
    Figure(QStringLiteral("directory tls: TLS %1, requests/s").arg(what), tls.perSecond, "1/s");
    Figure(QStringLiteral("directory tls: CPU per plain request, %1").arg(what),
           plain.cpuMsPerRequest, "ms");
    Figure(QStringLiteral("directory tls: CPU per TLS request, %1").arg(what), tls.cpuMsPerRequest,
           "ms");
    Figure(QStringLiteral("directory tls: TLS / plain, %1").arg(what), ratio, "x", goal);
}

} // namespace

static int RunBench(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--serve")) return Serve(args);

    double seconds = 5;
    int users = 200;
    int freshLogins = 2000;
    if (Smoke()) {
        seconds = 1;
        freshLogins = 100;
    }
    QString wrk = QStandardPaths::findExecutable("wrk");
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--seconds") seconds = args[i + 1].toDouble();
        if (args[i] == "--users") users = args[i + 1].toInt();
        if (args[i] == "--fresh-logins") freshLogins = qMax(1, args[i + 1].toInt());
        if (args[i] == "--wrk") wrk = args[i + 1];
    }
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (wrk.isEmpty() || openssl.isEmpty()) {
        if (Smoke()) return BenchSkip("needs wrk and openssl (scripts/install-deps installs them)");
        std::printf("bench_directory_tls: needs wrk and openssl (scripts/install-deps installs "
                    "them)\n");
        return 0;
    }

    QTemporaryDir temp;
    const QString cert = temp.path() + "/cert.pem";
    const QString key = temp.path() + "/key.pem";
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!make.waitForFinished(30000) || make.exitCode() != 0) {
        std::fprintf(stderr, "openssl could not make a certificate:\n%s\n",
                     make.readAll().constData());
        return 1;
    }

    QProcess directory;
    directory.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    directory.start(app.applicationFilePath(),
                    {"--serve", "--data", temp.path() + "/data", "--cert", cert, "--key", key,
                     "--users", QString::number(users)});
    quint16 plainPort = 0, tlsPort = 0, fullPort = 0, freshPlainPort = 0, freshTlsPort = 0;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000 && plainPort == 0 &&
           directory.state() != QProcess::NotRunning) {
        directory.waitForReadyRead(200);
        while (directory.canReadLine()) {
            const QList<QByteArray> fields = directory.readLine().trimmed().split('\t');
            if (fields.value(0) == "listening") {
                plainPort = quint16(fields.value(1).toUInt());
                tlsPort = quint16(fields.value(2).toUInt());
                fullPort = quint16(fields.value(3).toUInt());
                freshPlainPort = quint16(fields.value(4).toUInt());
                freshTlsPort = quint16(fields.value(5).toUInt());
            }
        }
    }
    if (plainPort == 0 || tlsPort == 0 || fullPort == 0 || freshPlainPort == 0 ||
        freshTlsPort == 0) {
        std::fprintf(stderr, "the directory did not start\n");
        return 1;
    }
    const qint64 pid = directory.processId();
    const UserAnnounce user = BenchUser(1);
    const QString keepAlive =
        "/cgi-bin/login2?user=" + QString::fromLatin1(user.nick) +
        "&pass=pw&song_count=" + QString::number(user.songCount) +
        "&song_size=" + QString::number(user.sharedMB) + "&port=" + QString::number(user.port) +
        "&conn_type=" + QString::number(user.connType) + "&sec_pass=qvx&update=&";

    const QString login = QString(keepAlive).remove("&update=&");

    // Each request a login of a nick not seen before (a letter for the run and a number), and
    // the run stops after a fixed number of answers, so that the list each answer carries grows
    // the same way over the plain and the TLS run.
    const QString script = temp.path() + "/fresh.lua";
    {
        QFile file(script);
        const QString target =
            QString(login).replace("user=" + QString::fromLatin1(user.nick), "user=NICK");
        const QString text = "local letter, limit, sent, answered = 'a', 1, 0, 0\n"
                             "function init(args) letter = args[1]; limit = tonumber(args[2]) end\n"
                             "function request()\n"
                             "  sent = sent + 1\n"
                             "  local nick = string.format('%s%07d', letter, sent)\n"
                             "  return wrk.format('GET', (string.gsub('" +
                             target +
                             "', 'NICK', nick)))\n"
                             "end\n"
                             "function response(status, headers, body)\n"
                             "  answered = answered + 1\n"
                             "  if answered >= limit then wrk.thread:stop() end\n"
                             "end\n";
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(script));
            return 1;
        }
    }
    // Each TLS run against the plain run of the same requests. On the shared context wrk resumes
    // its session on every connection after its first; on the other port each one is a full
    // handshake on a context of its own.
    struct Case {
        const char* what;
        QString target;
        bool fresh;
        const char* tls;
        quint16 port;
        const char* goal;
    };
    const Case cases[] = {
        {"logins, a new connection each", login, true, "full handshakes, a context each", fullPort,
         ""},
        {"logins, a new connection each", login, true, "shared context, sessions resumed", tlsPort,
         ">=0.7"},
        {"keep-alives, a new connection each", keepAlive, true, "full handshakes, a context each",
         fullPort, ""},
        {"keep-alives, a new connection each", keepAlive, true, "shared context, sessions resumed",
         tlsPort, ""},
        {"keep-alives, connections kept open", keepAlive, false, "shared context", tlsPort, ""},
    };
    int exitCode = 0;
    QHash<QString, Run> plainRuns;
    for (const Case& c : cases) {
        const QString plainKey = c.target + (c.fresh ? "new" : "kept");
        if (!plainRuns.contains(plainKey))
            plainRuns[plainKey] =
                Wrk(wrk, "http://127.0.0.1:" + QString::number(plainPort) + c.target, seconds,
                    c.fresh, pid);
        const Run plain = plainRuns[plainKey];
        const Run tls = Wrk(wrk, "https://127.0.0.1:" + QString::number(c.port) + c.target, seconds,
                            c.fresh, pid);
        Report(QStringLiteral("%1 (TLS: %2)").arg(c.what, c.tls), plain, tls, c.goal,
               args.contains("--verbose"), &exitCode);
    }
    {
        // Logins of fresh nicks on connections kept open, each on its own directory.
        const QString what = QStringLiteral("logins of fresh nicks, connections kept open");
        const Run plain = Wrk(wrk, "http://127.0.0.1:" + QString::number(freshPlainPort) + login,
                              seconds, false, pid, {script, "p", QString::number(freshLogins)});
        const Run tls = Wrk(wrk, "https://127.0.0.1:" + QString::number(freshTlsPort) + login,
                            seconds, false, pid, {script, "t", QString::number(freshLogins)});
        Report(what + " (TLS: shared context)", plain, tls, ">=0.7", args.contains("--verbose"),
               &exitCode);
    }
    directory.terminate();
    directory.waitForFinished(5000);
    return exitCode;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
