// Server side of the directory benchmark: with 100,000 users online, the time quaver-directory
// takes to answer a login (the full users.txt zip) and a keep-alive carrying 100 changes, beside
// the time the same server takes to serve a static file of the login answer's size.
//   bench_directory [users] [rounds] [zip level] [users up to which lists are zipped in-line]
// A client thread fetches over loopback with libcurl while the server runs on the main thread.
#include "BenchCommon.h"
#include "DirectoryBench.h"

#include "DirectoryServer.h"

#include "library/ZipService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// User i, each from an address of its own.
UserAnnounce BenchUser(int i, int songs) {
    const QByteArray address = QByteArray("10.") + QByteArray::number((i >> 16) & 255) + '.' +
                               QByteArray::number((i >> 8) & 255) + '.' +
                               QByteArray::number(i & 255);
    return ::BenchUser(i, address, songs, songs * 4);
}

struct Fetch {
    long status = 0;
    size_t bytes = 0;
    double ms = 0;
};

size_t CountBytes(char*, size_t size, size_t n, void* user) {
    *static_cast<size_t*>(user) += size * n;
    return size * n;
}

// One GET on a connection kept between calls, as a browser or the client would reuse it.
Fetch Get(CURL* curl, const QByteArray& url) {
    Fetch fetch;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CountBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch.bytes);
    QElapsedTimer timer;
    timer.start();
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetch.status);
    }
    fetch.ms = timer.nsecsElapsed() / 1e6;
    return fetch;
}

struct Stats {
    double median = 0, mean = 0, min = 0;
    size_t bytes = 0;
};

Stats Measure(int rounds, const std::function<void()>& before, CURL* curl,
              const std::function<QByteArray()>& url) {
    std::vector<double> times;
    Stats stats;
    for (int i = 0; i < rounds; ++i) {
        if (before) before();
        const Fetch fetch = Get(curl, url());
        if (fetch.status != 200) {
            BenchFailed(QStringLiteral("request failed with status %1").arg(fetch.status));
            continue;
        }
        stats.bytes = fetch.bytes;
        times.push_back(fetch.ms);
    }
    if (times.empty()) return stats;
    std::sort(times.begin(), times.end());
    stats.median = times[times.size() / 2];
    stats.min = times.front();
    for (double t : times)
        stats.mean += t;
    stats.mean /= double(times.size());
    return stats;
}

// One machine-readable figure for bench/run: figure, name, value, unit, goal (see bench/README.md).
void Print(const char* what, const Stats& s) {
    std::printf("%-44s %10.2f %10.2f %10.2f %12zu\n", what, s.median, s.mean, s.min, s.bytes);
}

// Runs f on the server's thread and waits for it.
void OnServer(DirectoryServer* server, const std::function<void()>& f) {
    QMetaObject::invokeMethod(server, f, Qt::BlockingQueuedConnection);
}

