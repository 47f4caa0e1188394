// The directory's own HTTP serving against nginx serving the same files in the same run: wrk
// with one thread and 16 connections against each, one worker each (the directory's one event
// loop, nginx with one worker process). Three answers: a small static file, a 1.2 MB file (the
// size of a zipped list of 100,000 users: the zip itself), and a login of a user online that is
// answered with that zipped list from the cache.
//
//   bench_directory_http [--seconds S] [--users N] [--nginx PATH] [--wrk PATH]
//
// The directory runs in a child process of this program (with 100,000 users marked online at its
// start), nginx from its Debian package with a configuration written here, both on 127.0.0.1.
#include "BenchCommon.h"
#include "DirectoryBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

// User i of the network the bench serves, from the load client's address.
UserAnnounce BenchUser(int i) {
    return ::BenchUser(i, "127.0.0.1", 100 + i % 900, 400 + i % 3000);
}

int Serve(const QStringList& args) {
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = args.value(args.indexOf("--data") + 1);
    options.wwwDir = args.value(args.indexOf("--www") + 1);
    options.hashIterations = 1;
    options.expireSeconds = 24 * 3600;
    const int users = args.value(args.indexOf("--users") + 1).toInt();
    QList<UserAnnounce> list;
    for (int i = 0; i < users; ++i)
        list << BenchUser(i);
    return ServeDirectory(options, list);
}

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One GET answered whole; its body.
QByteArray Fetch(quint16 port, const QByteArray& target) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return {};
    socket.write("GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
    QByteArray data;
    while (socket.waitForReadyRead(10000) || socket.bytesAvailable())
        data += socket.readAll();
    data += socket.readAll();
    const qsizetype end = data.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : data.mid(end + 4);
}

// Requests per second that wrk reached, and its whole report.
double Wrk(const QString& wrk, const QString& url, double seconds, QByteArray* report) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(wrk, {"-t1", "-c16", "-d" + QString::number(int(seconds)) + "s", url});
    process.waitForFinished(int(seconds * 1000) + 30000);
    *report = process.readAll();
    const QRegularExpressionMatch match =
        QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(QString::fromLatin1(*report));
    if (report->contains("Non-2xx")) return 0;
    return match.hasMatch() ? match.captured(1).toDouble() : 0;
}

} // namespace

