// The directory's TLS port: logins over TLS with a certificate of the test's own CA, the same
// connection caps as the plain port (counted together with it), a handshake that never comes
// closed like a trickling request, certificates that cannot be used refused at start-up, and
// certificates read again while a client stays connected (in process and through SIGHUP).
#include "DirectoryServer.h"
#include "ServerTestUtil.h"

#include "common/TestPki.h"
#include "common/TestUtil.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A TLS client from a chosen loopback address that trusts the test CA only and checks the name.
std::unique_ptr<QSslSocket> ConnectTls(quint16 port, const QString& caFile,
                                       const QString& from = "127.0.0.1",
                                       const QString& name = "localhost") {
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(caFile));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(config);
    socket->bind(QHostAddress(from));
    socket->connectToHostEncrypted("127.0.0.1", port, name);
    return socket;
}

bool WaitEncrypted(QSslSocket& socket) {
    return WaitUntil(
               [&] {
                   return socket.isEncrypted() ||
                          socket.state() == QAbstractSocket::UnconnectedState;
               },
               5000) &&
           socket.isEncrypted();
}

HttpReply Ask(QSslSocket& socket, const QByteArray& target) {
    socket.write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray buffer;
    return ReadAnswer(socket, buffer);
}

QByteArray PeerSerial(const QSslSocket& socket) {
    return socket.peerCertificate().serialNumber();
}

// How the openssl program's handshake for one request went: "New" or "Reused".
std::string Handshake(quint16 port, const QStringList& options, const QString& sessionFile) {
    return TestPki::OpensslSession(port, options, sessionFile, "/quaverver.txt", "4.0");
}

class TlsPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pki.Ok()) GTEST_SKIP() << "openssl is not installed";
        if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "Qt has no TLS backend";
        pair = pki.Issue("server", {"localhost", "127.0.0.1"});
        ASSERT_FALSE(pair.cert.isEmpty());
    }

    bool Start(const std::function<void(DirectoryServerOptions&)>& adjust = {},
               QString* error = nullptr) {
        www.Write("quaverver.txt", "4.0\r\n");
        DirectoryServerOptions options;
        options.port = 0;
        options.dataDir = data.Path() + "directory";
        options.wwwDir = www.Path();
        options.hashIterations = 64;
        options.tlsCertFile = pair.cert;
        options.tlsKeyFile = pair.key;
        if (adjust) adjust(options);
        server = std::make_unique<DirectoryServer>(options);
        QString reason;
        const bool started = server->Start(&reason);
        if (error) *error = reason;
        return started;
    }

    // What a renewal tool does: a new pair written over the files the server reads.
    void WriteRenewedPair() {
        const TestPki::Pair renewed = pki.Issue("renewed", {"localhost"});
        QFile::remove(pair.cert);
        QFile::remove(pair.key);
        ASSERT_TRUE(QFile::copy(renewed.cert, pair.cert));
        ASSERT_TRUE(QFile::copy(renewed.key, pair.key));
    }

    TestPki pki;
    TestPki::Pair pair;
    TempFolder data, www;
    std::unique_ptr<DirectoryServer> server;
};

TEST_F(TlsPortTest, ALoginOverTlsIsListedAtItsAddressWhileThePlainPortStillServes) {
    ASSERT_TRUE(Start());
    ASSERT_NE(server->TlsPort(), 0);
    ASSERT_NE(server->TlsPort(), server->Port());

    auto tls = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.2");
    ASSERT_TRUE(WaitEncrypted(*tls)) << tls->errorString().toStdString();
    EXPECT_GE(tls->sessionProtocol(), QSsl::TlsV1_2);
    const HttpReply login = Ask(*tls, LoginTarget({.nick = "ann"}));
    ASSERT_EQ(login.status, 200);
    const QList<ClientLine> lines = ParseList(UnzipEntry(login.body, "users.txt"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].nick, "ann");
    EXPECT_EQ(lines[0].address, "127.0.0.2");
    // The same connection carries the keep-alive.
    EXPECT_EQ(Ask(*tls, LoginTarget({.nick = "ann", .update = true})).status, 200);

    // A plain login on the plain port sees the TLS user.
    const HttpReply plain = Get(server->Port(), LoginTarget({.nick = "bob"}), "127.0.0.3");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(ParseList(UnzipEntry(plain.body, "users.txt")).size(), 2);
    // Plain HTTP sent to the TLS port is not answered as HTTP.
    EXPECT_EQ(Get(server->TlsPort(), "/quaverver.txt").status, 0);
}

