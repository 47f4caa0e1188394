// The directory's resident memory while clients ask for a large static file and never read it,
// and a login's time from another address meanwhile.
//
//   bench_directory_static [--connections N] [--mb MB] [--hold S]
//
// The directory runs in a child process of this program with a --www folder holding one file of
// MB MiB (30 by default). N connections (200 by default) spread over loopback addresses as the
// connection caps allow (16 to an address, 64 to a /24) each send one request for the file and
// never read; after S seconds (3) the child's VmRSS and VmHWM are read, and a new user logs in
// from an address of its own.
#include "BenchCommon.h"
#include "DirectoryBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <vector>

namespace {

int Serve(const QStringList& args) {
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = args.value(args.indexOf("--data") + 1);
    options.wwwDir = args.value(args.indexOf("--www") + 1);
    options.hashIterations = 1;
    return ServeDirectory(options, {});
}

// A blocking connection to 127.0.0.1:port from the address from; -1 when it fails.
int ConnectFrom(const char* from, quint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // The client takes next to nothing, so the server's side must hold back.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const QByteArray& bytes) {
    return send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// One GET answered; its status line, or empty when none came within 10 s.
QByteArray StatusOf(const char* from, quint16 port, const QByteArray& target) {
    const int fd = ConnectFrom(from, port);
    if (fd < 0) return {};
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray data;
    if (SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")) {
        char buffer[4096];
        ssize_t got = 0;
        while (!data.contains("\r\n") && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            data.append(buffer, got);
    }
    close(fd);
    return data.left(data.indexOf("\r\n"));
}

} // namespace

static int RunBench(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--serve")) return Serve(args);

    int connections = 200;
    int mb = 30;
    double hold = 3;
    if (Smoke()) {
        connections = 40;
        mb = 4;
        hold = 1;
    }
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--connections") connections = args[i + 1].toInt();
        if (args[i] == "--mb") mb = args[i + 1].toInt();
        if (args[i] == "--hold") hold = args[i + 1].toDouble();
    }

    QTemporaryDir temp;
    const QString www = temp.path() + "/www";
    QDir().mkpath(www);
    {
        QFile big(www + "/big.bin");
        big.open(QIODevice::WriteOnly);
        const QByteArray block(1024 * 1024, 'b');
        for (int i = 0; i < mb; ++i)
            big.write(block);
    }

    QProcess directory;
    directory.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    directory.start(app.applicationFilePath(),
                    {"--serve", "--data", temp.path() + "/data", "--www", www});
    quint16 port = 0;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 && port == 0 && directory.state() != QProcess::NotRunning) {
        directory.waitForReadyRead(200);
        while (directory.canReadLine()) {
            const QList<QByteArray> fields = directory.readLine().trimmed().split('\t');
            if (fields.value(0) == "listening") port = quint16(fields.value(1).toUInt());
        }
    }
    if (port == 0) {
        std::fprintf(stderr, "the directory did not start\n");
        return 1;
    }
    const qint64 pid = directory.processId();
    const long idleKiB = StatusKiB(pid, "VmRSS:");

    // 16 connections to an address, four addresses to a /24: within every cap.
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < connections; ++i) {
        const QByteArray from = "127.0." + QByteArray::number(100 + i / 64) + "." +
                                QByteArray::number(1 + (i % 64) / 16);
        const int fd = ConnectFrom(from.constData(), port);
        if (fd < 0 || !SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: bench\r\n\r\n")) {
            ++refused;
            if (fd >= 0) close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    QThread::msleep(ulong(hold * 1000));
    const long heldKiB = StatusKiB(pid, "VmRSS:");
    const long peakKiB = StatusKiB(pid, "VmHWM:");

    QElapsedTimer login;
    login.start();
    const QByteArray status =
        StatusOf("127.0.99.1", port,
                 "/cgi-bin/login2?user=newcomer&pass=pw&song_count=1&song_size=1&port=6000"
                 "&conn_type=7&sec_pass=qvx");
    const double loginMs = login.nsecsElapsed() / 1e6;

    for (const int fd : fds)
        close(fd);
    directory.kill();
    directory.waitForFinished(5000);

    std::printf("%d connections asking for a %d MiB file and never reading (%d refused)\n",
                connections, mb, refused);
    std::printf("directory resident: %.1f MB idle, %.1f MB while they wait, peak %.1f MB\n",
                idleKiB / 1024.0, heldKiB / 1024.0, peakKiB / 1024.0);
    std::printf("a login from elsewhere meanwhile: %s in %.1f ms\n", status.constData(), loginMs);
    Figure("directory static: resident memory gained by non-reading clients of a large file",
           (heldKiB - idleKiB) / 1024.0, "MB", "<64");
    Figure("directory static: a login meanwhile", status.contains(" 200 ") ? loginMs : 1e9, "ms",
           "<1000");
    return status.contains(" 200 ") ? 0 : 1;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
