// A listener sharing 100,000 songs answers search requests that a second process sends over
// loopback, with the per-source and byte-budget limits lifted (the 500-line cap stays). Prints the
// requests answered per second end to end, and the listener's CPU time per request, which says
// how many requests one core can answer.
//
// Then, with the listener's own limits: a forger sends small search requests in the name of a
// user online at several paces, and the bench prints the answer bytes that reach that user per
// request byte (the amplification) and per second, with and without the per-destination budget.
//
// bench_udp [--songs N] [--requests N] [--amplification (that part only)]
//
// The client process sends batches of requests, each closed by a marker query that only one song
// holds: the listener answers in order, so the marker's answer means the batch is done. Two
// batches are kept in flight so the listener never waits for the client.
#include "BenchCommon.h"
#include "directory/OnlineUsers.h"
#include "library/LocalSongs.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/UdpListen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Names and title words are made of syllables, so that lines share no long common text, as real
// file names do not.
const char* const kSyllables[] = {"ka", "lo",  "mi",  "ren", "tas", "vo",  "dri", "nel",
                                  "po", "sun", "bri", "gar", "te",  "qua", "zel", "mon",
                                  "ar", "fi",  "hol", "ju",  "wen", "cy",  "dor", "ix"};
constexpr int kSyllableCount = int(sizeof kSyllables / sizeof kSyllables[0]);
constexpr int kSongsPerArtist = 50;
constexpr int kMarkers = 4000;
constexpr int kTitleWords = 3000;

QByteArray Word(int n, int syllables) {
    QByteArray w;
    for (int i = 0; i < syllables; ++i) {
        w += kSyllables[n % kSyllableCount];
        n /= kSyllableCount;
    }
    return w;
}

QByteArray ArtistName(int artist) {
    QByteArray first = Word(artist * 7 + 3, 3), last = Word(artist, 4);
    first[0] = char(first[0] - 32);
    last[0] = char(last[0] - 32);
    return first + " " + last;
}

QByteArray TitleWord(int n) {
    return Word(n * 13 + 5, 3);
}

QByteArray MarkerName(int k) {
    return "Marker " + QByteArray::number(k).rightJustified(6, '0') + "x";
}

void FillSongs(TSongList& songs, int count) {
    std::mt19937 rng(42);
    songs.Reserve(qsizetype(count) * 90, count + kMarkers);
    for (int i = 0; i < count; ++i) {
        const int artist = i / kSongsPerArtist;
        const QByteArray title = TitleWord(int(rng() % kTitleWords)) + " " +
                                 TitleWord(int(rng() % kTitleWords)) + " " +
                                 TitleWord(int(rng() % kTitleWords));
        songs.Append("C:\\Music\\" + ArtistName(artist) + "\\Album " + QByteArray::number(i % 5) +
                     "\\" + QByteArray::number(i % kSongsPerArtist).rightJustified(2, '0') + " " +
                     title + ".mp3\t" + QByteArray::number(3000000 + i) + "\t" +
                     QByteArray::number((i % 3) ? 128 : 192) + "\t44100\tStereo");
    }
    for (int k = 0; k < kMarkers; ++k)
        songs.Append("C:\\Bench\\" + MarkerName(k) + ".mp3\t1\t128\t44100\tStereo");
}

// The typical query mix: an artist's name (about 50 hits), one title word (about 100), an
// artist's last name as a folder (about 50), a word and something nobody has (none).
QByteArray TypicalQuery(std::mt19937& rng, int artists) {
    const int pick = int(rng() % 10);
    if (pick < 4) return ArtistName(int(rng() % artists)).toLower();
    if (pick < 6) return TitleWord(int(rng() % kTitleWords));
    if (pick < 8) return ArtistName(int(rng() % artists)).split(' ').last() + "\\";
    return "nosuch " + TitleWord(int(rng() % kTitleWords));
}

// --- the requesting process -------------------------------------------------------------------

