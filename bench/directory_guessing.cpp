// Password guessing against quaver-directory: how many wrong guesses per second the server
// checks while guessers hammer one nick, and how long a normal new login takes meanwhile.
//   bench_directory_guessing [--program PATH] [--seconds S] [--guessers N]
// The server runs as its own process (default: the quaver-directory of this build tree), so
// the same bench measures any build of it. Guessers and the normal user each come from their
// own loopback address.
#include "BenchCommon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

struct Result {
    long status = 0;
    double ms = 0;
};

Result Fetch(CURL* curl, const std::string& url) {
    Result result;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    QElapsedTimer timer;
    timer.start();
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.ms = double(timer.nsecsElapsed()) / 1e6;
    return result;
}

CURL* NewClient(const char* from) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_INTERFACE, from);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    return curl;
}

std::string LoginUrl(const std::string& base, const std::string& nick, const std::string& pass) {
    return base + "/cgi-bin/login2?user=" + nick + "&pass=" + pass +
           "&song_count=10&song_size=40&port=6000&conn_type=7&sec_pass=qvx";
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString program = QCoreApplication::applicationDirPath() + "/../server/quaver-directory";
    int seconds = Smoke() ? 2 : 5;
    int guessers = 4;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--program") program = args[i + 1];
        if (args[i] == "--seconds") seconds = std::max(1, args[i + 1].toInt());
        if (args[i] == "--guessers") guessers = std::clamp(args[i + 1].toInt(), 1, 8);
    }

    QTemporaryDir temp;
    QProcess server;
    server.start(program, {"--listen", "127.0.0.1:0", "--data", temp.path() + "/data", "--www",
                           temp.path()});
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(program));
        return 1;
    }
    const QList<QByteArray> listening = server.readLine().trimmed().split('\t');
    if (listening.size() != 3) {
        std::fprintf(stderr, "unexpected first line from the server\n");
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + listening[2].toStdString();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    CURL* normal = NewClient("127.0.23.10");
    if (Fetch(normal, LoginUrl(base, "victim", "right")).status != 200) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    // A normal user's new login (registration, one hash) on a quiet server.
    std::vector<double> quiet;
    for (int i = 0; i < 5; ++i)
        quiet.push_back(Fetch(normal, LoginUrl(base, "q" + std::to_string(i), "pw")).ms);

    std::atomic<bool> stop{false};
    std::mutex lock;
    std::map<long, long> answers; // status -> count
    std::vector<std::thread> threads;
    for (int g = 0; g < guessers; ++g) {
        threads.emplace_back([&, g] {
            const std::string from = "127.0.23." + std::to_string(1 + g);
            CURL* curl = NewClient(from.c_str());
            std::map<long, long> mine;
            for (long n = 0; !stop; ++n)
                ++mine[Fetch(curl, LoginUrl(base, "victim",
                                            "g" + std::to_string(g) + "x" + std::to_string(n)))
                           .status];
            curl_easy_cleanup(curl);
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& [status, count] : mine)
                answers[status] += count;
        });
    }
    // Meanwhile the normal user logs in afresh every 300 ms.
    std::vector<double> during;
    QElapsedTimer burst;
    burst.start();
    int n = 0;
    while (burst.elapsed() < seconds * 1000LL) {
        const Result r = Fetch(normal, LoginUrl(base, "n" + std::to_string(n++), "pw"));
        if (r.status == 200) during.push_back(r.ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const double elapsed = double(burst.elapsed()) / 1000.0;
    curl_easy_cleanup(normal);
    server.kill();
    server.waitForFinished(5000);

    long total = 0;
    for (const auto& [status, count] : answers)
        total += count;
    const double checked = double(answers[403]) / elapsed;
    std::printf("%d guessers for %.1f s: %ld answers (", guessers, elapsed, total);
    for (const auto& [status, count] : answers)
        std::printf(" %ld: %ld", status, count);
    std::printf(" )\n");
    std::printf("wrong guesses checked: %.1f/s, refused before the hash: %.1f/s\n", checked,
                double(answers[429]) / elapsed);
    std::printf("normal new login: quiet %.1f ms; during the burst median %.1f ms, max %.1f ms "
                "(%zu logins)\n",
                Median(quiet), Median(during),
                during.empty() ? 0.0 : *std::max_element(during.begin(), during.end()),
                during.size());
    Figure("directory guessing: wrong guesses checked per second", checked, "", "<=2");
    Figure("directory guessing: normal login, quiet", Median(quiet), "ms");
    Figure("directory guessing: normal login during a burst (median)", Median(during), "ms",
           "<100");
    Figure("directory guessing: normal login during a burst (max)",
           during.empty() ? 0.0 : *std::max_element(during.begin(), during.end()), "ms");
    return during.empty() ? 1 : 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
