/*
 * Exercises THttpCli against TResponder, a local server that answers canned bytes per path. The
 * tests check the status, reason, received count, the order of OnHeaderData, OnDocData and
 * OnRequestDone, and what lands in the receive stream. Each test sets a URL and a stream, wires
 * recording through Record, calls GetASync, then spins the event loop with WaitUntil until
 * OnRequestDone has fired. Expected error codes are one of three kinds: an HTTP status, one of
 * THttpCli's own httperr constants, or httperrTransport plus a libcurl code. Later tests abort,
 * delete or reuse the client from inside its own handlers, and also cover body caps, TLS checks,
 * the bind address and an outside proxy.
 */
#include "net/HttpCli.h"
#include "net/NetConfig.h"

#include "common/TestUtil.h"
#include "net/NetTestTools.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <curl/curl.h>

#include <memory>

namespace {

// A tiny HTTP server: each path has a canned answer. An answer marked to stall is written and
// the connection is then kept open, as by a server that stops sending mid-body.
class TResponder : public QObject {
public:
    // answer is the complete raw response (status line, headers, blank line, body), written to the
    // socket unchanged. stall keeps the socket open after writing, so a client promised more body
    // than was sent goes on waiting.
    struct TRoute {
        QByteArray answer;
        bool stall = false;
    };
    // head is the request text up to, but not including, the blank line that ends the headers, so
    // its last header has no trailing CRLF. peer is the client address as the server sees it.
    struct TRequest {
        QByteArray head;
        QString peer;
    };

    // Listening on port 0 lets the system pick a free port, which Base and Port report. Every
    // accepted socket is served on each readyRead. Each disconnect is counted and the socket is
    // deleted later; tests poll that count to learn when the client dropped a connection.
    explicit TResponder(const QHostAddress& address = QHostAddress::LocalHost) {
        m_server.listen(address, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    ++disconnections;
                    s->deleteLater();
                });
            }
        });
    }
    QString Base() const {
        return QString("http://%1:%2")
            .arg(m_server.serverAddress().toString())
            .arg(m_server.serverPort());
    }
    quint16 Port() const { return m_server.serverPort(); }

    // routes is keyed by path without the query string, and unknown paths get an empty 404.
    // requests holds every request head in arrival order, across all connections.
    QMap<QByteArray, TRoute> routes;
    QList<TRequest> requests;
    int connections = 0, disconnections = 0;

    // Builds a raw response. For example, Answer("200 OK", {"Content-Length: 1"}, "x") gives
    // "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx". No length is computed, so a test can make
    // the headers promise more than the body holds.
    static QByteArray Answer(const QByteArray& status, const QList<QByteArray>& headers,
                             const QByteArray& body) {
        QByteArray a = "HTTP/1.1 " + status + "\r\n";
        for (const QByteArray& h : headers)
            a += h + "\r\n";
        return a + "\r\n" + body;
    }

private:
    void Serve(QTcpSocket* s) {
        QByteArray& pending = m_pending[s];
        pending += s->readAll();
        // A head can arrive split over several reads, so bytes pile up per socket until the blank
        // line shows up.
        const int end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = pending.left(end);
        // Only the head is used; any bytes after it are dropped along with it.
        pending.clear();
        requests.append({head, s->peerAddress().toString()});
        // "GET /path HTTP/1.1", or the absolute form a proxy might pass on.
        QByteArray target = head.split('\r').first().split(' ').value(1);
        const int hostStart = target.indexOf("://");
        if (hostStart >= 0) target = target.mid(target.indexOf('/', hostStart + 3));
        // Strips the query, so "/quaverver.txt?user=a%20b&x=1" looks up "/quaverver.txt".
        const QByteArray path = target.split('?').first();
        const TRoute route =
            routes.value(path, TRoute{Answer("404 Not Found", {"Content-Length: 0"}, ""), false});
        s->write(route.answer);
        // A normal answer closes the connection after writing. A stalling one leaves the transfer
        // pending until the client gives up.
        if (!route.stall) s->disconnectFromHost();
    }

    QTcpServer m_server;
    QMap<QTcpSocket*, QByteArray> m_pending;
};

