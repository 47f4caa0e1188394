// The web remote over TLS: certificates of a test CA made at run time, a browser-like HTTPS client
// and a WSS event socket that trust that CA only, and the certificate swapped while running.
#include "web/WebRemote.h"

#include "base/IniFile.h"
#include "common/TestPki.h"
#include "common/TestUtil.h"
#include "web/WebPassword.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const char* const kPassword = "tls-pw-for-tests";

// Starts from the default configuration but replaces its CA list with the certificates read from
// the PEM file, so a peer is verified against the test CA alone; a file with no certificates
// leaves the list empty and every handshake fails verification.
QSslConfiguration TrustingOnly(const QString& caFile) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    return tls;
}

// QFile::copy does not overwrite an existing file, so the target is removed first; the result is
// that of the copy alone.
bool CopyFile(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The certificate a fresh TLS connection to port is shown (null when the handshake fails). The
// event loop runs meanwhile: the server may be in this process.
QSslCertificate PresentedCertificate(quint16 port, const QString& caFile) {
    QSslSocket socket;
    socket.setSslConfiguration(TrustingOnly(caFile));
    socket.connectToHostEncrypted("127.0.0.1", port);
    // Polls for up to 10000 ms and stops on either outcome: a finished handshake, or a socket
    // dropped back to unconnected after a failed one.
    WaitUntil(
        [&] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; },
        10000);
    // A failed or timed-out handshake yields a null certificate, which then compares unequal to
    // any expected one.
    return socket.isEncrypted() ? socket.peerCertificate() : QSslCertificate();
}

// A web remote whose console answers every command with one line naming it.
class TlsRun {
public:
    // Start's result and message are kept rather than asserted, so the refusal test can build runs
    // that must fail and inspect them.
    explicit TlsRun(const QString& cert, const QString& key) {
        TIniFile ini(data.File("Quaver.ini"));
        WebPassword::Store(ini, kPassword, 1000);
        data.Write("web/index.html", "<!doctype html><title>Quaver</title>");
        WebConsoleLink link;
        // The command's fields go back joined by tabs as one answer line; the first test's status
        // call checks that it gets exactly one line, of type status.
        link.Run = [](const QStringList& fields, const WebConsoleLink::Writer& answer) {
            answer(fields.join('\t').toUtf8());
        };
        // Decodes UTF-8 and splits at tabs, the inverse of the join in Run.
        link.Split = [](const QByteArray& line) { return QString::fromUtf8(line).split('\t'); };
        // Captures this, so the lambda is valid only while this TlsRun lives; data is declared
        // before remote and therefore destroyed after it.
        link.SaveFolder = [this] { return data.Path(); };
        WebRemoteOptions options;
        options.SettingsFile = data.File("Quaver.ini");
        // Path() is joined without a separator, as in the other tests here, which add folder names
        // straight after it.
        options.WebDir = data.Path() + "web";
        // The silent-connection check in the plain-HTTP test waits up to 5000 ms for the server's
        // close, well above this value.
        options.FirstByteMs = 500;
        options.TlsCert = cert;
        options.TlsKey = key;
        remote = std::make_unique<WebRemote>(std::move(link), options);
        // On failure remote still exists, so callers can ask it for Listener() and Port().
        started = remote->Start(&error);
    }
    // Both the https and wss URLs use the one port the remote reports after Start.
    QString Base(const char* scheme) const {
        return QString::fromLatin1(scheme) + "://127.0.0.1:" + QString::number(remote->Port());
    }

    TempFolder data;
    std::unique_ptr<WebRemote> remote;
    bool started = false;
    QString error;
};

// status stays 0 when no HTTP response arrives, for example after a TLS failure; error then says
// why.
struct HttpsReply {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
};

