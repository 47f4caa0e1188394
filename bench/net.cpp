// Socket and HTTP client speed on loopback: a song moved the way the transfer protocol moves it
// (1024-byte blocks, the next one sent when the previous one has drained, the receiver reading
// at most 1024 bytes per event), line framing of many short lines and of one long line that
// trickles in, and HTTP GETs of a small and of a large document.
#include "BenchCommon.h"
#include "net/HttpCli.h"
#include "net/LineFramer.h"
#include "net/WSocket.h"
#include "net/WSocketServer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Prints one aligned row and records the same value as a figure whose name is prefixed with "net:
// ".
void Row(const QString& what, double value, const char* unit) {
    std::printf("%-52s %14.1f %s\n", qPrintable(what), value, unit);
    Figure(QStringLiteral("net: ") + what, value, unit);
}

// Pumps the event loop in slices of at most 50 ms until done() holds. It returns false once
// timeoutMs has passed, and callers turn that into a result of -1.
bool Spin(const std::function<bool()>& done, int timeoutMs = 120000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Upload pump to download loop, as the transfer protocol does it.
double TransferMBps(qint64 size) {
    // The client sends a request line ended by \xFF. The accepted side reads it and answers with a
    // header line carrying the size. Each OnDataSent then puts the socket in raw mode and sends
    // the next block, so at most one block is in flight. For 64 MiB that is 67108864 / 1024 =
    // 65536 sends; the last block is min(1024, size - sent).
    TWSocketServer server;
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    TWSocketClient* accepted = nullptr;
    const QByteArray block(1024, 'm');
    qint64 sent = 0;
    QObject::connect(
        &server, &TWSocketServer::OnClientConnect, &server,
        [&](TWSocketServer*, TWSocketClient* client, int) {
            accepted = client;
            client->SetLineMode(true);
            client->SetLineEnd("\xFF");
            QObject::connect(client, &TWSocket::OnDataAvailable, client, [&](TWSocket* s, int) {
                s->ReceiveStr();
                s->SendStr("\x01" + QByteArray::number(size) +
                           "\xFE"
                           "3\xFF");
            });
            QObject::connect(client, &TWSocket::OnDataSent, client, [&](TWSocket* s, int) {
                s->SetLineMode(false);
                if (sent >= size) return;
                const int n = int(std::min<qint64>(1024, size - sent));
                s->Send(block.constData(), n);
                sent += n;
            });
        });
    server.Listen();

    TWSocket client;
    client.SetAddr("127.0.0.1");
    client.SetPort(server.BoundPort());
    client.SetLineMode(true);
    client.SetLineEnd("\xFF");
    // The first data event on the client is the header line. It is consumed whole before the
    // switch to raw mode, so the header bytes are never counted in received.
    bool header = true;
    qint64 received = 0;
    QObject::connect(&client, &TWSocket::OnSessionConnected, &client, [](TWSocket* s, int) {
        s->SendStr("\x02"
                   "0/x.mp3\xFF");
    });
    QObject::connect(&client, &TWSocket::OnDataAvailable, &client, [&](TWSocket* s, int) {
        if (header) {
            header = false;
            s->ReceiveStr();
            s->SetLineMode(false);
            return;
        }
        // Reading at most 1024 bytes per event mirrors the protocol's receiver, so more events are
        // needed than the data strictly requires.
        char buffer[1024];
        const int n = s->Receive(buffer, sizeof buffer);
        if (n > 0) received += n;
    });
    QElapsedTimer timer;
    timer.start();
    client.Connect();
    if (!Spin([&] { return received >= size; })) return -1;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    delete accepted;
    // Gives MiB per second of wall time, from connect to the last byte. For example, 64 MiB in 0.5
    // s gives 128.
    return double(size) / (1024.0 * 1024.0) / seconds;
}

// Each chunk holds 1000 lines, and every complete line is drained before the next chunk is
// appended. got can therefore pass lines by up to 999, but the rate divides the real count.
double FramerLinesPerSecond(int lines) {
    QByteArray chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += "PRIVMSG #orlos :hello there, how are you\r\n";
    TLineFramer framer;
    QByteArray line;
    int got = 0;
    QElapsedTimer timer;
    timer.start();
    while (got < lines) {
        framer.Append(chunk);
        // 65536 is the longest line Next will accept.
        while (framer.Next("\r\n", 65536, &line) == TLineFramer::TResult::Line)
            ++got;
    }
    return double(got) / (double(timer.nsecsElapsed()) / 1e9);
}

// Appends one byte at a time and calls Next after each. The time therefore includes every scan of
// a partial line that keeps growing. The 1 MiB limit stays above the 64 KiB line, so the limit is
// never reached.
double TrickledLineMs(int length) {
    TLineFramer framer;
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < length; ++i) {
        framer.Append("a");
        framer.Next("\xFF", 1 << 20, &line);
    }
    framer.Append("\xFF");
    // Only the final terminator should complete a line; anything else gives -1.
    if (framer.Next("\xFF", 1 << 20, &line) != TLineFramer::TResult::Line) return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

// A responder that answers every request with the same document and closes.
class TResponder : public QObject {
public:
    // A fixed reply with Content-Length and Connection: close, so the client knows where the body
    // ends on each connection.
    explicit TResponder(const QByteArray& body) {
        m_answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The reply is sent once a read contains the blank line that ends the headers.
                    // The socket is then closed, and it is deleted when the disconnect arrives.
                    if (!s->readAll().contains("\r\n\r\n")) return;
                    s->write(m_answer);
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    // The server listens on port 0, so the URL carries the port the system chose.
    QString Url() const { return QString("http://127.0.0.1:%1/doc").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

// Each completed request starts the next one from its handler, so requests never overlap. Failed
// requests are reported but still counted.
double HttpRequestsPerSecond(int count) {
    TResponder web("4.0\tcurrent\thttp://example/\r\n");
    THttpCli http;
    http.SetURL(web.Url());
    int done = 0;
    QObject::connect(&http, &THttpCli::OnRequestDone, &http,
                     [&](THttpCli* s, THttpCli::THttpRequest, int err) {
                         if (err != 0) std::printf("request failed: %d\n", err);
                         if (++done < count) s->GetASync();
                     });
    QElapsedTimer timer;
    timer.start();
    http.GetASync();
    if (!Spin([&] { return done >= count; })) return -1;
    return double(count) / (double(timer.nsecsElapsed()) / 1e9);
}

// The body is written into an in-memory buffer. The result is -1 on timeout or when the received
// size differs from what was sent.
double HttpBodyMBps(qint64 size) {
    TResponder web(QByteArray(size, 'z'));
    THttpCli http;
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    http.SetURL(web.Url());
    http.SetRcvdStream(&body);
    bool done = false;
    QObject::connect(&http, &THttpCli::OnRequestDone, &http,
                     [&](THttpCli*, THttpCli::THttpRequest, int) { done = true; });
    QElapsedTimer timer;
    timer.start();
    http.GetASync();
    if (!Spin([&] { return done; }) || body.size() != size) return -1;
    return double(size) / (1024.0 * 1024.0) / (double(timer.nsecsElapsed()) / 1e9);
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A smoke run: the same cases, a sixteenth of the size.
    const int scale = Smoke() ? 16 : 1;
    // A normal run uses 64 MiB; a smoke run uses 64 / 16 = 4 MiB.
    const qint64 mib = 64 / scale;
    Row(QStringLiteral("song transfer, 1024-byte blocks, %1 MiB").arg(mib), TransferMBps(mib << 20),
        "MiB/s");
    // 2000000 / 16 = 125000 lines in a smoke run, which matches the "125k" label.
    Row(QStringLiteral("line framing, 43-byte lines, %1 lines").arg(Smoke() ? "125k" : "2M"),
        FramerLinesPerSecond(2000000 / scale), "lines/s");
    // The trickled line is 65536 bytes, or 4096 bytes in a smoke run.
    Row(QStringLiteral("one %1 KiB line arriving byte by byte").arg(64 / scale),
        TrickledLineMs(64 * 1024 / scale), "ms");
    const int gets = Smoke() ? 40 : 300;
    Row(QStringLiteral("HTTP GET of a 31-byte document, %1 in a row").arg(gets),
        HttpRequestsPerSecond(gets), "requests/s");
    Row(QStringLiteral("HTTP GET of a %1 MiB document").arg(mib), HttpBodyMBps(mib << 20), "MiB/s");
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