// What one request reported.
struct TOutcome {
    bool done = false;
    // Starts at -1 so a test that never saw OnRequestDone cannot pass by reading a real-looking 0.
    int errCode = -1;
    int statusCode = 0;
    QByteArray reason;
    QList<QByteArray> headerLines;
    QByteArray docData;
    qint64 rcvdCount = 0;
    // Read inside OnRequestDone; the first test expects httpReady there, so the client is already
    // free for a new request while the handler runs.
    THttpCli::THttpState stateInDone = THttpCli::httpBusy;
};

// Wires a client to record everything into outcome.
void Record(THttpCli* http, TOutcome* outcome) {
    // LastResponse is expected to hold one header line without its CRLF. The status line is not
    // among the lines recorded.
    QObject::connect(http, &THttpCli::OnHeaderData, http,
                     [outcome](THttpCli* s) { outcome->headerLines.append(s->LastResponse()); });
    QObject::connect(
        http, &THttpCli::OnDocData, http,
        [outcome](THttpCli*, const char* data, int len) { outcome->docData.append(data, len); });
    // Every value is copied inside the handler, because several tests delete or reuse the client
    // right after this signal.
    QObject::connect(http, &THttpCli::OnRequestDone, http,
                     [outcome](THttpCli* s, THttpCli::THttpRequest, int err) {
                         outcome->done = true;
                         outcome->errCode = err;
                         outcome->statusCode = s->StatusCode();
                         outcome->reason = s->ReasonPhrase();
                         outcome->rcvdCount = s->RcvdCount();
                         outcome->stateInDone = s->State();
                     });
}

// Sets the process-wide bind address for one scope and clears it on destruction, even when a
// failed assertion ends the test early.
struct TBindGuard {
    explicit TBindGuard(const QString& address) { NetConfig::SetBindAddress(address); }
    ~TBindGuard() { NetConfig::SetBindAddress(QString()); }
};

} // namespace

TEST(HttpCli, GetReportsStatusHeaderLinesInOrderAndBody) {
    TResponder web;
    web.routes["/quaverver.txt"] = {
        TResponder::Answer(
            "200 OK",
            {"Content-Type: text/plain", "Content-Length: 16", "X-Note: a: b", "Connection: close"},
            "4.1\tnew\thttp://x"),
        false};
    THttpCli http;
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    http.SetURL(web.Base() + "/quaverver.txt?user=a b&x=1");
    http.SetReference("http://search.example/form.asp");
    http.SetTag(3);
    http.SetRcvdStream(&body);
    TOutcome out;
    Record(&http, &out);
    EXPECT_EQ(http.State(), THttpCli::httpReady);
    http.GetASync();
    // GetASync returns while the request is still running; the answer comes only through the event
    // loop.
    EXPECT_EQ(http.State(), THttpCli::httpBusy);
    ASSERT_TRUE(WaitUntil([&] { return out.done; }));

    EXPECT_EQ(out.errCode, 0);
    EXPECT_EQ(out.statusCode, 200);
    EXPECT_EQ(out.reason, "OK");
    EXPECT_EQ(out.stateInDone, THttpCli::httpReady);
    // A header whose value holds a colon, "X-Note: a: b", is reported whole.
    EXPECT_EQ(out.headerLines, (QList<QByteArray>{"Content-Type: text/plain", "Content-Length: 16",
                                                  "X-Note: a: b", "Connection: close"}));
    EXPECT_EQ(body.data(), "4.1\tnew\thttp://x");
    EXPECT_EQ(out.docData, body.data());
    EXPECT_EQ(out.rcvdCount, 16);
    EXPECT_EQ(http.Tag(), 3);

    ASSERT_EQ(web.requests.size(), 1);
    // The CRLF added at the end lets the last header match the same "\r\n...\r\n" pattern as the
    // others.
    const QByteArray head = web.requests[0].head + "\r\n";
    EXPECT_TRUE(head.startsWith("GET /quaverver.txt?user=a%20b&x=1 HTTP/1.1\r\n"))
        << head.constData();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Mozilla/3.0 (compatible)\r\n")) << head.constData();
    EXPECT_TRUE(
        head.contains("\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"))
        << head.constData();
    EXPECT_TRUE(head.contains("\r\nReferer: http://search.example/form.asp\r\n"))
        << head.constData();
}