static int RunBench(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--serve")) return Serve(args);

    double seconds = 5;
    int users = 100000;
    if (Smoke()) {
        seconds = 1;
        users = 2000;
    }
    QString nginx = "/usr/sbin/nginx";
    QString wrk = QStandardPaths::findExecutable("wrk");
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--seconds") seconds = args[i + 1].toDouble();
        if (args[i] == "--users") users = args[i + 1].toInt();
        if (args[i] == "--nginx") nginx = args[i + 1];
        if (args[i] == "--wrk") wrk = args[i + 1];
    }
    if (wrk.isEmpty() || !QFile::exists(nginx)) {
        if (Smoke()) return BenchSkip("needs wrk and nginx (scripts/install-deps installs them)");
        std::printf("bench_directory_http: needs wrk and nginx (scripts/install-deps installs "
                    "them)\n");
        return 0;
    }

    QTemporaryDir temp;
    const QString www = temp.path() + "/www";
    QDir().mkpath(www);
    QFile small(www + "/quaverver.txt");
    small.open(QIODevice::WriteOnly);
    small.write("4.0\tQuaver 4.0\thttp://127.0.0.1:8040/quaver/\r\n");
    small.close();

    QProcess directory;
    directory.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    directory.start(app.applicationFilePath(), {"--serve", "--data", temp.path() + "/data", "--www",
                                                www, "--users", QString::number(users)});
    quint16 directoryPort = 0;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000 && directoryPort == 0 &&
           directory.state() != QProcess::NotRunning) {
        directory.waitForReadyRead(200);
        while (directory.canReadLine()) {
            const QList<QByteArray> fields = directory.readLine().trimmed().split('\t');
            if (fields.value(0) == "listening") directoryPort = quint16(fields.value(1).toUInt());
        }
    }
    if (directoryPort == 0) {
        std::fprintf(stderr, "the directory did not start\n");
        return 1;
    }
    // The zipped list a login is answered with, as a file for both to serve.
    const QByteArray login = "/cgi-bin/login2?user=u000001&pass=pw&song_count=" +
                             QByteArray::number(BenchUser(1).songCount) +
                             "&song_size=" + QByteArray::number(BenchUser(1).sharedMB) +
                             "&port=" + QByteArray::number(BenchUser(1).port) +
                             "&conn_type=" + QByteArray::number(BenchUser(1).connType) +
                             "&sec_pass=qvx";
    const QByteArray zip = Fetch(directoryPort, login);
    QFile list(www + "/list.zip");
    list.open(QIODevice::WriteOnly);
    list.write(zip);
    list.close();
    std::printf("zipped list of %d users: %lld bytes\n", users, qint64(zip.size()));

    const quint16 nginxPort = FreePort();
    const QString conf = temp.path() + "/nginx.conf";
    QFile confFile(conf);
    confFile.open(QIODevice::WriteOnly);
    const QByteArray t = temp.path().toUtf8();
    confFile.write("worker_processes 1;\ndaemon off;\nmaster_process off;\npid " + t +
                   "/nginx.pid;\nerror_log " + t +
                   "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n"
                   "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                   "  keepalive_requests 100000000;\n  client_body_temp_path " +
                   t + "/body;\n  proxy_temp_path " + t + "/proxy;\n  fastcgi_temp_path " + t +
                   "/fastcgi;\n  uwsgi_temp_path " + t + "/uwsgi;\n  scgi_temp_path " + t +
                   "/scgi;\n  types { text/plain txt; application/zip zip; }\n"
                   "  server { listen 127.0.0.1:" +
                   QByteArray::number(nginxPort) +
                   ";\n"
                   "    root " +
                   www.toUtf8() + "; }\n}\n");
    confFile.close();
    QProcess nginxProcess;
    nginxProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    nginxProcess.start(nginx, {"-p", temp.path(), "-c", conf});
    waited.restart();
    while (waited.elapsed() < 10000 && Fetch(nginxPort, "/quaverver.txt").isEmpty())
        QThread::msleep(50);

    struct Case {
        const char* what;
        QByteArray directoryTarget;
        QByteArray nginxTarget;
    };
    const Case cases[] = {
        {"small file", "/quaverver.txt", "/quaverver.txt"},
        {"1.2 MB file", "/list.zip", "/list.zip"},
        {"login answered with the cached zipped list", login, "/list.zip"},
    };
    int exitCode = 0;
    for (const Case& c : cases) {
        QByteArray reportDirectory, reportNginx;
        const double ours = Wrk(wrk,
                                "http://127.0.0.1:" + QString::number(directoryPort) +
                                    QString::fromLatin1(c.directoryTarget),
                                seconds, &reportDirectory);
        const double theirs = Wrk(wrk,
                                  "http://127.0.0.1:" + QString::number(nginxPort) +
                                      QString::fromLatin1(c.nginxTarget),
                                  seconds, &reportNginx);
        std::printf("%-44s directory %9.0f/s   nginx %9.0f/s   %.2fx\n", c.what, ours, theirs,
                    theirs > 0 ? ours / theirs : 0.0);
        if (ours == 0 || theirs == 0) {
            std::printf("%s\n%s\n", reportDirectory.constData(), reportNginx.constData());
            exitCode = 1;
        }
        Figure(QStringLiteral("directory http: %1, requests/s").arg(c.what), ours, "1/s");
        Figure(QStringLiteral("directory http: %1 / nginx").arg(c.what),
               theirs > 0 ? ours / theirs : 0.0, "x", ">=0.8");
    }
    nginxProcess.terminate();
    nginxProcess.waitForFinished(5000);
    directory.terminate();
    directory.waitForFinished(5000);
    return exitCode;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