// Returning clients skip the full handshake: the connections share one TLS context, whose
// session tickets (TLS 1.3 and 1.2) and session cache (TLS 1.2) outlive the connection that
// made them. An RSA key serves as well as an EC one.
TEST_F(TlsPortTest, ReturningClientsResumeTheirSessionsWithEitherKeyType) {
    for (const TestPki::Key key : {TestPki::Key::Ec, TestPki::Key::Rsa}) {
        SCOPED_TRACE(key == TestPki::Key::Rsa ? "RSA key" : "EC key");
        pair = pki.Issue(key == TestPki::Key::Rsa ? "rsa" : "ec", {"localhost"}, 2, key);
        ASSERT_FALSE(pair.cert.isEmpty());
        ASSERT_TRUE(Start());
        auto tls = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.2");
        ASSERT_TRUE(WaitEncrypted(*tls)) << tls->errorString().toStdString();
        EXPECT_EQ(Ask(*tls, LoginTarget({.nick = "ann"})).status, 200);
        const QStringList clients[] = {
            {"-tls1_3"}, {"-tls1_2"}, {"-tls1_2", "-no_ticket"}, // resumes by session ID
        };
        for (const QStringList& client : clients) {
            SCOPED_TRACE(client.join(' ').toStdString());
            const QString session =
                data.File(client.join("") + QString::number(int(key)) + ".session");
            EXPECT_EQ(Handshake(server->TlsPort(), client, session), "New");
            EXPECT_EQ(Handshake(server->TlsPort(), client, session), "Reused");
            EXPECT_EQ(Handshake(server->TlsPort(), client, session), "Reused");
        }
        EXPECT_GE(server->Tls()->SharedContextStarts(), 8);
        tls.reset();
        server.reset();
    }
}

// A session made under the old certificate is not resumed after a renewal: the new pair is a
// new context, and the client gets the new certificate in a full handshake.
TEST_F(TlsPortTest, ARenewalEndsTheResumptionOfSessionsMadeBeforeIt) {
    ASSERT_TRUE(Start());
    const QString session = data.File("session.pem");
    ASSERT_EQ(Handshake(server->TlsPort(), {"-tls1_3"}, session), "New");
    ASSERT_EQ(Handshake(server->TlsPort(), {"-tls1_3"}, session), "Reused");

    ASSERT_NO_FATAL_FAILURE(WriteRenewedPair());
    QString error;
    ASSERT_TRUE(server->ReloadCertificate(&error)) << error.toStdString();
    EXPECT_EQ(Handshake(server->TlsPort(), {"-tls1_3"}, session), "New");
    EXPECT_EQ(Handshake(server->TlsPort(), {"-tls1_3"}, session), "Reused");
}