TEST(HttpCli, RedirectsAreFollowed) {
    TResponder web;
    web.routes["/old"] = {
        TResponder::Answer("302 Found", {"Location: /new", "Content-Length: 3"}, "old"), false};
    web.routes["/new"] = {TResponder::Answer("200 OK", {"Content-Length: 10"}, "moved here"),
                          false};
    THttpCli http;
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    http.SetURL(web.Base() + "/old");
    http.SetRcvdStream(&body);
    TOutcome out;
    Record(&http, &out);
    http.GetASync();
    ASSERT_TRUE(WaitUntil([&] { return out.done; }));
    EXPECT_EQ(out.errCode, 0);
    EXPECT_EQ(out.statusCode, 200);
    EXPECT_EQ(body.data(), "moved here");
    // Header lines of both answers are reported in order: the 302's two headers, then the 200's.
    // The 302's own body "old" never reaches the stream.
    EXPECT_EQ(out.headerLines,
              (QList<QByteArray>{"Location: /new", "Content-Length: 3", "Content-Length: 10"}));
    EXPECT_EQ(http.URL(), web.Base() + "/old") << "the URL property stays as the caller set it";
}

// A chain of two redirects against the redirect limit; a range asked for is sent as asked.
TEST(HttpCli, RedirectLimitAndRange) {
    TResponder web;
    web.routes["/a"] = {TResponder::Answer("302 Found", {"Location: /b", "Content-Length: 0"}, ""),
                        false};
    web.routes["/b"] = {TResponder::Answer("302 Found", {"Location: /c", "Content-Length: 0"}, ""),
                        false};
    web.routes["/c"] = {TResponder::Answer("200 OK", {"Content-Length: 4"}, "song"), false};
    // Limit 0 ends at the first 302 with error 0. Limit 1 follows one hop to /b, whose second 302
    // breaks the limit and becomes a transport error. Limit 2 reaches /c.
    struct Case {
        int limit;
        int errCode, statusCode;
        QByteArray body;
    } const cases[] = {
        {0, 0, 302, ""}, // the redirect answer itself, not followed
        {1, THttpCli::httperrTransport + CURLE_TOO_MANY_REDIRECTS, 302, ""},
        {2, 0, 200, "song"},
    };
    for (const Case& c : cases) {
        THttpCli http;
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        http.SetURL(web.Base() + "/a");
        http.SetRcvdStream(&body);
        http.SetMaxRedirects(c.limit);
        // Only the limit-2 case asks for a range. The responder ignores it and still sends all of
        // "song"; only the header sent is checked.
        http.SetRangeFrom(c.limit == 2 ? 1234 : 0);
        TOutcome out;
        Record(&http, &out);
        const qsizetype before = web.requests.size();
        http.GetASync();
        ASSERT_TRUE(WaitUntil([&] { return out.done; })) << c.limit;
        EXPECT_EQ(out.errCode, c.errCode) << c.limit;
        EXPECT_EQ(out.statusCode, c.statusCode) << c.limit;
        EXPECT_EQ(body.data(), c.body) << c.limit;
        // One request per hop taken plus the first: 1, 2 and 3 requests for limits 0, 1 and 2.
        EXPECT_EQ(web.requests.size() - before, qMin(c.limit, 2) + 1) << c.limit;
        const QByteArray head = web.requests.last().head + "\r\n";
        EXPECT_EQ(head.contains("\r\nRange: bytes=1234-\r\n"), c.limit == 2) << head.constData();
    }
}