// Sends any verb through sendCustomRequest, always with a JSON content type; the CSRF header is
// added only when a token is given.
HttpsReply Send(QNetworkAccessManager& http, const QString& url, const QByteArray& verb,
                const QByteArray& body, const QString& caFile, const QByteArray& csrf = {}) {
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(TrustingOnly(caFile));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!csrf.isEmpty()) request.setRawHeader("X-CSRF-Token", csrf);
    QNetworkReply* reply = http.sendCustomRequest(request, verb, body);
    // Waits up to 10000 ms; a reply still unfinished after that is read as it stands.
    WaitUntil([reply] { return reply->isFinished(); }, 10000);
    HttpsReply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.error = reply->error();
    out.body = reply->readAll();
    // Header names are lowercased so lookups such as "set-cookie" do not depend on the server's
    // casing; QMap::insert keeps the last value for a repeated name.
    for (const auto& [name, value] : reply->rawHeaderPairs())
        out.headers.insert(name.toLower(), value);
    // Freed later by the event loop, not at return.
    reply->deleteLater();
    return out;
}

struct WssClient {
    WssClient(const TlsRun& run, const QString& caFile, const QByteArray& cookie) {
        // Handlers are connected before open so that the first message, sent as soon as the socket
        // connects, is not missed.
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& m) { messages << m; });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.setSslConfiguration(TrustingOnly(caFile));
        QNetworkRequest request(QUrl(run.Base("wss") + "/api/events"));
        // Carries only the cookie's name=value part; callers cut the Set-Cookie value at its first
        // ';'.
        request.setRawHeader("Cookie", cookie);
        // Opening is asynchronous: messages and the disconnect arrive while the caller spins the
        // event loop in WaitUntil.
        socket.open(request);
    }
    QWebSocket socket;
    QStringList messages;
    bool closed = false;
};

} // namespace

TEST(WebRemoteTls, PageApiAndEventsGoOverTlsWithASecureCookieAndHsts) {
    TestPki pki;
    // TestPki needs the openssl program; without it the test is skipped rather than failed.
    if (!pki.Ok()) GTEST_SKIP() << "no openssl program";
    const TestPki::Pair pair = pki.Issue("web", {"127.0.0.1"});
    ASSERT_FALSE(pair.cert.isEmpty());
    TlsRun run(pair.cert, pair.key);
    ASSERT_TRUE(run.started) << run.error.toStdString();
    EXPECT_TRUE(run.remote->IsTls());

    QNetworkAccessManager http;
    // The jar, owned by http, keeps the login cookie, so the status and logout requests carry the
    // session without setting it by hand.
    http.setCookieJar(new QNetworkCookieJar(&http));
    const HttpsReply page = Send(http, run.Base("https") + "/", "GET", {}, pki.CaFile());
    ASSERT_EQ(page.status, 200) << int(page.error);
    EXPECT_EQ(page.body, "<!doctype html><title>Quaver</title>");
    EXPECT_EQ(page.headers.value("strict-transport-security"), "max-age=31536000");
    // The page may open its event socket over WSS only.
    const QByteArray csp = page.headers.value("content-security-policy");
    EXPECT_TRUE(csp.contains(" wss://127.0.0.1:")) << csp.constData();
    EXPECT_FALSE(csp.contains("ws://127.0.0.1:")) << csp.constData();

    const HttpsReply login = Send(http, run.Base("https") + "/api/login", "POST",
                                  QByteArray("{\"password\":\"") + kPassword + "\"}", pki.CaFile());
    ASSERT_EQ(login.status, 200) << login.body.constData();
    const QByteArray cookie = login.headers.value("set-cookie");
    EXPECT_TRUE(cookie.contains("; Secure")) << cookie.constData();
    EXPECT_EQ(login.headers.value("strict-transport-security"), "max-age=31536000");
    // The token from the login body must accompany later POSTs as X-CSRF-Token.
    const QByteArray csrf =
        QJsonDocument::fromJson(login.body).object().value("csrf").toString().toLatin1();

    const HttpsReply call =
        Send(http, run.Base("https") + "/api/status", "POST", "{}", pki.CaFile(), csrf);
    ASSERT_EQ(call.status, 200) << call.body.constData();
    const QJsonArray lines = QJsonDocument::fromJson(call.body).object().value("lines").toArray();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].toObject().value("type").toString(), "status");

    // If the cookie had no ';', indexOf gives -1 and left(-1) keeps the whole value.
    WssClient events(run, pki.CaFile(), cookie.left(cookie.indexOf(';')));
    // The server greets each new event socket first; on a timeout the socket's error string
    // explains why.
    ASSERT_TRUE(WaitUntil([&] { return !events.messages.isEmpty(); }, 10000))
        << events.socket.errorString().toStdString();
    EXPECT_EQ(events.messages.value(0), R"({"type":"hello"})");
    // The line's first tab-separated field arrives as the event's type, here "online".
    run.remote->BroadcastLine("online\t7");
    ASSERT_TRUE(WaitUntil([&] { return events.messages.size() >= 2; }, 10000));
    EXPECT_EQ(QJsonDocument::fromJson(events.messages[1].toUtf8()).object().value("type"),
              "online");

    // The logout's clearing cookie is marked the same way.
    const HttpsReply logout =
        Send(http, run.Base("https") + "/api/logout", "POST", "{}", pki.CaFile(), csrf);
    EXPECT_EQ(logout.status, 200);
    EXPECT_TRUE(logout.headers.value("set-cookie").contains("; Secure"));
}

