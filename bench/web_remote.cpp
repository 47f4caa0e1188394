// The web remote's speed, client and server in this process on loopback: the answer time of the
// `results` call with 1,000 result rows listed (a kept-alive HTTP connection, as a browser's), and
// the delay from a result line being printed by the console to its arrival on a WebSocket client.
//
// bench_web_remote [--rows N] [--calls C]
#include "BenchCommon.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "base/IniFile.h"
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
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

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
    Client(quint16 port, QByteArray host) : m_host(std::move(host)) {
        m_socket.connectToHost(QHostAddress("127.0.0.1"), port);
        m_socket.waitForConnected(5000);
    }
    // The status, *body the answer's body.
    int Request(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                const QByteArray& extra, QByteArray* answer, QByteArray* head = nullptr) {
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
        return in.mid(9, 3).toInt();
    }

private:
    QTcpSocket m_socket;
    QByteArray m_host;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rows = 1000, calls = 200;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--rows") rows = args[++i].toInt();
        if (args[i] == "--calls") calls = args[++i].toInt();
    }

    QTemporaryDir dir;
    DataFolder::SetPath(dir.path() + "/");
    QDir().mkpath(DataFolder::TempPath());
    {
        QFile dat(dir.path() + "/Quaver.dat");
        dat.open(QIODevice::WriteOnly);
        for (const QByteArray& l : {"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"})
            dat.write(EnCrypt(l) + "\r\n");
    }
    TIniFile ini(dir.path() + "/Quaver.ini");
    WebPassword::Store(ini, "bench", 1000);

    AppCore core;
    core.SetBindOption("127.0.63.1");
    std::unique_ptr<WebRemote> web;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> printedAt; // per result line, nanoseconds
    TConsole console(core, [&](const QByteArray& line) {
        if (line.startsWith("result\t")) printedAt << clock.nsecsElapsed();
        if (web) web->BroadcastLine(line);
    });
    WebConsoleLink link;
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
    client.Request("POST", "/api/login", R"({"password":"bench"})", "", &body, &head);
    const qsizetype at = head.indexOf("quaver_session=");
    const QByteArray cookie = head.mid(at, head.indexOf(';', at) - at);
    const QByteArray csrf =
        QJsonDocument::fromJson(body).object().value("csrf").toString().toLatin1();
    const QByteArray auth = "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n";

    // Events: each row printed, then waited for on the socket, so that each delay is its own.
    QWebSocket socket;
    QList<qint64> receivedAt;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& m) {
        if (m.startsWith(QLatin1String("{\"file\""))) receivedAt << clock.nsecsElapsed();
    });
    bool hello = false;
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [&](const QString& m) { hello = hello || m.contains("hello"); });
    QNetworkRequest request(QUrl("ws://" + host + "/api/events"));
    request.setRawHeader("Cookie", cookie);
    socket.open(request);
    if (!Spin([&] { return hello; })) {
        std::fprintf(stderr, "bench_web_remote: no event socket\n");
        return 1;
    }
    TResultListModel& list = core.Search().SearchResults().ListView();
    for (int r = 0; r < rows; ++r) {
        list.AddRow({QStringLiteral("Artist %1 - Song title number %1.mp3").arg(r),
                     QString::number(3000000 + r * 17), "192", "44",
                     QStringLiteral("peer%1").arg(r % 40), "DSL", "",
                     QStringLiteral("\\music\\album %1").arg(r % 25)});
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
        const int status = client.Request("POST", "/api/results", "{}", auth, &body);
        answers << double(clock.nsecsElapsed() - start) / 1e6;
        answerBytes = body.size();
        if (status != 200 ||
            QJsonDocument::fromJson(body).object().value("lines").toArray().size() != rows) {
            std::fprintf(stderr, "bench_web_remote: results answered %d with %lld bytes\n", status,
                         qlonglong(body.size()));
            return 1;
        }
    }
    // The console's own listing of the same rows, for scale.
    QList<double> console_;
    for (int i = 0; i < calls; ++i) {
        const qint64 start = clock.nsecsElapsed();
        qsizetype bytes = 0;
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
    web.reset();
    return 0;
}