// A failed request leaves the stream empty: callers read whatever the stream holds as the
// document, and an error page is not one.
TEST(HttpCli, ErrorAnswerEndsWithItsStatusAndNoBody) {
    TResponder web;
    web.routes["/channels.txt"] = {
        TResponder::Answer("503 Service Unavailable", {"Content-Length: 17"}, "<html>down</html>"),
        false};
    THttpCli http;
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    http.SetURL(web.Base() + "/channels.txt");
    http.SetRcvdStream(&body);
    TOutcome out;
    Record(&http, &out);
    http.GetASync();
    ASSERT_TRUE(WaitUntil([&] { return out.done; }));
    // An error answer reports its HTTP status as the error code. Its headers are still reported,
    // while rcvdCount stays 0 and the stream stays empty.
    EXPECT_EQ(out.errCode, 503);
    EXPECT_EQ(out.statusCode, 503);
    EXPECT_EQ(out.reason, "Service Unavailable");
    EXPECT_TRUE(body.data().isEmpty());
    EXPECT_EQ(out.rcvdCount, 0);
    EXPECT_EQ(out.headerLines, QList<QByteArray>{"Content-Length: 17"});
}

// Covers three failures libcurl reports: a refused connection, a file URL refused by scheme, and
// an empty URL. Each must end with httperrTransport plus the curl code, a non-empty ErrorText and
// an empty stream.
TEST(HttpCli, TransportFailuresAndRefusedSchemes) {
    struct Case {
        const char* name;
        QString url;
        int errCode;
    };
    const QList<Case> cases = {
        {"nobody listening", QString("http://127.0.0.1:%1/x").arg(FreePort()),
         THttpCli::httperrTransport + CURLE_COULDNT_CONNECT},
        {"local file", "file:///etc/hostname",
         THttpCli::httperrTransport + CURLE_UNSUPPORTED_PROTOCOL},
        {"empty", "", THttpCli::httperrTransport + CURLE_URL_MALFORMAT},
    };
    for (const Case& c : cases) {
        THttpCli http;
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        http.SetURL(c.url);
        http.SetRcvdStream(&body);
        TOutcome out;
        Record(&http, &out);
        http.GetASync();
        EXPECT_FALSE(out.done) << c.name << ": the end is reported from the event loop";
        ASSERT_TRUE(WaitUntil([&] { return out.done; })) << c.name;
        EXPECT_EQ(out.errCode, c.errCode) << c.name << " " << http.ErrorText().toStdString();
        EXPECT_TRUE(body.data().isEmpty()) << c.name;
        EXPECT_FALSE(http.ErrorText().isEmpty()) << c.name;
    }
}

TEST(HttpCli, SecondRequestWhileBusyIsRefused) {
    TResponder web;
    web.routes["/a"] = {TResponder::Answer("200 OK", {"Content-Length: 1"}, "a"), false};
    THttpCli http;
    http.SetURL(web.Base() + "/a");
    TOutcome out;
    Record(&http, &out);
    http.GetASync();
    // The second GetASync must throw EHttpException. The first request must then still finish
    // normally, here with no stream set and one byte counted.
    try {
        http.GetASync();
        ADD_FAILURE() << "a second request was accepted";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.Message(), "HTTP component is busy");
    }
    ASSERT_TRUE(WaitUntil([&] { return out.done; }));
    EXPECT_EQ(out.errCode, 0);
    EXPECT_EQ(out.rcvdCount, 1);
}

