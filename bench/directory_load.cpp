// The directory under the load of a whole network: 100,000 users online, each keeping alive,
// while 1% of them change per minute. The servers run as child processes; this process is the
// load client, one event loop of plain non-blocking sockets that sends keep-alives as fast as the
// servers answer them, spread over the servers as a load balancer would.
//
//   bench_directory_load [--users N] [--seconds S] [--connections C] [--configs LIST]
//                        [--redis-server PATH] [--fill preload|login] [--login-seconds S]
//                        [--warm-up KEEPALIVES]
//   LIST: memory,redis,redis2 (default all; the Redis ones need redis-server)
//
// Churn is counted per keep-alive, not per second of the run: a real client asks every 120 s, so
// with N users online the directory answers N/120 keep-alives per second while N/100/60 users
// change per second, one change for every 50 keep-alives. Sending one change with every 50th
// keep-alive keeps each answer as large as it would be at the real pace (about N/50 changed lines
// since the same user's previous keep-alive), however fast the bench runs.
#include "BenchCommon.h"
#include "DirectoryBench.h"

#include "DirectoryServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kKeepAlivesPerChange = 50;

qint64 NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU seconds (user + system) a process has used so far; -1 when it cannot be read.
double CpuSeconds(qint64 pid) {
    QFile stat(pid == 0 ? QStringLiteral("/proc/self/stat")
                        : QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    // The name in parentheses may hold blanks: fields are counted after its closing one.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

quint16 FreePort(const char* address) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QString::fromLatin1(address)), 0)) return 0;
    return probe.serverPort();
}

// ---- the servers, each in a child process running this program with --serve ----

// User i as the load client announces it (LoadClient::Target), from the client's address.
UserAnnounce BenchUser(int i, int songs) {
    return ::BenchUser(i, "127.0.0.1", songs, 40);
}

int Serve(const QStringList& args) {
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = args.value(args.indexOf("--data") + 1);
    if (args.contains("--redis")) options.redisUrl = args.value(args.indexOf("--redis") + 1);
    // The bench measures keep-alives, not password hashes or the guessing brakes.
    options.hashIterations = 1;
    options.loginsPerAddress = {1e9, 1e9};
    options.guessesPerNick = {1e9, 1e9};
    options.maxPendingHashes = 100000;
    // The load client stands for a whole network from one address.
    options.maxConnectionsPerSource = 1 << 20;
    options.maxConnectionsPerNetwork = 1 << 20;
    // Nobody may expire while the bench runs slower than real clients would ask.
    options.expireSeconds = 24 * 3600;
    QList<UserAnnounce> list;
    if (args.contains("--preload")) {
        const int users = args.value(args.indexOf("--preload") + 1).toInt();
        list.reserve(users);
        for (int i = 0; i < users; ++i)
            list << BenchUser(i, 10);
    }
    return ServeDirectory(options, std::move(list));
}

struct Child {
    std::unique_ptr<QProcess> process;
    quint16 port = 0;
};

bool StartChild(Child& child, const QString& program, const QStringList& args,
                const QByteArray& readyPrefix) {
    child.process = std::make_unique<QProcess>();
    child.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.process->start(program, args);
    if (!child.process->waitForStarted(10000)) return false;
    QElapsedTimer waited;
    waited.start();
    // A server that fills a million users first takes minutes; one that died is seen at once.
    while (waited.elapsed() < 30 * 60 * 1000) {
        if (child.process->canReadLine()) {
            const QByteArray line = child.process->readLine().trimmed();
            if (line.startsWith(readyPrefix)) {
                child.port = quint16(line.split('\t').value(1).toUInt());
                return true;
            }
            continue;
        }
        if (child.process->state() != QProcess::Running) return false;
        child.process->waitForReadyRead(100);
    }
    return false;
}

void StopChild(Child& child) {
    if (!child.process) return;
    child.process->terminate();
    if (!child.process->waitForFinished(10000)) {
        child.process->kill();
        child.process->waitForFinished(5000);
    }
    child.process.reset();
}

// ---- the load client ----

struct Connection {
    int fd = -1;
    int server = 0;
    std::string out;
    size_t outSent = 0;
    std::string head;     // response head being read
    qint64 bodyLeft = -1; // body bytes still to come; -1 while the head is read
    int status = 0;
    qint64 sentNs = 0;
    bool keepAlive = false; // what the request in flight is
    bool watchingOut = true;
};