TEST(WebRemoteTls, PlainHttpToTheTlsPortGetsNoAnswer) {
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "no openssl program";
    const TestPki::Pair pair = pki.Issue("web", {"127.0.0.1"});
    TlsRun run(pair.cert, pair.key);
    ASSERT_TRUE(run.started) << run.error.toStdString();

    QTcpSocket plain;
    plain.connectToHost(QHostAddress("127.0.0.1"), run.remote->Port());
    ASSERT_TRUE(plain.waitForConnected(5000));
    // A cleartext request sent where a TLS ClientHello is expected; the server must treat it as a
    // failed handshake.
    plain.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray in;
    // Reads on every poll and once more after the close, so bytes that arrive just before the
    // disconnect are kept.
    ASSERT_TRUE(WaitUntil(
        [&] {
            in += plain.readAll();
            return plain.state() == QAbstractSocket::UnconnectedState;
        },
        10000));
    in += plain.readAll();
    EXPECT_FALSE(in.contains("HTTP/1.1")) << in.constData();
    EXPECT_FALSE(in.contains("Quaver"));
    // The listener counts the rejected cleartext attempt as a failed handshake.
    EXPECT_GE(run.remote->Listener()->FailedHandshakes(), 1);

    // A connection that never begins its handshake holds its place no longer than a silent one.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress("127.0.0.1"), run.remote->Port());
    ASSERT_TRUE(silent.waitForConnected(5000));
    // Waiting for the count to reach 1 first ensures the later 0 means the connection was dropped,
    // not that it was never accepted.
    ASSERT_TRUE(WaitUntil([&] { return run.remote->Listener()->ConnectionCount() == 1; }, 5000));
    EXPECT_TRUE(
        WaitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return run.remote->Listener()->ConnectionCount() == 0; }, 5000));
    // A TLS client is still served after it.
    QNetworkAccessManager http;
    // A fresh manager with no cookie jar: the page itself needs no login.
    EXPECT_EQ(Send(http, run.Base("https") + "/", "GET", {}, pki.CaFile()).status, 200);
}