// The link check: stop as soon as the first bytes are in, then free the client in its own
// OnRequestDone.
TEST(HttpCli, AbortMidBodyThenFreeInsideRequestDone) {
    TResponder web;
    web.routes["/song.mp3"] = {
        TResponder::Answer("200 OK", {"Content-Length: 1000000"}, QByteArray(4000, '\xFF')), true};
    TempFolder temp;
    QFile file(temp.File("check.tmp"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The QPointer turns null once the handler deletes the client, which is what the first wait
    // below watches for.
    QPointer<THttpCli> http = new THttpCli();
    http->SetURL(web.Base() + "/song.mp3");
    http->SetRcvdStream(&file);
    QStringList events;
    qint64 countAtAbort = 0;
    QObject::connect(http, &THttpCli::OnDocData, http, [&](THttpCli* s, const char*, int) {
        events << "doc";
        // Abort is called from inside OnDocData. The recorded events show that State is still
        // httpBusy when Abort returns, and that OnRequestDone comes later with httperrAborted, the
        // expected done line carrying 404 and "Connection aborted on request" rather than the
        // server's 200.
        if (s->RcvdCount() >= 4) {
            countAtAbort = s->RcvdCount();
            s->Abort();
            events << QString("after abort state %1").arg(s->State());
        }
    });
    QObject::connect(
        http, &THttpCli::OnRequestDone, http, [&](THttpCli* s, THttpCli::THttpRequest, int err) {
            events << QString("done %1 %2 %3").arg(err).arg(s->StatusCode()).arg(s->ReasonPhrase());
            // Deleting the client inside its own OnRequestDone must be allowed.
            delete s;
        });
    http->GetASync();
    ASSERT_TRUE(WaitUntil([&] { return http.isNull(); }));
    // Exactly one server-side disconnect shows the abort closed the connection. SpinFor then gives
    // any late signal time to show up in events.
    ASSERT_TRUE(WaitUntil([&] { return web.disconnections == 1; })) << "the transfer went on";
    SpinFor(50);
    EXPECT_EQ(
        events,
        (QStringList{
            "doc", QString("after abort state %1").arg(THttpCli::httpBusy),
            QString("done %1 404 Connection aborted on request").arg(THttpCli::httperrAborted)}));
    file.close();
    // The file must hold exactly the bytes counted when Abort was called: those handed to that
    // OnDocData call were written, and nothing after them.
    EXPECT_EQ(QFileInfo(file).size(), countAtAbort);
    EXPECT_GE(countAtAbort, 4);
}

// The keep-alive pattern: a request that never ends is aborted from outside; the same client
// then runs the next request, here straight from its OnRequestDone.
TEST(HttpCli, AbortFromOutsideAndReuseInsideRequestDone) {
    TResponder web;
    // Promises 10 bytes, sends the 3 of "par" and stalls.
    web.routes["/hang"] = {TResponder::Answer("200 OK", {"Content-Length: 10"}, "par"), true};
    web.routes["/ok"] = {TResponder::Answer("200 OK", {"Content-Length: 2"}, "ok"), false};
    THttpCli http;
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    http.SetRcvdStream(&body);
    http.SetURL(web.Base() + "/hang");
    QList<int> results;
    QObject::connect(&http, &THttpCli::OnRequestDone, &http,
                     [&](THttpCli* s, THttpCli::THttpRequest, int err) {
                         results.append(err);
                         // Only the first, aborted, request is followed by reuse. Clearing the
                         // buffer and seeking to 0 makes the second body start at offset 0, so the
                         // stream ends as exactly "ok".
                         if (results.size() == 1) {
                             body.buffer().clear();
                             body.seek(0);
                             s->SetURL(web.Base() + "/ok");
                             s->GetASync();
                         }
                     });
    http.GetASync();
    // Once the 3 bytes are counted, the request is known to be stalled mid-body.
    ASSERT_TRUE(WaitUntil([&] { return http.RcvdCount() == 3; }));
    http.Abort();
    http.Abort(); // a second abort changes nothing
    // Both Abort calls return without OnRequestDone having run.
    EXPECT_TRUE(results.isEmpty()) << "OnRequestDone comes from the event loop";
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (QList<int>{THttpCli::httperrAborted, 0}));
    EXPECT_EQ(body.data(), "ok");
    EXPECT_EQ(http.StatusCode(), 200);
}

TEST(HttpCli, BodyCapStopsTheTransfer) {
    TResponder web;
    const QByteArray big(50000, 'b');
    // Three chunks of 0x4000 (16384) bytes make 49152 bytes with no Content-Length. /sized
    // declares 50000. With a cap of 1000 both must fail with httperrBodyTooLarge, while /small at
    // exactly 1000 bytes passes, so a body equal to the cap is allowed.
    QByteArray chunked = "4000\r\n" + big.left(0x4000) + "\r\n4000\r\n" + big.left(0x4000) +
                         "\r\n4000\r\n" + big.left(0x4000) + "\r\n0\r\n\r\n";
    web.routes["/sized"] = {TResponder::Answer("200 OK", {"Content-Length: 50000"}, big), false};
    web.routes["/chunked"] = {TResponder::Answer("200 OK", {"Transfer-Encoding: chunked"}, chunked),
                              false};
    web.routes["/small"] = {TResponder::Answer("200 OK", {"Content-Length: 1000"}, big.left(1000)),
                            false};
    struct Case {
        const char* path;
        int errCode;
    };
    for (const Case& c : {Case{"/sized", THttpCli::httperrBodyTooLarge},
                          Case{"/chunked", THttpCli::httperrBodyTooLarge}, Case{"/small", 0}}) {
        THttpCli http;
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        http.SetURL(web.Base() + c.path);
        http.SetRcvdStream(&body);
        http.SetMaxBodySize(1000);
        TOutcome out;
        Record(&http, &out);
        http.GetASync();
        ASSERT_TRUE(WaitUntil([&] { return out.done; })) << c.path;
        EXPECT_EQ(out.errCode, c.errCode) << c.path;
        // Even when the cap is broken, the stream never holds more than the cap.
        EXPECT_LE(body.data().size(), 1000) << c.path;
        if (c.errCode == 0) EXPECT_EQ(body.data().size(), 1000) << c.path;
    }
}

// Eight clients run at once, and each deletes itself in OnRequestDone. Tag maps each result back
// to its index, and alive counts requests still open.
TEST(HttpCli, ManyClientsAtOnceEachFreedInItsRequestDone) {
    TResponder web;
    for (int i = 0; i < 8; ++i)
        web.routes["/p" + QByteArray::number(i)] = {
            TResponder::Answer("200 OK", {"Content-Length: 2"}, "p" + QByteArray::number(i)),
            false};
    QMap<qint64, QByteArray> bodies;
    int alive = 0;
    for (int i = 0; i < 8; ++i) {
        auto* http = new THttpCli();
        // Parented to the client, so the buffer goes with it; its data is read in the handler
        // before the delete.
        auto* body = new QBuffer(http);
        body->open(QIODevice::WriteOnly);
        http->SetURL(web.Base() + "/p" + QString::number(i));
        http->SetTag(i);
        http->SetRcvdStream(body);
        QObject::connect(http, &THttpCli::OnRequestDone, http,
                         [&, body](THttpCli* s, THttpCli::THttpRequest, int err) {
                             EXPECT_EQ(err, 0);
                             bodies[s->Tag()] = body->data();
                             --alive;
                             delete s;
                         });
        ++alive;
        http->GetASync();
    }
    ASSERT_TRUE(WaitUntil([&] { return alive == 0; }));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bodies.value(i), "p" + QByteArray::number(i));
}

