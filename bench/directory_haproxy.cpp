// Keep-alives through HAProxy in front of two directory processes on one Redis, against the same
// sent straight to one of those processes: wrk with one thread and 16 connections for each, one
// after the other in the same run, and the CPU time each directory process spent per request.
// HAProxy passes each connection on with a PROXY v2 header and health checks the processes on
// /healthz: the shipped configuration (packaging/haproxy), here with a plain front, so that the
// figure is the balancing's and not TLS's (bench_directory_tls measures TLS).
//
//   bench_directory_haproxy [--seconds S] [--program PATH] [--wrk PATH] [--haproxy PATH]
//                           [--config FILE]
#include "BenchCommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

double CpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
}

int Status(quint16 port, const QByteArray& target) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000)) return 0;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
    QByteArray data;
    while (socket.waitForReadyRead(5000))
        data += socket.readAll();
    return data.startsWith("HTTP/1.1 ") ? data.mid(9, 3).toInt() : 0;
}

struct Run {
    double perSecond = 0;
    double requests = 0;
    QByteArray report;
};

Run Wrk(const QString& wrk, const QString& url, double seconds) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(wrk, {"-t1", "-c16", "-d" + QString::number(int(seconds)) + "s", url});
    process.waitForFinished(int(seconds * 1000) + 30000);
    Run run;
    run.report = process.readAll();
    const QString text = QString::fromLatin1(run.report);
    const auto rate = QRegularExpression("Requests/sec:\\s+([0-9.]+)").match(text);
    const auto count = QRegularExpression("([0-9]+) requests in").match(text);
    if (run.report.contains("Non-2xx") || !rate.hasMatch()) return run;
    run.perSecond = rate.captured(1).toDouble();
    run.requests = count.hasMatch() ? count.captured(1).toDouble() : 0;
    return run;
}

} // namespace