class LoadClient {
public:
    LoadClient(std::vector<quint16> ports, int users, int connections)
        : m_ports(std::move(ports)), m_users(users), m_songs(size_t(users), 10),
          m_connections(size_t(connections)) {
        m_epoll = epoll_create1(0);
    }
    ~LoadClient() {
        for (Connection& c : m_connections)
            if (c.fd >= 0) close(c.fd);
        close(m_epoll);
    }

    struct Result {
        qint64 done = 0, errors = 0, bytes = 0;
        std::vector<qint64> latenciesNs;
        double seconds = 0;
    };

    // Logs every user in once (the full list each time).
    Result Fill() { return Run(false, m_users, 0); }
    // Keep-alives, user after user, for count requests or until seconds have passed.
    Result KeepAlives(qint64 count, double seconds) { return Run(true, count, seconds); }
    // Logins for seconds, each by a user whose record changed: every one finds the list moved
    // since the one before.
    Result ChangingLogins(double seconds) {
        m_changeEachLogin = true;
        Result result = Run(false, 1LL << 40, seconds);
        m_changeEachLogin = false;
        return result;
    }

private:
    QByteArray Target(int user, bool update) const {
        QByteArray target = "/cgi-bin/login2?user=u" +
                            QByteArray::number(user).rightJustified(6, '0') +
                            "&pass=pw&song_count=" + QByteArray::number(m_songs[size_t(user)]) +
                            "&song_size=40&port=" + QByteArray::number(5000 + user % 10000) +
                            "&conn_type=" + QByteArray::number(user % 10) + "&sec_pass=qvx";
        if (update) target += "&update=&";
        return target;
    }

    bool Open(Connection& c, int server) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) return false;
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(m_ports[size_t(server)]);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connect(c.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        c.server = server;
        c.watchingOut = true;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.ptr = &c;
        return epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &event) == 0;
    }

    void Reopen(Connection& c) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        Open(c, c.server);
    }

    void Issue(Connection& c, bool update) {
        int user = 0;
        if (update && m_issued % kKeepAlivesPerChange == kKeepAlivesPerChange - 1) {
            // A user somewhere rescans: a change every other client is told of.
            user = int(QRandomGenerator::global()->bounded(m_users));
            ++m_songs[size_t(user)];
        } else {
            user = int(m_cursor++ % m_users);
            if (!update && m_changeEachLogin) ++m_songs[size_t(user)];
        }
        ++m_issued;
        c.out = "GET " + Target(user, update).toStdString() + " HTTP/1.1\r\nHost: bench\r\n\r\n";
        c.outSent = 0;
        c.head.clear();
        c.bodyLeft = -1;
        c.status = 0;
        c.sentNs = NowNs();
        c.keepAlive = update;
        Flush(c);
    }

    // Sends what is left of the request; the socket is watched for room only while some is.
    void Flush(Connection& c) {
        while (c.outSent < c.out.size()) {
            const ssize_t n =
                send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
            if (n <= 0) break;
            c.outSent += size_t(n);
        }
        const bool waiting = c.outSent < c.out.size();
        if (waiting == c.watchingOut) return;
        c.watchingOut = waiting;
        epoll_event event{};
        event.events = EPOLLIN | (waiting ? EPOLLOUT : 0u);
        event.data.ptr = &c;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
    }

    // Reads what arrived; true when the answer is complete.
    bool Read(Connection& c, Result& result, bool* failed) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                *failed = true;
                return false;
            }
            if (n < 0) return false;
            result.bytes += n;
            const char* p = buffer;
            qint64 left = n;
            if (c.bodyLeft < 0) {
                c.head.append(p, size_t(n));
                const size_t end = c.head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                c.status = std::atoi(c.head.c_str() + 9);
                const size_t length = c.head.find("Content-Length: ");
                c.bodyLeft =
                    length == std::string::npos ? 0 : std::atoll(c.head.c_str() + length + 16);
                left = qint64(c.head.size() - end - 4);
                c.head.clear();
            }
            c.bodyLeft -= left;
            if (c.bodyLeft <= 0) return true;
        }
    }

    Result Run(bool update, qint64 count, double seconds) {
        Result result;
        m_issued = 0;
        const qint64 start = NowNs();
        const qint64 end = seconds > 0 ? start + qint64(seconds * 1e9) : 0;
        qint64 issued = 0;
        int busy = 0;
        for (size_t i = 0; i < m_connections.size(); ++i) {
            Connection& c = m_connections[i];
            if (c.fd < 0 && !Open(c, int(i % m_ports.size()))) continue;
            if (issued < count) {
                Issue(c, update);
                ++issued;
                ++busy;
            }
        }
        epoll_event events[256];
        while (busy > 0) {
            const int n = epoll_wait(m_epoll, events, 256, 1000);
            for (int k = 0; k < n; ++k) {
                Connection& c = *static_cast<Connection*>(events[k].data.ptr);
                if (events[k].events & EPOLLOUT) Flush(c);
                if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
                bool failed = false;
                const bool complete = Read(c, result, &failed);
                if (!complete && !failed) continue;
                if (failed) {
                    ++result.errors;
                    Reopen(c);
                } else if (c.status != 200) {
                    ++result.errors;
                } else {
                    ++result.done;
                    result.latenciesNs.push_back(NowNs() - c.sentNs);
                }
                const bool more = issued < count && (end == 0 || NowNs() < end);
                if (more) {
                    Issue(c, update);
                    ++issued;
                } else {
                    --busy;
                }
            }
        }
        result.seconds = double(NowNs() - start) / 1e9;
        return result;
    }

    std::vector<quint16> m_ports;
    int m_users;
    std::vector<int> m_songs;
    std::vector<Connection> m_connections;
    int m_epoll = -1;
    qint64 m_cursor = 0;
    qint64 m_issued = 0;
    bool m_changeEachLogin = false;
};