TEST(HttpCli, OwnerMayFreeTheClientInAnyHandler) {
    TResponder web;
    // Stalls after 5000 of 100000 bytes, so the transfer is still running when a handler deletes
    // the client.
    web.routes["/f"] = {
        TResponder::Answer("200 OK", {"Content-Length: 100000", "X-A: 1"}, QByteArray(5000, 'f')),
        true};
    struct Case {
        const char* name;
        bool inHeader;
    };
    // The client is deleted on its first OnHeaderData or on its first OnDocData. After that no
    // handler may run, not even OnRequestDone, and the server must see the connection closed.
    for (const Case& c : {Case{"in OnHeaderData", true}, Case{"in OnDocData", false}}) {
        const int before = web.disconnections;
        QPointer<THttpCli> http = new THttpCli();
        http->SetURL(web.Base() + "/f");
        bool deleted = false;
        int eventsAfterDelete = 0;
        QObject::connect(http, &THttpCli::OnHeaderData, http, [&](THttpCli* s) {
            // Adds 1 for each handler call that arrives after the delete.
            eventsAfterDelete += deleted;
            if (c.inHeader && !deleted) {
                deleted = true;
                delete s;
            }
        });
        QObject::connect(http, &THttpCli::OnDocData, http, [&](THttpCli* s, const char*, int) {
            eventsAfterDelete += deleted;
            if (!c.inHeader && !deleted) {
                deleted = true;
                delete s;
            }
        });
        QObject::connect(http, &THttpCli::OnRequestDone, http,
                         [&](THttpCli*, THttpCli::THttpRequest, int) { ++eventsAfterDelete; });
        http->GetASync();
        ASSERT_TRUE(WaitUntil([&] { return http.isNull(); })) << c.name;
        ASSERT_TRUE(WaitUntil([&] { return web.disconnections == before + 1; })) << c.name;
        SpinFor(50);
        EXPECT_EQ(eventsAfterDelete, 0) << c.name;
    }
}

