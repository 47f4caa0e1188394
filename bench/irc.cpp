// Memory of one IRC client taking a million channel lines from a real ngircd: a second process
// (forked before anything else starts) joins the channel and sends the lines as fast as the
// client takes them; this process runs the client and reads its resident size (VmRSS) once it
// has joined and again after the last line.
//
// The sender keeps at most kWindow lines ahead of what the client has taken (a counter the two
// processes share): ngircd closes a client whose queue of lines to send outgrows its limit
// ("Write buffer space exhausted", 32 KB), so a sender that ran ahead of a client slowed down by
// other work on the machine made the server drop the client, and the run waited for lines that
// never came until its time-out.
//
// bench_irc [--smoke] [--lines N] [--ngircd PATH]
#include "BenchCommon.h"

#include "chat/IRCClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Lines the sender may be ahead of the client: about 250 KB, which the sockets' buffers hold
// besides ngircd's own 32 KB queue for the client. (With 1,000 the relay stalled here: ngircd
// seems to hold back part of a sender's last batch until more comes.)
constexpr long kWindow = 2500;

bool SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The sending side, in its own process with plain sockets: registers, joins, waits until the
// receiver has joined, sends the lines and quits.
int Sender(const char* address, int port, long lines, const std::atomic<long>* taken) {
    int fd = -1;
    for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
            ::usleep(50000);
        }
    }
    if (fd < 0) return 1;
    SendAll(fd, "NICK sender\r\nUSER sender 0 * :bench\r\nJOIN #bench\r\n");
    std::string in;
    char buffer[4096];
    // The receiver's JOIN is relayed to the channel's members.
    while (in.find("JOIN") == std::string::npos || in.find(":receiver!") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 1;
        in.append(buffer, size_t(n));
        if (in.size() > 1 << 20) in.erase(0, in.size() - 4096);
    }
    std::string batch;
    for (long i = 1; i <= lines; ++i) {
        batch += "PRIVMSG #bench :line " + std::to_string(i) +
                 " of the bench, a chat line of a usual length\r\n";
        if (batch.size() > 60000 || i == lines) {
            // The client is left to catch up with all but a window first (for at most 2 s
            // without progress: a server that holds lines back must not stop the run).
            long seen = taken->load(std::memory_order_relaxed);
            for (int idle = 0; i - seen > kWindow && idle < 10000; ++idle) {
                ::usleep(200);
                const long now = taken->load(std::memory_order_relaxed);
                if (now != seen) idle = 0;
                seen = now;
            }
            if (!SendAll(fd, batch)) return 1;
            batch.clear();
            // Keep the server's answers (none expected) from filling the socket.
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
    }
    SendAll(fd, "QUIT :done\r\n");
    ::sleep(1);
    ::close(fd);
    return 0;
}

} // namespace

static int RunBench(int argc, char** argv) {
    long lines = Smoke() ? 20000 : 1000000;
    QString ngircd = QStringLiteral("/usr/sbin/ngircd");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--ngircd") == 0) ngircd = QString::fromLocal8Bit(argv[i + 1]);
    }
    const char* address = "127.0.32.1";
    const int port = 16000 + int(::getpid() % 3000);
    // The client's count of lines taken, shared with the sender.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    auto* taken = new (shared) std::atomic<long>(0);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(Sender(address, port, lines, taken));

    QCoreApplication app(argc, argv);
    if (!QFile::exists(ngircd)) {
        std::fprintf(stderr, "no ngircd at %s\n", qPrintable(ngircd));
        ::kill(child, SIGTERM);
        if (Smoke()) return BenchSkip("ngircd is not installed (scripts/install-deps)");
        return 1;
    }
    QTemporaryDir folder;
    QFile conf(folder.path() + "/ngircd.conf");
    conf.open(QIODevice::WriteOnly);
    conf.write("[Global]\nName = irc.bench\nInfo = bench\nListen = " + QByteArray(address) +
               "\nPorts = " + QByteArray::number(port) +
               "\n[Limits]\nMaxPenaltyTime = 0\n[Options]\nPAM = no\nDNS = no\nIdent = no\n");
    conf.close();
    QProcess server;
    server.start(ngircd, {"-n", "-f", conf.fileName()});
    if (!server.waitForStarted(5000)) return 1;

    TIRCClient client;
    client.SetNick("receiver");
    client.SetUsername("receiver");
    client.SetRealName("bench");
    client.SetServer(address);
    client.SetPort(QByteArray::number(port));
    long received = 0, atStart = -1;
    bool joined = false;
    QObject::connect(&client, &TIRCClient::OnStateChange, &client, [&] {
        if (client.State() == TIRCState::Connected && !joined) {
            joined = true;
            client.Join("#bench");
        }
    });
    QObject::connect(&client, &TIRCClient::OnMessage, &client,
                     [&](TUser*, TChannel*, const QByteArray&) {
                         if (++received == 1) atStart = StatusKiB(0, "VmRSS:");
                         taken->store(received, std::memory_order_relaxed);
                         if (received == lines) QCoreApplication::quit();
                     });
    QElapsedTimer timer;
    timer.start();
    // The server takes a moment to listen: try again until the client is on.
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, [&] {
        if (client.State() == TIRCState::Disconnected) client.Connect();
        if (timer.elapsed() > 600000) QCoreApplication::quit();
    });
    retry.start(200);
    client.Connect();
    app.exec();
    const double seconds = double(timer.elapsed()) / 1000;
    const long atEnd = StatusKiB(0, "VmRSS:");
    const long peak = StatusKiB(0, "VmHWM:");
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    server.terminate();
    server.waitForFinished(3000);

    const bool complete = received == lines;
    std::printf("IRC client: %ld of %ld channel lines in %.1f s; resident at the first line %.1f "
                "MB, after the last %.1f MB, peak %.1f MB%s\n",
                received, lines, seconds, atStart / 1024.0, atEnd / 1024.0, peak / 1024.0,
                complete ? "" : " (INCOMPLETE)");
    const char* tag = complete ? "" : " (INCOMPLETE)";
    Figure(QStringLiteral("irc: client resident at the first line%1").arg(tag), atStart / 1024.0,
           "MB");
    Figure(QStringLiteral("irc: client resident after %1 lines%2").arg(lines).arg(tag),
           atEnd / 1024.0, "MB");
    Figure(QStringLiteral("irc: growth over %1 lines%2").arg(lines).arg(tag),
           (atEnd - atStart) / 1024.0, "MB", "<5");
    return complete ? 0 : 1;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