double Percentile(std::vector<qint64> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return double(values[index]) / 1e6;
}

struct Config {
    QString name; // memory, redis, redis2
    int servers = 1;
    bool redis = false;
};

struct Options {
    int users = 100000;
    double seconds = 20;
    int connections = 32;
    QStringList configs = {"memory", "redis", "redis2"};
    QString redisServer = "redis-server";
    // preload: the first server marks every user online at its start, each as having been
    // sent the full list; login: every user logs in over HTTP first (minutes for 100,000, as
    // each login is answered with the full list).
    QString fill = "preload";
    // Logins after the keep-alives, for this long (0: none).
    double loginSeconds = 10;
    // Keep-alives before the measured ones (-1: one per user, so that every answer carries a
    // full interval's changes).
    qint64 warmUp = -1;
};

// One configuration: its servers (and Redis) started afresh, filled, warmed up, measured.
bool RunConfig(const Config& config, const Options& options, const QString& self) {
    std::printf("\n== %s: %d server process%s%s, %d users, %d connections\n",
                qPrintable(config.name), config.servers, config.servers > 1 ? "es" : "",
                config.redis ? " on one Redis" : " (memory and SQLite)", options.users,
                options.connections);
    // The database on tmpfs where there is one: registering 100,000 nicks is setup, not the
    // figure, and need not wait for a disk.
    const QString tempRoot =
        QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QTemporaryDir temp(tempRoot + "/quaver-bench-XXXXXX");
    Child redis;
    QString url;
    if (config.redis) {
        const quint16 port = FreePort("127.0.0.1");
        const QString conf = temp.path() + "/redis.conf";
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly)) return false;
        file.write("bind 127.0.0.1\nport " + QByteArray::number(port) +
                   "\nsave \"\"\nappendonly no\ndaemonize no\nlogfile \"\"\ndir " +
                   temp.path().toUtf8() + "\n");
        file.close();
        redis.process = std::make_unique<QProcess>();
        redis.process->setProcessChannelMode(QProcess::MergedChannels);
        redis.process->start(options.redisServer, {conf});
        if (!redis.process->waitForStarted(5000)) {
            std::printf("cannot start %s: skipped\n", qPrintable(options.redisServer));
            return true;
        }
        QElapsedTimer waited;
        waited.start();
        QByteArray log;
        while (waited.elapsed() < 10000 && !log.contains("Ready to accept connections")) {
            redis.process->waitForReadyRead(100);
            log += redis.process->readAll();
        }
        url = QStringLiteral("redis://127.0.0.1:%1").arg(port);
    }
    std::vector<Child> servers(size_t(config.servers));
    std::vector<quint16> ports;
    QElapsedTimer filling;
    filling.start();
    double fillSeconds = 0;
    for (int i = 0; i < config.servers; ++i) {
        QStringList args = {"--serve", "--data", temp.path() + "/data" + QString::number(i)};
        if (config.redis) args << "--redis" << url;
        // One process fills the network; a second one on the same store finds it full.
        if (i == 0 && options.fill == "preload")
            args << "--preload" << QString::number(options.users);
        if (!StartChild(servers[size_t(i)], self, args, "listening")) {
            std::fprintf(stderr, "server %d did not start\n", i);
            for (Child& child : servers)
                StopChild(child);
            StopChild(redis);
            return false;
        }
        ports.push_back(servers[size_t(i)].port);
        if (i == 0) fillSeconds = double(filling.elapsed()) / 1000;
        // A later process on the same Redis builds its copy of the list before it listens.
        if (i > 0) {
            const double startSeconds = double(filling.elapsed()) / 1000 - fillSeconds;
            std::printf("server %d: listening %.1f s after the first\n", i, startSeconds);
            Figure(QStringLiteral("directory load, %1: start of server %2 next to the full store")
                       .arg(config.name)
                       .arg(i),
                   startSeconds, "s");
        }
    }

    LoadClient client(ports, options.users, options.connections);
    if (options.fill == "login") {
        const LoadClient::Result fill = client.Fill();
        std::printf("fill: %lld logins in %.1f s (%lld failed), %.0f MB of answers\n", fill.done,
                    fill.seconds, fill.errors, double(fill.bytes) / 1e6);
        fillSeconds = fill.seconds;
    } else {
        std::printf("fill: %d users online in %.1f s (the first server's start with them)\n",
                    options.users, fillSeconds);
    }
    // One keep-alive per user, so that every answer from here on carries a full interval's
    // changes.
    const LoadClient::Result warm =
        client.KeepAlives(options.warmUp >= 0 ? options.warmUp : options.users, 0);
    std::printf("warm-up: %lld keep-alives in %.1f s (%lld failed), %.0f bytes per answer\n",
                warm.done, warm.seconds, warm.errors,
                warm.done > 0 ? double(warm.bytes) / double(warm.done) : 0.0);

    std::vector<double> cpuBefore;
    for (const Child& child : servers)
        cpuBefore.push_back(CpuSeconds(child.process->processId()));
    const double redisBefore = config.redis ? CpuSeconds(redis.process->processId()) : 0;
    const double selfBefore = CpuSeconds(0);
    const LoadClient::Result run = client.KeepAlives(1LL << 40, options.seconds);
    double serverCpu = 0;
    for (size_t i = 0; i < servers.size(); ++i)
        serverCpu += CpuSeconds(servers[i].process->processId()) - cpuBefore[i];
    const double redisCpu = config.redis ? CpuSeconds(redis.process->processId()) - redisBefore : 0;
    const double selfCpu = CpuSeconds(0) - selfBefore;

    const double rate = run.seconds > 0 ? double(run.done) / run.seconds : 0;
    const double median = Percentile(run.latenciesNs, 0.5);
    const double p99 = Percentile(run.latenciesNs, 0.99);
    const double cpuPer = run.done > 0 ? serverCpu / double(run.done) * 1e6 : 0;
    const double redisPer = run.done > 0 ? redisCpu / double(run.done) * 1e6 : 0;
    std::printf("measured: %lld keep-alives in %.1f s (%lld failed), %.0f bytes per answer\n",
                run.done, run.seconds, run.errors,
                run.done > 0 ? double(run.bytes) / double(run.done) : 0.0);
    std::printf("  %.0f keep-alives/s, median %.2f ms, p99 %.2f ms\n", rate, median, p99);
    std::printf("  server CPU %.1f s (%.0f us per keep-alive, %.0f%% of one core per process)\n",
                serverCpu, cpuPer, 100.0 * serverCpu / run.seconds / config.servers);
    if (config.redis)
        std::printf("  redis-server CPU %.1f s (%.0f us per keep-alive)\n", redisCpu, redisPer);
    std::printf("  load client CPU %.1f s\n", selfCpu);

    // Resident memory once everyone is online and has been answered: per online user, of each
    // server process and of Redis.
    long serverKiB = 0;
    for (const Child& child : servers)
        serverKiB = qMax(serverKiB, StatusKiB(child.process->processId(), "VmRSS:"));
    const long redisKiB = config.redis ? StatusKiB(redis.process->processId(), "VmRSS:") : 0;
    const double serverPerUser = double(serverKiB) * 1024 / options.users;
    const double redisPerUser = double(redisKiB) * 1024 / options.users;
    const double bytesPerSecond = run.seconds > 0 ? double(run.bytes) / run.seconds : 0;
    std::printf("  resident: server %.1f MB (%.0f bytes per online user)", serverKiB / 1024.0,
                serverPerUser);
    if (config.redis)
        std::printf(", redis-server %.1f MB (%.0f bytes per online user)", redisKiB / 1024.0,
                    redisPerUser);
    if (servers.size() > 1) {
        std::printf("\n  resident of each server:");
        for (size_t i = 0; i < servers.size(); ++i) {
            const long kib = StatusKiB(servers[i].process->processId(), "VmRSS:");
            std::printf(" %.1f MB (%.0f bytes per online user)%s", kib / 1024.0,
                        double(kib) * 1024 / options.users,
                        i == 0 && options.fill == "preload" ? ", the one that filled," : "");
        }
    }
    std::printf("\n  answers sent: %.1f MB/s\n", bytesPerSecond / 1e6);

    const QString prefix = "directory load, " + config.name + ": ";
    Figure(prefix + "time to fill", fillSeconds, "s");
    Figure(prefix + "server resident per online user", serverPerUser, "bytes", "<1024");
    if (config.redis)
        Figure(prefix + "redis-server resident per online user", redisPerUser, "bytes");
    Figure(prefix + "answers sent", bytesPerSecond / 1e6, "MB/s");
    Figure(prefix + "keep-alives per second", rate, "1/s");
    Figure(prefix + "median answer", median, "ms");
    Figure(prefix + "p99 answer", p99, "ms");
    Figure(prefix + "server CPU per keep-alive", cpuPer, "us", "<=70");
    if (config.redis) Figure(prefix + "redis-server CPU per keep-alive", redisPer, "us");

    // Logins answered with the whole list, each after a change: what a login costs the server
    // (the list's zip is reused only while nothing changed).
    if (options.loginSeconds > 0) {
        std::vector<double> before;
        for (const Child& child : servers)
            before.push_back(CpuSeconds(child.process->processId()));
        const LoadClient::Result logins = client.ChangingLogins(options.loginSeconds);
        // A zip being built in the background when the logins end is part of their cost (a
        // smoke run's list is small).
        QThread::msleep(Smoke() ? 300 : 3000);
        double loginCpu = 0;
        for (size_t i = 0; i < servers.size(); ++i)
            loginCpu += CpuSeconds(servers[i].process->processId()) - before[i];
        const double loginRate = logins.seconds > 0 ? double(logins.done) / logins.seconds : 0;
        const double loginCpuMs = logins.done > 0 ? loginCpu / double(logins.done) * 1e3 : 0;
        std::printf("logins: %lld in %.1f s (%lld failed), %.0f bytes per answer, %.0f/s, median "
                    "%.1f ms; server CPU %.1f s (%.2f ms per login)\n",
                    logins.done, logins.seconds, logins.errors,
                    logins.done > 0 ? double(logins.bytes) / double(logins.done) : 0.0, loginRate,
                    Percentile(logins.latenciesNs, 0.5), loginCpu, loginCpuMs);
        Figure(prefix + "logins per second (list changed)", loginRate, "1/s");
        Figure(prefix + "server CPU per login (list changed)", loginCpuMs, "ms");
    }

    for (Child& child : servers)
        StopChild(child);
    StopChild(redis);
    return run.done > 0;
}

} // namespace