// A stream that refuses the bytes must not end as a success with a short document.
TEST(HttpCli, StreamThatCannotBeWrittenFailsTheRequest) {
    TResponder web;
    web.routes["/a"] = {TResponder::Answer("200 OK", {"Content-Length: 3"}, "abc"), false};
    THttpCli http;
    // A buffer opened read-only cannot take writes. The request must fail with httperrStreamWrite,
    // and OnDocData must hand over nothing.
    QBuffer readOnly;
    readOnly.open(QIODevice::ReadOnly);
    http.SetURL(web.Base() + "/a");
    http.SetRcvdStream(&readOnly);
    TOutcome out;
    Record(&http, &out);
    http.GetASync();
    ASSERT_TRUE(WaitUntil([&] { return out.done; }));
    EXPECT_EQ(out.errCode, THttpCli::httperrStreamWrite);
    EXPECT_TRUE(out.docData.isEmpty());
}

// HTTPS goes through libcurl's TLS with certificate checks on: a server whose certificate no
// authority signed is refused rather than trusted.
TEST(HttpCli, HttpsChecksTheServerCertificate) {
    const QString openssl = TToolProcess::Find("openssl");
    if (openssl.isEmpty()) GTEST_SKIP() << "openssl is not installed";
    TempFolder temp;
    QProcess make;
    make.start(openssl,
               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=127.0.0.1", "-keyout", temp.File("key.pem"), "-out", temp.File("cert.pem")});
    ASSERT_TRUE(make.waitForFinished(30000) && make.exitCode() == 0);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(ReadFileBytes(temp.File("cert.pem"))));
    tls.setPrivateKey(QSslKey(ReadFileBytes(temp.File("key.pem")), QSsl::Rsa));
    QSslServer server;
    server.setSslConfiguration(tls);
    int handshakes = 0;
    // Exactly one handshake shows the client reached TLS and refused the certificate, rather than
    // failing before connecting.
    QObject::connect(&server, &QSslServer::startedEncryptionHandshake, [&] { ++handshakes; });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    THttpCli http;
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    http.SetURL(QString("https://127.0.0.1:%1/x").arg(server.serverPort()));
    http.SetRcvdStream(&body);
    TOutcome out;
    Record(&http, &out);
    http.GetASync();
    ASSERT_TRUE(WaitUntil([&] { return out.done; }, 10000));
    EXPECT_EQ(out.errCode, THttpCli::httperrTransport + CURLE_PEER_FAILED_VERIFICATION)
        << http.ErrorText().toStdString();
    EXPECT_EQ(handshakes, 1);
    EXPECT_TRUE(body.data().isEmpty());
}