static int RunBench(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    double seconds = Smoke() ? 1 : 5;
    QString program =
        QFileInfo(app.applicationDirPath() + "/../server/quaver-directory").filePath();
    QString wrk = QStandardPaths::findExecutable("wrk");
    QString haproxy = QStandardPaths::findExecutable("haproxy", {"/usr/sbin", "/usr/bin"});
    QString config = QStringLiteral(QUAVER_HAPROXY_CFG);
    const QString redis = QStandardPaths::findExecutable("redis-server", {"/usr/bin", "/usr/sbin"});
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--seconds") seconds = args[i + 1].toDouble();
        if (args[i] == "--program") program = args[i + 1];
        if (args[i] == "--wrk") wrk = args[i + 1];
        if (args[i] == "--haproxy") haproxy = args[i + 1];
        if (args[i] == "--config") config = args[i + 1];
    }
    if (wrk.isEmpty() || haproxy.isEmpty() || redis.isEmpty() || !QFile::exists(program)) {
        if (Smoke())
            return BenchSkip("needs wrk, haproxy, redis-server and quaver-directory "
                             "(scripts/install-deps installs them)");
        std::printf("bench_directory_haproxy: needs wrk, haproxy, redis-server and "
                    "quaver-directory (scripts/install-deps installs them)\n");
        return 0;
    }
    QTemporaryDir temp;
    std::vector<std::unique_ptr<QProcess>> processes;
    const auto start = [&](const QString& path, const QStringList& arguments,
                           const QProcessEnvironment& env =
                               QProcessEnvironment::systemEnvironment()) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(path, arguments);
        process->waitForStarted(5000);
        processes.push_back(std::move(process));
        return processes.back().get();
    };
    const quint16 redisPort = FreePort();
    start(redis, {"--bind", "127.0.0.1", "--port", QString::number(redisPort), "--save", "",
                  "--appendonly", "no", "--dir", temp.path()});
    QThread::msleep(300);
    const QString url = "redis://127.0.0.1:" + QString::number(redisPort) + "/0";
    const quint16 portA = FreePort(), portB = FreePort(), front = FreePort();
    QProcess* a =
        start(program, {"--listen", "127.0.0.1:" + QString::number(portA), "--data",
                        temp.path() + "/a", "--redis", url, "--proxy-protocol", "127.0.0.1"});
    QProcess* b =
        start(program, {"--listen", "127.0.0.1:" + QString::number(portB), "--data",
                        temp.path() + "/b", "--redis", url, "--proxy-protocol", "127.0.0.1"});
    // The process alone, on the same Redis, that wrk reaches directly.
    const quint16 portC = FreePort();
    QProcess* c = start(program, {"--listen", "127.0.0.1:" + QString::number(portC), "--data",
                                  temp.path() + "/c", "--redis", url});
    // The shipped configuration, with a plain front instead of its TLS one.
    QFile shipped(config);
    if (!shipped.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(config));
        return 1;
    }
    QByteArray text = shipped.readAll();
    const QByteArray tlsFront = " ssl crt \"${QUAVER_CERT}\" alpn http/1.1";
    if (!text.contains(tlsFront)) {
        std::fprintf(stderr, "%s has no TLS front to replace\n", qPrintable(config));
        return 1;
    }
    text.replace(tlsFront, "");
    const QString conf = temp.path() + "/haproxy.cfg";
    QFile confFile(conf);
    confFile.open(QIODevice::WriteOnly);
    confFile.write(text);
    confFile.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUAVER_BIND", "127.0.0.1:" + QString::number(front));
    env.insert("QUAVER_DIR_A", "127.0.0.1:" + QString::number(portA));
    env.insert("QUAVER_DIR_B", "127.0.0.1:" + QString::number(portB));
    QProcess* balancerProcess = start(haproxy, {"-db", "-f", conf}, env);

    // One user logged in through HAProxy; its keep-alives are what both runs send.
    const QByteArray login = "/cgi-bin/login2?user=bench&pass=pw&song_count=1&song_size=1"
                             "&port=6000&conn_type=3&sec_pass=qvx";
    QElapsedTimer waited;
    waited.start();
    while (Status(front, login) != 200 && waited.elapsed() < 20000)
        QThread::msleep(100);
    // The process reached directly started at the same time and may still be opening its port.
    while (Status(portC, login) != 200 && waited.elapsed() < 30000)
        QThread::msleep(100);
    if (Status(portC, login) != 200) {
        std::fprintf(stderr, "the directories or HAProxy did not start\n");
        return 1;
    }
    const QString keepAlive = QString::fromLatin1(login) + "&update=&";

    const double cpuC0 = CpuSeconds(c->processId());
    const Run alone = Wrk(wrk, "http://127.0.0.1:" + QString::number(portC) + keepAlive, seconds);
    const double cpuAlone = CpuSeconds(c->processId()) - cpuC0;
    const double cpuA1 = CpuSeconds(a->processId()), cpuB1 = CpuSeconds(b->processId());
    const double cpuH1 = CpuSeconds(balancerProcess->processId());
    const Run balanced =
        Wrk(wrk, "http://127.0.0.1:" + QString::number(front) + keepAlive, seconds);
    const double cpuA = CpuSeconds(a->processId()) - cpuA1;
    const double cpuB = CpuSeconds(b->processId()) - cpuB1;
    const double cpuH = CpuSeconds(balancerProcess->processId()) - cpuH1;

    const double ratio = alone.perSecond > 0 ? balanced.perSecond / alone.perSecond : 0;
    const double perAlone = alone.requests > 0 ? cpuAlone * 1000 / alone.requests : 0;
    // Round robin: each process took about half of the requests.
    const double perA = balanced.requests > 0 ? cpuA * 1000 / (balanced.requests / 2) : 0;
    const double perB = balanced.requests > 0 ? cpuB * 1000 / (balanced.requests / 2) : 0;
    std::printf("one process alone      %8.0f/s  (%.3f ms CPU per request)\n", alone.perSecond,
                perAlone);
    const double perH = balanced.requests > 0 ? cpuH * 1000 / balanced.requests : 0;
    std::printf("HAProxy + 2 processes  %8.0f/s  (%.3f and %.3f ms CPU per request in the "
                "processes, %.3f ms in HAProxy)   %.2fx\n",
                balanced.perSecond, perA, perB, perH, ratio);
    Figure("directory haproxy: one process, keep-alives/s", alone.perSecond, "1/s");
    Figure("directory haproxy: HAProxy + 2 processes, keep-alives/s", balanced.perSecond, "1/s");
    Figure("directory haproxy: HAProxy + 2 / one process", ratio, "x", ">=0.9");
    Figure("directory haproxy: CPU per keep-alive, one process", perAlone, "ms");
    Figure("directory haproxy: CPU per keep-alive, process a behind HAProxy", perA, "ms");
    Figure("directory haproxy: CPU per keep-alive, process b behind HAProxy", perB, "ms");
    Figure("directory haproxy: CPU per keep-alive, HAProxy", perH, "ms");
    int exitCode = 0;
    if (alone.perSecond == 0 || balanced.perSecond == 0) {
        std::printf("%s\n%s\n", alone.report.constData(), balanced.report.constData());
        exitCode = 1;
    }
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
        (*it)->terminate();
        (*it)->waitForFinished(5000);
    }
    return exitCode;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