TEST(WebRemoteTls, ACertificateAndKeyThatCannotBeUsedRefuseToStart) {
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "no openssl program";
    const TestPki::Pair good = pki.Issue("good", {"127.0.0.1"});
    const TestPki::Pair other = pki.Issue("other", {"127.0.0.1"});
    TempFolder files;
    const QString garbage = files.Write("garbage.pem", "not a certificate\n");
    struct Case {
        const char* name;
        QString cert, key;
        const char* message;
    };
    // Each case pairs inputs with a fragment that the start error must contain.
    const Case cases[] = {
        {"key of another certificate", good.cert, other.key, "does not belong"},
        {"no such key file", good.cert, files.File("missing.key"), "cannot read"},
        {"not a certificate", garbage, good.key, "no PEM certificate"},
        {"key missing", good.cert, QString(), "both a certificate and its key"},
        {"certificate missing", QString(), good.key, "both a certificate and its key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh TlsRun with its own temporary folder.
        TlsRun run(c.cert, c.key);
        EXPECT_FALSE(run.started);
        EXPECT_TRUE(run.error.contains(c.message)) << run.error.toStdString();
        // Nothing listens: never plain HTTP in its place.
        EXPECT_EQ(run.remote->Listener(), nullptr);
        EXPECT_EQ(run.remote->Port(), 0);
    }
}

TEST(WebRemoteTls, AReloadSwapsTheCertificateWhileAWebSocketStaysOpen) {
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "no openssl program";
    const TestPki::Pair first = pki.Issue("first", {"127.0.0.1"});
    const TestPki::Pair renewed = pki.Issue("renewed", {"127.0.0.1"});
    TempFolder live;
    const QString cert = live.File("web.pem");
    const QString key = live.File("web.key");
    // The remote reads copies in a folder of their own, so the renewal can overwrite them without
    // touching the PKI's issued files.
    ASSERT_TRUE(CopyFile(first.cert, cert) && CopyFile(first.key, key));
    TlsRun run(cert, key);
    ASSERT_TRUE(run.started) << run.error.toStdString();
    // value(0) is the first certificate in the file, or a null one if the file holds none.
    const QSslCertificate firstCert = QSslCertificate::fromPath(first.cert).value(0);
    const QSslCertificate renewedCert = QSslCertificate::fromPath(renewed.cert).value(0);
    EXPECT_EQ(PresentedCertificate(run.remote->Port(), pki.CaFile()), firstCert);

    QNetworkAccessManager http;
    const HttpsReply login = Send(http, run.Base("https") + "/api/login", "POST",
                                  QByteArray("{\"password\":\"") + kPassword + "\"}", pki.CaFile());
    ASSERT_EQ(login.status, 200);
    const QByteArray cookie = login.headers.value("set-cookie");
    WssClient events(run, pki.CaFile(), cookie.left(cookie.indexOf(';')));
    ASSERT_TRUE(WaitUntil([&] { return !events.messages.isEmpty(); }, 10000));

    // The renewal tool replaces both files, then the process is told to read them again.
    ASSERT_TRUE(CopyFile(renewed.cert, cert) && CopyFile(renewed.key, key));
    QString error;
    // Reloading reads the same two paths the remote was started with.
    ASSERT_TRUE(run.remote->ReloadCertificate(&error)) << error.toStdString();
    EXPECT_EQ(PresentedCertificate(run.remote->Port(), pki.CaFile()), renewedCert);
    run.remote->BroadcastLine("online\t3");
    ASSERT_TRUE(WaitUntil([&] { return events.messages.size() >= 2; }, 10000));
    // The event socket opened before the reload still receives broadcasts and is never closed.
    EXPECT_FALSE(events.closed);

    // A half-written renewal (a key of another pair) is refused and the working pair stays.
    ASSERT_TRUE(CopyFile(first.key, key));
    EXPECT_FALSE(run.remote->ReloadCertificate(&error));
    EXPECT_TRUE(error.contains("does not belong")) << error.toStdString();
    // The failed reload leaves the renewed pair in service.
    EXPECT_EQ(PresentedCertificate(run.remote->Port(), pki.CaFile()), renewedCert);
    EXPECT_FALSE(events.closed);
}

// Every connection shares one TLS context, so a browser that comes back resumes its session
// instead of paying a full handshake; after a renewal it gets the new certificate in full.
TEST(WebRemoteTls, ReturningBrowsersResumeTheirSessionsUntilARenewal) {
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "no openssl program";
    const TestPki::Pair first = pki.Issue("first", {"127.0.0.1"});
    const TestPki::Pair renewed = pki.Issue("renewed", {"127.0.0.1"});
    TempFolder live;
    const QString cert = live.File("web.pem");
    const QString key = live.File("web.key");
    ASSERT_TRUE(CopyFile(first.cert, cert) && CopyFile(first.key, key));
    TlsRun run(cert, key);
    ASSERT_TRUE(run.started) << run.error.toStdString();
    // Runs one openssl client handshake to the remote, saving and reusing the session file; it
    // yields "New" or "Reused", as the expectations below show.
    const auto handshake = [&](const QStringList& options, const QString& session) {
        return TestPki::OpensslSession(run.remote->Port(), options, session, "/", "Quaver");
    };
    // Each protocol version has its own session file, named from its options, e.g.
    // "-tls1_3.session".
    for (const QStringList& client : {QStringList{"-tls1_3"}, QStringList{"-tls1_2"}}) {
        SCOPED_TRACE(client.join(' ').toStdString());
        const QString session = live.File(client.join("") + ".session");
        EXPECT_EQ(handshake(client, session), "New");
        EXPECT_EQ(handshake(client, session), "Reused");
    }
    ASSERT_TRUE(CopyFile(renewed.cert, cert) && CopyFile(renewed.key, key));
    QString error;
    ASSERT_TRUE(run.remote->ReloadCertificate(&error)) << error.toStdString();
    // The TLS 1.3 session saved before the renewal is offered again, and it must yield a full
    // handshake.
    const QString session = live.File("-tls1_3.session");
    EXPECT_EQ(handshake({"-tls1_3"}, session), "New");
    EXPECT_EQ(handshake({"-tls1_3"}, session), "Reused");
}

// The files named by the options, or by the settings with paths relative to the data folder.
TEST(WebRemoteTlsProgram, SighupMakesTheConsoleReadTheCertificateAgain) {
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "no openssl program";
    const TestPki::Pair first = pki.Issue("first", {"127.0.0.1"});
    const TestPki::Pair renewed = pki.Issue("renewed", {"127.0.0.1"});
    // Runs once with the file paths given as options and once with them read from the settings.
    for (const bool fromSettings : {false, true}) {
        SCOPED_TRACE(fromSettings ? "settings" : "options");
        TempFolder home;
        const QString data = home.Path() + "q/";
        const QString cert = data + "web.pem";
        const QString key = data + "web.key";
        ASSERT_TRUE(QDir().mkpath(data));
        ASSERT_TRUE(CopyFile(first.cert, cert) && CopyFile(first.key, key));
        // Port 0 lets the system choose a free port, which is then read from the program's stderr
        // announcement.
        QStringList args = {"--headless", "--home",     data, "--bind", ProcessLoopbackAddress(),
                            "--web",      "127.0.0.1:0"};
        if (fromSettings) {
            TIniFile ini(data + "Quaver.ini");
            ini.WriteString("Options", "WebRemoteCert", "web.pem");
            ini.WriteString("Options", "WebRemoteKey", "web.key");
        } else {
            args << "--web-tls-cert" << cert << "--web-tls-key" << key;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Display and home variables are removed so the child does not inherit them from the
        // test's environment; HOME and XDG_DATA_HOME point into the temporary folder.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUAVER_HOME"})
            env.remove(QString::fromLatin1(name));
        env.insert("HOME", home.Path() + "home");
        env.insert("XDG_DATA_HOME", home.Path() + "data");
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(BuiltProgram("quaver"), args);
        ASSERT_TRUE(p.waitForStarted(10000));
        QByteArray err;
        const QByteArray announce = "web remote on https://127.0.0.1:";
        ASSERT_TRUE(WaitUntil(
            [&] {
                err += p.readAllStandardError();
                // Waits for the newline after the announcement, so all the port digits have
                // arrived before parsing.
                return err.contains(announce) && err.indexOf('\n', err.indexOf(announce)) > 0;
            },
            20000))
            << err.toStdString();
        const qsizetype at = err.indexOf(announce) + announce.size();
        const quint16 port = quint16(err.mid(at, err.indexOf('/', at) - at).toUInt());
        ASSERT_GT(port, 0);
        EXPECT_EQ(PresentedCertificate(port, pki.CaFile()),
                  QSslCertificate::fromPath(first.cert).value(0));

        ASSERT_TRUE(CopyFile(renewed.cert, cert) && CopyFile(renewed.key, key));
        ::kill(pid_t(p.processId()), SIGHUP);
        EXPECT_TRUE(WaitUntil(
            [&] {
                err += p.readAllStandardError();
                return err.contains("certificate read again");
            },
            10000))
            << err.toStdString();
        EXPECT_EQ(PresentedCertificate(port, pki.CaFile()),
                  QSslCertificate::fromPath(renewed.cert).value(0));
        // Reloading must not end the process.
        EXPECT_EQ(p.state(), QProcess::Running);
        // Asks the console to quit through stdin and closes that channel; a process still running
        // after 20000 ms is killed.
        p.write("quit\n");
        p.closeWriteChannel();
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
}