// An answer's head goes out in one write with the start of its body; the rest of a large body
// follows from the shared buffer, and a file after the head a piece at a time. Sizes on either
// side of each split, on one connection per port kept open, so that a byte lost or sent twice
// shows in the body or in the answer after it.
TEST_F(TlsPortTest, AnswersOfEverySizeComeWholeOnOneConnectionOfEitherPort) {
    const qsizetype sizes[] = {0,
                               1,
                               16 * 1024 - 300,
                               16 * 1024,
                               32 * 1024 - 400,
                               32 * 1024 - 200,
                               32 * 1024 - 100,
                               32 * 1024,
                               32 * 1024 + 1,
                               200 * 1024 + 7,
                               4 * 1024 * 1024 + 5};
    for (const qsizetype size : sizes) {
        QByteArray body(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            body[i] = char((i * 131 + size) % 251);
        www.Write("b" + QString::number(size) + ".bin", body);
    }
    ASSERT_TRUE(Start());
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, server->Port());
    auto tls = ConnectTls(server->TlsPort(), pki.CaFile());
    ASSERT_TRUE(WaitEncrypted(*tls)) << tls->errorString().toStdString();
    for (QTcpSocket* socket :
         {static_cast<QTcpSocket*>(&plain), static_cast<QTcpSocket*>(tls.get())}) {
        SCOPED_TRACE(socket == &plain ? "plain" : "TLS");
        QByteArray buffer;
        // Twice: read from disk, then from memory (or from disk again when too large to keep).
        for (int round = 0; round < 2; ++round) {
            for (const qsizetype size : sizes) {
                SCOPED_TRACE(size);
                socket->write("GET /b" + QByteArray::number(size) +
                              ".bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
                const HttpReply reply = ReadAnswer(*socket, buffer, 20000);
                ASSERT_EQ(reply.status, 200);
                EXPECT_EQ(reply.Header("Content-Length"), QByteArray::number(size));
                ASSERT_EQ(reply.body.size(), size);
                for (qsizetype i = 0; i < size; ++i) {
                    if (reply.body[i] != char((i * 131 + size) % 251)) {
                        ADD_FAILURE() << "first wrong byte at " << i;
                        break;
                    }
                }
            }
        }
        // Nothing more than announced came before the next answer.
        socket->write("GET /quaverver.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const HttpReply last = ReadAnswer(*socket, buffer);
        EXPECT_EQ(last.status, 200);
        EXPECT_EQ(last.body, "4.0\r\n");
        EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    }
}

TEST_F(TlsPortTest, TheTlsPortAloneWhenThePlainOneIsOff) {
    ASSERT_TRUE(Start([](DirectoryServerOptions& o) { o.listenPlain = false; }));
    EXPECT_EQ(server->Port(), 0);
    auto tls = ConnectTls(server->TlsPort(), pki.CaFile());
    ASSERT_TRUE(WaitEncrypted(*tls));
    EXPECT_EQ(Ask(*tls, "/quaverver.txt").body, "4.0\r\n");
}

TEST_F(TlsPortTest, OldProtocolVersionsAreRefused) {
    ASSERT_TRUE(Start());
    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    config.setProtocol(QSsl::TlsV1_1); // what an old client offers
    QT_WARNING_POP
    socket.setSslConfiguration(config);
    socket.connectToHostEncrypted("127.0.0.1", server->TlsPort(), "localhost");
    WaitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    EXPECT_FALSE(socket.isEncrypted());
}

TEST_F(TlsPortTest, StalledHandshakesAreClosedAtTheRequestDeadlineAndCountAgainstTheCaps) {
    ASSERT_TRUE(Start([](DirectoryServerOptions& o) {
        o.requestDeadlineMs = 400;
        o.maxConnectionsPerSource = 2;
    }));
    // One plain connection and one TLS connection that never starts its handshake hold the
    // source's two places between them: the ports share one set of caps.
    QTcpSocket plain, stalled;
    plain.bind(QHostAddress("127.0.0.5"));
    plain.connectToHost(QHostAddress::LocalHost, server->Port());
    stalled.bind(QHostAddress("127.0.0.5"));
    stalled.connectToHost(QHostAddress::LocalHost, server->TlsPort());
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 2; }));
    auto refused = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.5");
    EXPECT_FALSE(WaitEncrypted(*refused));
    // Another source still gets in.
    auto other = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.6");
    EXPECT_TRUE(WaitEncrypted(*other));

    // Half a handshake and then silence: closed at the deadline like a trickling request.
    QTcpSocket half;
    half.bind(QHostAddress("127.0.0.7"));
    half.connectToHost(QHostAddress::LocalHost, server->TlsPort());
    ASSERT_TRUE(half.waitForConnected(5000));
    half.write(QByteArray::fromHex("160301"));
    EXPECT_TRUE(
        WaitUntil([&] { return stalled.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return half.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() <= 2; }));
}