long RssKiB() {
    return qMax(0L, StatusKiB(0, "VmRSS:"));
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int users = argc > 1 ? atoi(argv[1]) : Smoke() ? 2000 : 100000;
    const int rounds = argc > 2 ? atoi(argv[2]) : Smoke() ? 3 : 30;
    const int level = argc > 3 ? atoi(argv[3]) : DirectoryServerOptions().listZipLevel;
    const int syncUsers = argc > 4 ? atoi(argv[4]) : DirectoryServerOptions().syncListUsers;

    QTemporaryDir temp;
    QDir().mkpath(temp.path() + "/www");
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = temp.path() + "/data";
    options.wwwDir = temp.path() + "/www";
    options.listZipLevel = level;
    options.syncListUsers = syncUsers;
    DirectoryServer server(options);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", qPrintable(error));
        return 1;
    }
    const long rssBefore = RssKiB();
    QElapsedTimer fill;
    fill.start();
    for (int i = 0; i < users; ++i)
        server.Directory().Refresh(BenchUser(i, 100 + i % 900), server.Now());
    const double fillMs = fill.nsecsElapsed() / 1e6;
    const long rssAfter = RssKiB();

    // What a fresh full list costs: the text, then the zip (in the background beyond
    // syncListUsers).
    QElapsedTimer build;
    build.start();
    const QByteArray fullText = server.Directory().FullList();
    const double textMs = build.nsecsElapsed() / 1e6;
    build.restart();
    const QByteArray fullZip = ZipService::BuildArchive({{"users.txt", fullText}}, level);
    const double zipMs = build.nsecsElapsed() / 1e6;

    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(server.Port());
    auto login = [&](int songs, bool update) {
        QByteArray url = base + "/cgi-bin/login2?user=bench&pass=secret&song_count=" +
                         QByteArray::number(songs) +
                         "&song_size=10&port=6000&conn_type=7&sec_pass=qvx";
        if (update) url += "&update=&";
        return url;
    };

    int exitCode = 0;
    QThread* client = QThread::create([&] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

        // The very first list is zipped in-line; every later one in the background.
        const Fetch initial = Get(curl, base + "/cgi-bin/login?firewall=1");
        // Registration runs the password hash once; later requests of the same session don't.
        QElapsedTimer reg;
        reg.start();
        const Fetch first = Get(curl, login(1, false));
        const double registerMs = reg.nsecsElapsed() / 1e6;
        if (first.status != 200) {
            std::fprintf(stderr, "first login failed: %ld\n", first.status);
            exitCode = 1;
            curl_easy_cleanup(curl);
            QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
            return;
        }

        int songs = 1;
        // A login that changes the list, so the zip is built afresh each time.
        const Stats loginFresh =
            Measure(rounds, nullptr, curl, [&] { return login(++songs, false); });
        // A login with nothing changed since the last one: the cached zip.
        const Stats loginCached =
            Measure(rounds, nullptr, curl, [&] { return login(songs, false); });

        // A keep-alive after 100 other users changed.
        int round = 0;
        const Stats keepAlive = Measure(
            rounds,
            [&] {
                ++round;
                OnServer(&server, [&] {
                    for (int k = 0; k < 100; ++k) {
                        const int i = QRandomGenerator::global()->bounded(users);
                        server.Directory().Refresh(BenchUser(i, 2000 + round), server.Now());
                    }
                });
            },
            curl, [&] { return login(songs, true); });

        // A static file of the login answer's size.
        QByteArray body(qsizetype(loginFresh.bytes), '\0');
        for (qsizetype i = 0; i < body.size(); ++i)
            body[i] = char('a' + i % 26);
        QFile file(options.wwwDir + "/static.bin");
        if (file.open(QIODevice::WriteOnly)) file.write(body);
        file.close();
        const Stats staticFile =
            Measure(rounds, nullptr, curl, [&] { return base + "/static.bin"; });

        curl_easy_cleanup(curl);

        std::printf("directory server, %d users online, zip level %d, lists zipped in-line up to "
                    "%d users, %d rounds\n",
                    users, level, syncUsers, rounds);
        std::printf("full list: %lld bytes of text built in %.1f ms, zipped to %lld bytes in %.1f "
                    "ms\n",
                    qint64(fullText.size()), textMs, qint64(fullZip.size()), zipMs);
        std::printf("fill %d users: %.0f ms, memory +%ld KiB\n", users, fillMs,
                    rssAfter - rssBefore);
        std::printf("first list request (zipped in-line): %.2f ms\n", initial.ms);
        std::printf("first login (registers, hashes the password): %.2f ms\n", registerMs);
        std::printf("%-44s %10s %10s %10s %12s\n", "request", "median ms", "mean ms", "min ms",
                    "bytes");
        Print("login, list changed (users.txt zip built)", loginFresh);
        Print("login, list unchanged (cached zip)", loginCached);
        Print("keep-alive with 100 changes (changes.txt)", keepAlive);
        Print("static file of the login answer's size", staticFile);
        std::printf("login / static file (median): %.2fx\n",
                    staticFile.median > 0 ? loginFresh.median / staticFile.median : 0.0);
        Figure("directory: login answer / static file",
               staticFile.median > 0 ? loginFresh.median / staticFile.median : 0.0, "x", "<=2");
        Figure("directory: login, list changed", loginFresh.median, "ms");
        Figure("directory: login, list unchanged", loginCached.median, "ms");
        Figure("directory: keep-alive with 100 changes", keepAlive.median, "ms");
        Figure("directory: static file of the login answer's size", staticFile.median, "ms");
        QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
    });
    client->start();
    app.exec();
    client->wait();
    delete client;
    return exitCode;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