int RunClient(const char* listenerAddr, int listenerPort, const char* ownAddr, int ownPort,
              int requests, int artists) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(quint16(ownPort));
    inet_pton(AF_INET, ownAddr, &own.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        std::perror("bind");
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(listenerPort));
    inet_pton(AF_INET, listenerAddr, &to.sin_addr);
    auto send = [&](const QByteArray& d) {
        if (sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) < 0)
            std::perror("sendto");
    };

    std::mt19937 rng(7);
    const int batch = 25;
    const int batches = (requests + batch - 1) / batch;
    std::deque<int> inFlight;
    int nextBatch = 0, lost = 0, done = 0;
    long long datagrams = 0, lines = 0;
    char buf[70000];
    QElapsedTimer clock;
    clock.start();
    auto sendBatch = [&] {
        for (int i = 0; i < batch; ++i)
            send(Datagram::BuildSearchRequest(TypicalQuery(rng, artists), 0, 0));
        send(Datagram::BuildSearchRequest(MarkerName(nextBatch % kMarkers), 0, 0));
        inFlight.push_back(nextBatch++);
    };
    while (done < batches) {
        while (inFlight.size() < 2 && nextBatch < batches)
            sendBatch();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) { // the marker is lost: give the batch up
            ++lost;
            inFlight.pop_front();
            ++done;
            continue;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        ++datagrams;
        const QByteArrayView d(buf, n);
        lines += d.count('\r') - 1;
        if (!inFlight.empty() && d.contains(MarkerName(inFlight.front() % kMarkers))) {
            inFlight.pop_front();
            ++done;
        }
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    std::printf("%d %lld %lld %d %.6f\n", batches * (batch + 1), datagrams, lines, lost, seconds);
    close(fd);
    return 0;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

quint16 FreeUdpPort(const char* address) {
    QUdpSocket probe;
    probe.bind(QHostAddress(QString::fromLatin1(address)), 0);
    return probe.localPort();
}

// --- amplification toward a forged source ------------------------------------------------------

struct Amplification {
    double factor = 0;      // answer bytes per request byte, after the first minute
    double bytesPerSec = 0; // answer bytes per second toward the victim, after the first minute
    qint64 firstMinute = 0; // answer bytes in the first minute
};

// A forger sends 8-byte search requests in the name of a user online (from its address) every
// intervalMs for seconds of the listener's clock, which the bench moves by hand; every answer
// goes over loopback to a socket standing for the user. Measured with the listener's own
// limits, or with the per-destination budget lifted (as the listener had none) for reference.
Amplification MeasureAmplification(int intervalMs, int seconds, bool destinationBudget) {
    const char* own = "127.0.40.1";
    const char* victimAddr = "127.0.40.2";
    Amplification out;
    quint16 port = 0;
    for (int attempt = 0; attempt < 50 && !port; ++attempt) {
        QUdpSocket a, b;
        if (a.bind(QHostAddress(QString::fromLatin1(own)), 0) &&
            b.bind(QHostAddress(QString::fromLatin1(victimAddr)), a.localPort()))
            port = a.localPort();
    }
    if (!port) return out;
    // 600 songs of about 86-byte lines that all hold "the": a whole answer is 500 of them,
    // 43,000 bytes, as a well-stocked client's would be.
    TLocalSongs db(QString(), QStringLiteral("/nonexistent/SharedDB.dat"));
    db.UserName = "bench";
    for (int i = 0; i < 600; ++i)
        db.Songs.Append("C:\\My Music\\Some Artist - The Album\\Track " +
                        QByteArray::number(1000 + i) +
                        " of the beat.mp3\t4000000\t128\t44100\tStereo");
    TOnlineUsers users;
    users.AddUser("#victim##" + QByteArray(victimAddr) + "#3#5#6001#7");
    users.ListApplied();
    TClientsReport sender(QString::number(port));
    sender.SetLocalAddr(own);
    TUdpListenSocket listener(&sender, nullptr);
    listener.SetAddr(own);
    if (!listener.Create(QString::number(port))) return out;
    listener.SetLocalSongs(&db);
    listener.SetOnlineUsers(&users);
    qint64 now = 0;
    TAnswerLimiter& limits = listener.Limiter();
    limits.SetClock([&now] { return now; });
    if (!destinationBudget) limits.SetDestinationBytes(0);

    QUdpSocket victim, forger;
    victim.bind(QHostAddress(QString::fromLatin1(victimAddr)), port);
    forger.bind(QHostAddress(QString::fromLatin1(victimAddr)), 0);
    qint64 received = 0;
    QObject::connect(&victim, &QUdpSocket::readyRead, [&] {
        while (victim.hasPendingDatagrams())
            received += victim.receiveDatagram().data().size();
    });
    const QByteArray request = Datagram::BuildSearchRequest("the", 0, 0);
    const auto handled = [&] {
        return limits.RequestsAdmitted() + limits.RequestsDroppedBySource();
    };
    // Answers on loopback are there at once; a smoke run waits less for the last of them.
    const qint64 drainMs = Smoke() ? 200 : 2000;
    const auto settle = [&](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < drainMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The answers of the last request still on their way.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    };
    qint64 sentAfter = 0, receivedAtMinute = -1;
    for (now = 0; now < qint64(seconds) * 1000; now += intervalMs) {
        if (now >= 60000 && receivedAtMinute < 0) {
            settle([] { return false; });
            receivedAtMinute = received;
        }
        const qint64 before = handled();
        forger.writeDatagram(request, QHostAddress(QString::fromLatin1(own)), port);
        settle([&] { return handled() > before; });
        if (now >= 60000) sentAfter += request.size();
    }
    settle([] { return false; });
    out.firstMinute = receivedAtMinute;
    const double after = double(received - receivedAtMinute);
    out.factor = sentAfter > 0 ? after / double(sentAfter) : 0;
    out.bytesPerSec = after / (double(seconds) - 60.0);
    return out;
}

void RunAmplification() {
    std::printf("\nforged searches in the name of a user online (8-byte requests; figures after "
                "the first minute of 5):\n");
    const struct {
        int intervalMs;
        const char* pace;
    } paces[] = {{500, "2 requests/s"},
                 {1000, "1 request/s"},
                 {10000, "1 request/10 s"},
                 {30000, "1 request/30 s"}};
    double worstRate = 0;
    for (const auto& p : paces) {
        const Amplification before = MeasureAmplification(p.intervalMs, 300, false);
        const Amplification now = MeasureAmplification(p.intervalMs, 300, true);
        std::printf("  %-15s first minute %6lld bytes, then %7.1f bytes/s, %7.1fx  (without the "
                    "destination budget: %6lld, %7.1f bytes/s, %7.1fx)\n",
                    p.pace, now.firstMinute, now.bytesPerSec, now.factor, before.firstMinute,
                    before.bytesPerSec, before.factor);
        worstRate = qMax(worstRate, now.bytesPerSec);
        if (p.intervalMs == 500) {
            Figure("udp: forged search amplification, sustained at 2 requests/s", now.factor, "x",
                   "<=50");
            Figure("udp: forged search amplification at 2 requests/s, no destination budget",
                   before.factor, "x");
        } else {
            Figure(QStringLiteral("udp: forged search amplification, sustained at %1")
                       .arg(QString::fromLatin1(p.pace)),
                   now.factor, "x");
        }
    }
    Figure("udp: forged search answer bytes/s to one address, worst pace", worstRate, "B/s",
           "<=1024");
}

} // namespace