static int RunBench(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--serve")) return Serve(args);

    Options options;
    if (Smoke()) {
        options.users = 2000;
        options.seconds = 1;
        options.connections = 4;
        options.loginSeconds = 1;
    }
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--users") options.users = args[i + 1].toInt();
        if (args[i] == "--seconds") options.seconds = args[i + 1].toDouble();
        if (args[i] == "--connections") options.connections = args[i + 1].toInt();
        if (args[i] == "--configs") options.configs = args[i + 1].split(',');
        if (args[i] == "--redis-server") options.redisServer = args[i + 1];
        if (args[i] == "--fill") options.fill = args[i + 1];
        if (args[i] == "--login-seconds") options.loginSeconds = args[i + 1].toDouble();
        if (args[i] == "--warm-up") options.warmUp = args[i + 1].toLongLong();
    }
    const bool haveRedis = !QStandardPaths::findExecutable(options.redisServer).isEmpty() ||
                           QFile::exists(options.redisServer);
    const Config all[] = {{"memory", 1, false}, {"redis", 1, true}, {"redis2", 2, true}};
    bool ok = true;
    for (const Config& config : all) {
        if (!options.configs.contains(config.name)) continue;
        if (config.redis && !haveRedis) {
            std::printf("\n== %s: skipped, no %s\n", qPrintable(config.name),
                        qPrintable(options.redisServer));
            continue;
        }
        ok = RunConfig(config, options, app.applicationFilePath()) && ok;
    }
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
