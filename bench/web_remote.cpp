// The web remote's speed, client and server in this process on loopback: the answer time of the
// `results` call with 1,000 result rows listed (a kept-alive HTTP connection, as a browser's), the
// delay from a result line being printed by the console to its arrival on a WebSocket client, and
// the owner's `status` call while guessers from many addresses send wrong passwords (checked
// against a real 100,000-round hash).
//
// bench_web_remote [--smoke] [--rows N] [--calls C] [--guessers G] [--guesses-per-second R]
//                  [--seconds S]
#include "BenchCommon.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "directory/OnlineUsers.h"
#include "headless/Console.h"
#include "headless/ConsoleUserInterface.h"
#include "search/SearchResults.h"
#include "web/WebPassword.h"
#include "web/WebRemote.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Waits for done by running this thread's event loop in slices of at most 5 ms, so that sockets
// and timers on this thread keep working while the bench waits. It returns false when timeoutMs
// passes first, and callers that ignore the result simply go on with whatever has arrived.
bool Spin(const std::function<bool()>& done, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double Percentile(QList<double> values, double p) {
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    const qsizetype i = qMin(values.size() - 1, qsizetype(p * double(values.size() - 1) + 0.5));
    return values[i];
}

// One kept-alive HTTP connection; Request sends and reads the whole answer.
class Client {
public:
    // A failed connection is not reported here; a later Request then waits out Spin's ten seconds.
    Client(quint16 port, QByteArray host) : m_host(std::move(host)) {
        m_socket.connectToHost(QHostAddress("127.0.0.1"), port);
        m_socket.waitForConnected(5000);
    }
    // The status, *body the answer's body.
    int Request(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                const QByteArray& extra, QByteArray* answer, QByteArray* head = nullptr) {
        // Content-Length is always sent, as 0 for an empty body. The loop then reads until the
        // header's blank line and as many body bytes as the answer's Content-Length, which is
        // matched on a lowercased copy. The 15 skipped characters are "content-length:". An answer
        // without the header counts as having no body.
        m_socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: " + m_host + "\r\n" + extra +
                       "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray in;
        qsizetype end = -1;
        qint64 length = -1;
        Spin([&] {
            in += m_socket.readAll();
            if (end < 0) end = in.indexOf("\r\n\r\n");
            if (end >= 0 && length < 0) {
                const qsizetype at = in.toLower().indexOf("content-length:");
                length =
                    at >= 0 ? in.mid(at + 15, in.indexOf('\r', at) - at - 15).trimmed().toLongLong()
                            : 0;
            }
            return end >= 0 && in.size() >= end + 4 + length;
        });
        if (head) *head = in.left(end);
        *answer = in.mid(end + 4, length);
        // In "HTTP/1.1 401 Unauthorized", characters 9 to 11 are the status code.
        return in.mid(9, 3).toInt();
    }

private:
    QTcpSocket m_socket;
    QByteArray m_host;
};

// A stranger guessing the password from an address of its own: a wrong login whenever asked,
// one at a time on a kept-alive connection (a new one when the remote closed it).
class Guesser {
public:
    Guesser(quint16 port, QByteArray host, QString from)
        : m_port(port), m_host(std::move(host)), m_from(std::move(from)) {}
    bool Busy() const { return m_busy; }
    // Only called by the offer timer when Busy() is false, so each guesser has at most one request
    // in flight. A socket closed by the remote is replaced before writing.
    void Guess() {
        if (!m_socket || m_socket->state() == QAbstractSocket::UnconnectedState) Connect();
        const QByteArray body = R"({"password":"guess"})";
        m_socket->write("POST /api/login HTTP/1.1\r\nHost: " + m_host + "\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
        m_busy = true;
    }
    // wrong counts 401 answers and refused counts 429 answers. lost counts any other status, and
    // also a connection that closed while an answer was awaited.
    int wrong = 0, refused = 0, lost = 0;

private:
    // Binding to m_from with port 0 makes the remote see each guesser's own source address.
    // Replacing m_socket drops the old connection, and m_in is cleared so that no leftover bytes
    // from it are parsed as an answer.
    void Connect() {
        m_socket = std::make_unique<QTcpSocket>();
        m_in.clear();
        m_socket->bind(QHostAddress(m_from), 0);
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead, [this] { Read(); });
        QObject::connect(m_socket.get(), &QTcpSocket::disconnected, [this] {
            if (m_busy) ++lost;
            m_busy = false;
        });
        m_socket->connectToHost(QHostAddress("127.0.0.1"), m_port);
    }
    // readyRead may bring part of an answer, so this returns until the headers and the full body
    // are in. It then counts the status and removes exactly that answer from m_in.
    void Read() {
        m_in += m_socket->readAll();
        const qsizetype end = m_in.indexOf("\r\n\r\n");
        if (end < 0) return;
        const qsizetype at = m_in.toLower().indexOf("content-length:");
        const qint64 length =
            at >= 0 ? m_in.mid(at + 15, m_in.indexOf('\r', at) - at - 15).trimmed().toLongLong()
                    : 0;
        if (m_in.size() < end + 4 + length) return;
        const int status = m_in.mid(9, 3).toInt();
        (status == 401 ? wrong : status == 429 ? refused : lost)++;
        m_in.remove(0, end + 4 + length);
        m_busy = false;
    }
    quint16 m_port;
    QByteArray m_host;
    QString m_from;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_in;
    bool m_busy = false;
};

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The smoke run shrinks every size so that a quick check ends in seconds.
    int rows = 1000, calls = 200, guessers = 120, guessesPerSecond = 20, seconds = 15;
    qint64 aloneMs = 3000;
    if (Smoke()) {
        rows = 50;
        calls = 10;
        guessers = 6;
        seconds = 2;
        aloneMs = 300;
    }
    const QStringList args = app.arguments();
    // Each flag takes the next argument, and a flag given last without a value is ignored.
    // Guessers, rate and seconds are kept at least 1 because they later serve as a modulus, a
    // divisor of 1000 and the divisor of the checked-per-second figure. Rows and calls are not
    // clamped.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--rows") rows = args[++i].toInt();
        if (args[i] == "--calls") calls = args[++i].toInt();
        if (args[i] == "--guessers") guessers = std::max(1, args[++i].toInt());
        if (args[i] == "--guesses-per-second") guessesPerSecond = std::max(1, args[++i].toInt());
        if (args[i] == "--seconds") seconds = std::max(1, args[++i].toInt());
    }

    // The temporary folder serves as the data folder, and QTemporaryDir removes it when it goes
    // out of scope at the end of the run.
    QTemporaryDir dir;
    DataFolder::SetPath(dir.path() + "/");
    QDir().mkpath(DataFolder::TempPath());
    // The directory is a closed port on the bench's own address: the login below reaches nothing.
    {
        QFile dat(dir.path() + "/Quaver.dat");
        dat.open(QIODevice::WriteOnly);
        // Each line is written through EnCrypt and ended with CRLF; the last one is the
        // directory's address.
        for (const QByteArray& l : {"0", "", "", "0", "", "", "", "", "", "http://127.0.63.1:9"})
            dat.write(EnCrypt(l) + "\r\n");
    }
    TIniFile ini(dir.path() + "/Quaver.ini");
    // The password is stored here with 1000 as the third argument. It is stored again with the
    // default before the guessers start.
    WebPassword::Store(ini, "bench", 1000);

    AppCore core;
    core.SetBindOption("127.0.63.1");
    std::unique_ptr<WebRemote> web;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> printedAt; // per result line, nanoseconds
    // The time is taken before BroadcastLine, so each measured delay includes the broadcast as
    // well as the socket's travel. web is checked because the console exists before the remote
    // does.
    TConsole console(core, [&](const QByteArray& line) {
        if (line.startsWith("result\t")) printedAt << clock.nsecsElapsed();
        if (web) web->BroadcastLine(line);
    });
    WebConsoleLink link;
    // The remote hands each command to the console as one joined line, and the console's answers
    // go back through the writer.
    link.Run = [&console](const QStringList& fields, const WebConsoleLink::Writer& answer) {
        console.HandleLine(TConsole::JoinFields(fields), answer);
    };
    link.Split = &TConsole::SplitFields;
    link.SaveFolder = [&console] { return console.Ui().SaveFolder(); };
    WebRemoteOptions options;
    options.SettingsFile = dir.path() + "/Quaver.ini";
    web = std::make_unique<WebRemote>(std::move(link), options);
    QString error;
    if (!web->Start(&error)) {
        std::fprintf(stderr, "bench_web_remote: %s\n", qPrintable(error));
        return 1;
    }
    core.Create();
    core.StopTimers();
    core.Start();

    const QByteArray host = "127.0.0.1:" + QByteArray::number(web->Port());
    Client client(web->Port(), host);
    QByteArray body, head;
    // The session cookie is cut out of the login answer's header, from "quaver_session=" up to the
    // next ";". For "Set-Cookie: quaver_session=abc; HttpOnly" that is "quaver_session=abc".
    // Together with the "csrf" value from the JSON body, it forms the auth headers of every later
    // call.
    client.Request("POST", "/api/login", R"({"password":"bench"})", "", &body, &head);
    const qsizetype at = head.indexOf("quaver_session=");
    const QByteArray cookie = head.mid(at, head.indexOf(';', at) - at);
    const QByteArray csrf =
        QJsonDocument::fromJson(body).object().value("csrf").toString().toLatin1();
    const QByteArray auth = "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n";

    // Events: each row printed, then waited for on the socket, so that each delay is its own.
    QWebSocket socket;
    QList<qint64> receivedAt;
    // Both handlers run for each message. This one stamps only messages beginning {"file", which
    // are taken as result events and paired with printedAt by index.
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& m) {
        if (m.startsWith(QLatin1String("{\"file\""))) receivedAt << clock.nsecsElapsed();
    });
    bool hello = false;
    // Rows are added only after a message holding "hello" arrives, so the event socket is open
    // before the first row.
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [&](const QString& m) { hello = hello || m.contains("hello"); });
    QNetworkRequest request(QUrl("ws://" + host + "/api/events"));
    request.setRawHeader("Cookie", cookie);
    socket.open(request);
    if (!Spin([&] { return hello; })) {
        std::fprintf(stderr, "bench_web_remote: no event socket\n");
        return 1;
    }
    // Rows belong to a search: one is started (sent to nobody) before they are listed, as the
    // web remote names each row by its search and answers a listing with that search first.
    TOnlineUsers nobody;
    core.Search().SetSearchSources(nullptr, &nobody);
    console.HandleLine("login\tbench\tsecret\t6\t" + QFile::encodeName(dir.path()),
                       [](const QByteArray&) {});
    qint64 searchId = 0;
    // The search id is taken from the "searchstate" line of the answer. If none comes, the bench
    // stops, since the results call is checked against this id.
    client.Request("POST", "/api/search", R"({"query":"song title"})", auth, &body);
    for (const QJsonValue& l : QJsonDocument::fromJson(body).object().value("lines").toArray())
        if (l.toObject().value("type") == QLatin1String("searchstate"))
            searchId = l.toObject().value("search").toInteger();
    if (searchId <= 0) {
        std::fprintf(stderr, "bench_web_remote: no search was started: %s\n", body.constData());
        return 1;
    }
    TResultListModel& list = core.Search().SearchResults().ListView();
    for (int r = 0; r < rows; ++r) {
        list.AddRow({QStringLiteral("Artist %1 - Song title number %1.mp3").arg(r),
                     QString::number(3000000 + r * 17), "192", "44",
                     QStringLiteral("peer%1").arg(r % 40), "DSL", "",
                     QStringLiteral("\\music\\album %1").arg(r % 25)});
        // Waits for this row's event before adding the next row, so that each delay is measured
        // alone. A row whose event never arrives costs up to ten seconds and leaves the lists
        // shorter, so only the common prefix is paired.
        Spin([&] { return receivedAt.size() > r; });
    }
    QList<double> delays;
    for (qsizetype i = 0; i < qMin(printedAt.size(), receivedAt.size()); ++i)
        delays << double(receivedAt[i] - printedAt[i]) / 1e6;

    // The results call: its answer holds every row.
    QList<double> answers;
    qsizetype answerBytes = 0;
    for (int i = 0; i < calls; ++i) {
        const qint64 start = clock.nsecsElapsed();
        // Every call must answer 200 and list exactly `rows` result lines of this search;
        // otherwise the bench fails with 1. answerBytes keeps the size of the last answer.
        const int status = client.Request("POST", "/api/results", "{}", auth, &body);
        answers << double(clock.nsecsElapsed() - start) / 1e6;
        answerBytes = body.size();
        int listed = 0;
        for (const QJsonValue& l : QJsonDocument::fromJson(body).object().value("lines").toArray())
            listed += l.toObject().value("type") == QLatin1String("result") &&
                      l.toObject().value("search").toInteger() == searchId;
        if (status != 200 || listed != rows) {
            std::fprintf(stderr,
                         "bench_web_remote: results answered %d with %lld bytes, %d rows of "
                         "search %lld listed of %d\n",
                         status, qlonglong(body.size()), listed, qlonglong(searchId), rows);
            return 1;
        }
    }
    // The console's own listing of the same rows, for scale.
    QList<double> console_;
    for (int i = 0; i < calls; ++i) {
        const qint64 start = clock.nsecsElapsed();
        qsizetype bytes = 0;
        // The writer only adds up line sizes plus one for the newline, so the time covers the
        // console's own work with no network involved.
        console.HandleLine("results", [&bytes](const QByteArray& l) { bytes += l.size() + 1; });
        console_ << double(clock.nsecsElapsed() - start) / 1e6;
    }

    std::printf("%d rows, %d calls; results answer %lld bytes\n", rows, calls,
                qlonglong(answerBytes));
    Figure(QStringLiteral("web remote: results call, %1 rows (median)").arg(rows),
           Percentile(answers, 0.5), "ms");
    Figure(QStringLiteral("web remote: results call, %1 rows (p99)").arg(rows),
           Percentile(answers, 0.99), "ms", "<50");
    Figure(QStringLiteral("web remote: console results alone, %1 rows (median)").arg(rows),
           Percentile(console_, 0.5), "ms");
    Figure("web remote: result line printed to WebSocket client (median)", Percentile(delays, 0.5),
           "ms");
    Figure("web remote: result line printed to WebSocket client (p99)", Percentile(delays, 0.99),
           "ms", "<10");

    // The owner's status call, alone and then while guessers send wrong passwords at the offered
    // rate, round the guessers' addresses (127.0.1.1, 127.0.1.2, ...).
    auto statusCalls = [&](qint64 forMs) {
        QList<double> times;
        QElapsedTimer span;
        span.start();
        while (span.elapsed() < forMs) {
            const qint64 start = clock.nsecsElapsed();
            if (client.Request("POST", "/api/status", "{}", auth, &body) != 200) break;
            times << double(clock.nsecsElapsed() - start) / 1e6;
            Spin([] { return false; }, 20);
        }
        return times;
    };
    const QList<double> alone = statusCalls(aloneMs);
    // This store runs again without the third argument, so the guessers' wrong passwords are
    // checked against that hash. A failure ends the run with 1.
    if (!WebPassword::Store(ini, "bench")) {
        std::fprintf(stderr, "bench_web_remote: cannot store the password\n");
        return 1;
    }
    std::vector<std::unique_ptr<Guesser>> crowd;
    for (int g = 0; g < guessers; ++g)
        crowd.push_back(std::make_unique<Guesser>(
            web->Port(), host, QStringLiteral("127.0.%1.%2").arg(1 + g / 50).arg(g % 50 + 1)));
    QTimer offer;
    size_t next = 0;
    int offered = 0;
    // Each tick gives one guess to the next free guesser in round-robin order. When every guesser
    // is busy, the tick passes without a guess, so `offered` can fall below rate times seconds.
    QObject::connect(&offer, &QTimer::timeout, [&] {
        // The next guesser that is not waiting for an answer.
        for (size_t tried = 0; tried < crowd.size(); ++tried) {
            Guesser& g = *crowd[next];
            next = (next + 1) % crowd.size();
            if (g.Busy()) continue;
            g.Guess();
            ++offered;
            break;
        }
    });
    // At 20 per second the interval is 50 ms; any rate above 1000 per second is held to a 1 ms
    // interval.
    offer.start(std::max(1, 1000 / guessesPerSecond));
    const QList<double> guessing = statusCalls(qint64(seconds) * 1000);
    offer.stop();
    // After the offers stop, this waits up to 30 s for every outstanding guess to be answered or
    // lost, so that the counts below are final.
    Spin(
        [&] {
            return std::none_of(crowd.begin(), crowd.end(),
                                [](const auto& g) { return g->Busy(); });
        },
        30000);
    int wrong = 0, refused = 0, lost = 0;
    for (const auto& g : crowd) {
        wrong += g->wrong;
        refused += g->refused;
        lost += g->lost;
    }
    std::printf("%d guessers offered %d guesses in %d s: %d checked (401), %d refused (429), %d "
                "closed unanswered\n",
                guessers, offered, seconds, wrong, refused, lost);
    Figure("web remote: owner's status call alone (median)", Percentile(alone, 0.5), "ms");
    Figure("web remote: owner's status call while guessed at (median)", Percentile(guessing, 0.5),
           "ms", "<5");
    Figure("web remote: owner's status call while guessed at (p99)", Percentile(guessing, 0.99),
           "ms", "<50");
    // Only 401 answers count as checked: 60 of them in 15 s give 4 per second.
    Figure("web remote: wrong passwords checked per second while guessed at",
           double(wrong) / seconds, "/s", "<=4");
    crowd.clear();
    // The remote is destroyed here, ahead of the console declared after it, because its link
    // refers to that console.
    web.reset();
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