static int RunBench(int argc, char** argv) {
    int songs = 100000, requests = 5000;
    if (Smoke()) {
        songs = 3000;
        requests = 300;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--songs")) songs = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--client") && i + 6 < argc)
            return RunClient(argv[i + 1], std::atoi(argv[i + 2]), argv[i + 3],
                             std::atoi(argv[i + 4]), std::atoi(argv[i + 5]),
                             std::atoi(argv[i + 6]));
    }
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--amplification")) {
            RunAmplification();
            return 0;
        }
    }
    const int artists = qMax(1, songs / kSongsPerArtist);

    TLocalSongs db(QString(), QStringLiteral("/nonexistent/SharedDB.dat"));
    db.UserName = "bench";
    QElapsedTimer fill;
    fill.start();
    FillSongs(db.Songs, songs);
    const double filled = double(fill.nsecsElapsed()) / 1e6;
    db.Songs.PrepareSearch();
    std::printf("songs shared: %d (+%d markers), %.1f MB of lines made in %.0f ms; search "
                "prepared in %.0f ms, holding %.1f MB\n",
                songs, kMarkers, double(db.Songs.FileBytes().size()) / 1e6, filled,
                double(fill.nsecsElapsed()) / 1e6 - filled,
                double(db.Songs.SearchMemoryBytes()) / 1e6);

    double searchUs = 0;
    // The song search alone, the same query mix, without any datagram: the rest of the cost per
    // request below is the protocol's.
    {
        std::mt19937 rng(7);
        const int n = 2000;
        long long hits = 0;
        const double before = CpuSeconds();
        for (int i = 0; i < n; ++i)
            db.ForEachHit(TypicalQuery(rng, artists), 0, 0, [&hits](QByteArrayView) { ++hits; });
        searchUs = (CpuSeconds() - before) * 1e6 / n;
        std::printf("song search alone: %.1f us CPU per query (%.1f hits per query)\n", searchUs,
                    double(hits) / n);
    }

    const char* listenerAddr = "127.0.0.1";
    const char* clientAddr = "127.0.0.2";
    const quint16 listenerPort = FreeUdpPort(listenerAddr);
    const quint16 clientPort = FreeUdpPort(clientAddr);
    TSearchResults results;
    TClientsReport sender(QString::number(clientPort));
    sender.SetLocalAddr(listenerAddr);
    TUdpListenSocket listener(&sender, &results);
    listener.SetAddr(listenerAddr);
    listener.Limiter().SetSourceRequests(0);
    listener.Limiter().SetBytesPerSecond(0);
    listener.Limiter().SetDestinationBytes(0);
    if (!listener.Create(QString::number(listenerPort))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    listener.SetLocalSongs(&db);

    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuBefore = CpuSeconds();
    client.start(QCoreApplication::applicationFilePath(),
                 {"--client", listenerAddr, QString::number(listenerPort), clientAddr,
                  QString::number(clientPort), QString::number(requests),
                  QString::number(artists)});
    QObject::connect(&client, &QProcess::finished, &app, [&app] { app.quit(); });
    app.exec();
    const double cpu = CpuSeconds() - cpuBefore;

    const QList<QByteArray> f = client.readAllStandardOutput().trimmed().split(' ');
    if (f.size() < 5) {
        std::fprintf(stderr, "client gave no figures\n");
        return 1;
    }
    const double sent = f[0].toDouble(), seconds = f[4].toDouble();
    const double handled = double(listener.Limiter().RequestsAdmitted());
    std::printf("requests sent %.0f, handled %.0f, batches lost %s (dropped: %lld malformed, "
                "%lld by source, %lld datagrams by budget)\n",
                sent, handled, f[3].constData(), listener.DroppedMalformed(),
                listener.Limiter().RequestsDroppedBySource(),
                listener.Limiter().DatagramsDroppedByBudget());
    std::printf("answer datagrams %s, hit lines %s (%.1f lines per request)\n", f[1].constData(),
                f[2].constData(), f[2].toDouble() / qMax(1.0, handled));
    std::printf("end to end: %.0f requests/s over %.2f s\n", handled / seconds, seconds);
    std::printf("listener CPU: %.1f us per request -> %.0f requests/s on one core (goal 2000)\n",
                cpu / handled * 1e6, handled / cpu);
    Figure("udp: answered requests/s, one core (listener CPU)", handled / cpu, "", ">=2000");
    Figure(QStringLiteral("udp: answered requests/s, end to end%1")
               .arg(f[3].toInt() > 0 ? " (INCOMPLETE: batches lost)" : ""),
           handled / seconds, "");
    Figure("udp: song search alone per query", searchUs, "us");
    RunAmplification();
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