TEST_F(TlsPortTest, CertificatesThatCannotServeStopTheStart) {
    TestPki otherCa("Other CA");
    ASSERT_TRUE(otherCa.Ok());
    const TestPki::Pair other = otherCa.Issue("other", {"localhost"});
    const QString garbage = data.Write("garbage.pem", "not a certificate\n");
    struct Case {
        const char* what;
        QString cert, key;
        const char* reason;
    };
    const Case cases[] = {
        {"missing certificate", data.File("none.pem"), pair.key, "cannot read"},
        {"not PEM", garbage, pair.key, "no PEM certificate"},
        {"key not PEM", pair.cert, garbage, "no unencrypted PEM private key"},
        {"key of another certificate", pair.cert, other.key, "does not belong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(Start(
            [&](DirectoryServerOptions& o) {
                o.tlsCertFile = c.cert;
                o.tlsKeyFile = c.key;
            },
            &error));
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
        server.reset();
    }
}

TEST_F(TlsPortTest, AReloadServesNewConnectionsWithTheNewPairWhileOpenOnesStay) {
    ASSERT_TRUE(Start());
    auto before = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.2");
    ASSERT_TRUE(WaitEncrypted(*before));
    ASSERT_EQ(Ask(*before, LoginTarget({.nick = "ann"})).status, 200);
    const QByteArray oldSerial = PeerSerial(*before);

    ASSERT_NO_FATAL_FAILURE(WriteRenewedPair());
    QString error;
    ASSERT_TRUE(server->ReloadCertificate(&error)) << error.toStdString();

    auto after = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.3");
    ASSERT_TRUE(WaitEncrypted(*after));
    EXPECT_NE(PeerSerial(*after), oldSerial);
    EXPECT_EQ(before->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(Ask(*before, LoginTarget({.nick = "ann", .update = true})).status, 200);

    // A broken renewal leaves the pair in use alone.
    QFile::remove(pair.key);
    data.Write("broken.key", "half a key");
    ASSERT_TRUE(QFile::copy(data.File("broken.key"), pair.key));
    EXPECT_FALSE(server->ReloadCertificate(&error));
    auto third = ConnectTls(server->TlsPort(), pki.CaFile(), "127.0.0.4");
    ASSERT_TRUE(WaitEncrypted(*third));
    EXPECT_EQ(PeerSerial(*third), PeerSerial(*after));
}

TEST_F(TlsPortTest, TheProgramReadsItsCertificateAgainOnHangup) {
    QProcess program;
    program.start(BuiltProgram("quaver-directory"),
                  {"--tls-listen", "127.0.0.1:0", "--tls-cert", pair.cert, "--tls-key", pair.key,
                   "--data", data.Path() + "db"});
    ASSERT_TRUE(WaitUntil([&] { return program.canReadLine(); }, 10000))
        << program.readAllStandardError().toStdString();
    // Without --listen only the TLS port is opened.
    const QList<QByteArray> fields = program.readLine().trimmed().split('\t');
    ASSERT_EQ(fields.value(0), "listening-tls");
    const quint16 port = quint16(fields.value(2).toUInt());
    ASSERT_NE(port, 0);

    auto before = ConnectTls(port, pki.CaFile(), "127.0.0.2");
    ASSERT_TRUE(WaitEncrypted(*before));
    ASSERT_EQ(Ask(*before, LoginTarget({.nick = "ann"})).status, 200);

    ASSERT_NO_FATAL_FAILURE(WriteRenewedPair());
    ::kill(pid_t(program.processId()), SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return program.canReadLine(); }, 10000));
    EXPECT_EQ(program.readLine().trimmed(), "certificate-reloaded");

    auto after = ConnectTls(port, pki.CaFile(), "127.0.0.3");
    ASSERT_TRUE(WaitEncrypted(*after));
    EXPECT_NE(PeerSerial(*after), PeerSerial(*before));
    EXPECT_EQ(Ask(*before, LoginTarget({.nick = "ann", .update = true})).status, 200);
    program.kill();
    program.waitForFinished(5000);
}

} // namespace