TEST(HttpCli, BindAddressIsTheSourceOfRequests) {
    TBindGuard bind("127.0.0.2");
    TResponder web;
    web.routes["/x"] = {TResponder::Answer("200 OK", {"Content-Length: 1"}, "x"), false};
    THttpCli http;
    http.SetURL(web.Base() + "/x");
    TOutcome out;
    Record(&http, &out);
    http.GetASync();
    ASSERT_TRUE(WaitUntil([&] { return out.done; }));
    EXPECT_EQ(out.errCode, 0);
    ASSERT_EQ(web.requests.size(), 1);
    EXPECT_EQ(web.requests[0].peer, "127.0.0.2");
}

TEST(HttpCli, GetThroughTinyproxyWithAndWithoutCredentials) {
    const QString program = TToolProcess::Find("tinyproxy");
    if (program.isEmpty()) GTEST_SKIP() << "tinyproxy is not installed";
    struct Case {
        const char* name;
        bool proxyNeedsAuth;
        QString user, password;
        int errCode;
    };
    const QList<Case> cases = {
        {"open proxy", false, "", "", 0},
        {"proxy with password", true, "ann", "secret", 0},
        // tinyproxy answers a refused login with 401 where other proxies send 407.
        {"wrong password", true, "ann", "wrong", 401},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        const quint16 port = FreePort();
        // The proxy listens on a port from FreePort and accepts only loopback clients. BasicAuth
        // is added just for the cases that need a login.
        QByteArray config = "Port " + QByteArray::number(port) +
                            "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                            "LogLevel Critical\nUser nobody\nGroup nogroup\n";
        if (c.proxyNeedsAuth) config += "BasicAuth ann secret\n";
        const QString configPath = temp.Write("tinyproxy.conf", config);
        TToolProcess proxy;
        // Start waits until the proxy accepts connections on the port, or reports failure with the
        // proxy's output.
        ASSERT_TRUE(proxy.Start(program, {"-d", "-c", configPath}, port))
            << c.name << proxy.Output().constData();

        TResponder web;
        web.routes["/page"] = {TResponder::Answer("200 OK", {"Content-Length: 4"}, "page"), false};
        THttpCli http;
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        http.SetURL(web.Base() + "/page");
        http.SetProxy("127.0.0.1");
        http.SetProxyPort(QString::number(port));
        // In this test the username and password act as proxy credentials. The wrong password must
        // be refused before anything reaches the web server.
        http.SetUsername(c.user);
        http.SetPassword(c.password);
        http.SetRcvdStream(&body);
        TOutcome out;
        Record(&http, &out);
        http.GetASync();
        ASSERT_TRUE(WaitUntil([&] { return out.done; }, 10000)) << c.name;
        EXPECT_EQ(out.errCode, c.errCode) << c.name;
        if (c.errCode == 0) {
            EXPECT_EQ(body.data(), "page") << c.name;
            ASSERT_EQ(web.requests.size(), 1) << c.name;
            // A Via header in the head the web server received shows the request passed through
            // the proxy.
            EXPECT_TRUE(web.requests[0].head.toLower().contains("\nvia: ")) << c.name;
        } else {
            EXPECT_TRUE(body.data().isEmpty()) << c.name;
            EXPECT_TRUE(web.requests.isEmpty()) << c.name;
        }
    }
}
