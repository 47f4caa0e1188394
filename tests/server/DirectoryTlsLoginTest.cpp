// The client's login to an https directory address: listed when the certificate checks out
// against the network's own CA or its pinned key; refused, with the reason told in the window
// (and so on the console) and nothing of the request sent, when the name, the expiry, the CA or
// the pin does not match; and never carried on in clear by a redirect.
#include "DirectoryServer.h"
#include "ServerTestUtil.h"

#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "common/FakeUserInterface.h"
#include "common/TestPki.h"
#include "common/TestUtil.h"
#include "directory/DirectoryService.h"
#include "library/LibraryService.h"
#include "net/NetConfig.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Text stands in for the service's text table. The two numbers the tests look for get templates
// they can match: OnlineTextNumber gives "%1 online" and UntrustedTextNumber gives "untrusted:
// %1". Any other number comes back as "T" plus its value, so 7 gives "T7".
QString Text(int number) {
    if (number == THTTPLogin::OnlineTextNumber) return QStringLiteral("%1 online");
    if (number == THTTPLogin::UntrustedTextNumber) return QStringLiteral("untrusted: %1");
    return "T" + QString::number(number);
}

// A TLS server that answers nothing and keeps every byte a client got through to it.
class RecordingTlsServer : public QTcpServer {
public:
    // Loads the pair's certificate chain and reads its key file as an EC key. Peer verification is
    // off, so clients need no certificate of their own. It listens on a loopback port the system
    // picks, and callers check isListening before use.
    explicit RecordingTlsServer(const TestPki::Pair& pair) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(QSslCertificate::fromPath(pair.cert));
        QFile key(pair.key);
        key.open(QIODevice::ReadOnly);
        config.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_config = config;
        listen(QHostAddress::LocalHost, 0);
    }
    // Decrypted bytes from all connections are appended here. It stays empty when every handshake
    // was refused before the client wrote anything.
    QByteArray received;
    // Counted when the TCP connection is accepted, before the handshake. A client that refuses the
    // certificate is still counted.
    int connections = 0;
    // Left empty, the server never writes.
    QByteArray answer; // sent once a whole request head has arrived

protected:
    // Each socket is parented to the server, so sockets are freed with it. The configuration must
    // be set before startServerEncryption, which begins the handshake with the certificate loaded
    // above. Once received holds a blank line ending a request head, answer is written.
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setSslConfiguration(m_config);
        ++connections;
        connect(socket, &QSslSocket::readyRead, this, [this, socket] {
            received += socket->readAll();
            if (!answer.isEmpty() && received.contains("\r\n\r\n")) socket->write(answer);
        });
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_config;
};

// A plain server that sends every request elsewhere.
class Redirector : public QTcpServer {
public:
    // The location is sent unchanged in every 302 this server gives.
    explicit Redirector(const QByteArray& location) : m_location(location) {
        listen(QHostAddress::LocalHost, 0);
    }
    // Counts only reads that contained the end of a request head and so were answered.
    int requests = 0;
    int connections = 0;

protected:
    // A connection is counted as soon as it is accepted. The redirect is sent only when a single
    // read contains "\r\n\r\n", and then the socket is closed.
    void incomingConnection(qintptr descriptor) override {
        ++connections;
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n")) return;
            ++requests;
            socket->write("HTTP/1.1 302 Found\r\nLocation: " + m_location +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        });
    }

private:
    QByteArray m_location;
};

class DirectoryTlsLoginTest : public ::testing::Test {
protected:
    // Settings live in the data folder's ini file, and the service reads its texts through Text.
    // Giving the service the fake interface records every message it shows, for the tests to read
    // back.
    DirectoryTlsLoginTest()
        : settings(DataFolder::FilePath("Quaver.ini")), service(settings, library, Text) {
        QDir().mkpath(DataFolder::TempPath());
        service.SetUserInterface(&ui);
        service.SetUploadPort(6123);
    }
    void SetUp() override {
        if (!pki.Ok()) GTEST_SKIP() << "openssl is not installed";
        good = pki.Issue("good", {"localhost", "127.0.0.1"});
        ASSERT_FALSE(good.cert.isEmpty());
    }
    // Resets the directory trust after each test with an empty value.
    void TearDown() override { NetConfig::SetDirectoryTrust({}); }

    // Port 0 lets the system pick the port, which TlsPort reports later. With listenPlain off,
    // only TLS is offered. 64 hash iterations keep registration fast.
    void StartDirectory() {
        DirectoryServerOptions options;
        options.port = 0;
        options.listenPlain = false;
        options.dataDir = data.Path() + "directory";
        options.wwwDir.clear();
        options.hashIterations = 64;
        options.tlsCertFile = good.cert;
        options.tlsKeyFile = good.key;
        directory = std::make_unique<DirectoryServer>(options);
        QString error;
        ASSERT_TRUE(directory->Start(&error)) << error.toStdString();
    }

    // CA and pin are written to the Options section before the address is set and the login
    // applied. ApplyLogin only has to report Ok; whether the login succeeded shows up later in the
    // status and the messages.
    void Login(const QString& address, const QString& ca, const QString& pin) {
        settings.WriteString("Options", "DirectoryCA", ca);
        settings.WriteString("Options", "DirectoryPin", pin);
        service.SetServerAddress(address);
        ASSERT_TRUE(service.ApplyLogin({"ann", "hunter2", 3, "/m"}).Ok());
    }

    TempDataFolder data;
    TestPki pki;
    TestPki::Pair good;
    FakeUserInterface ui;
    TIniFile settings;
    LibraryService library;
    DirectoryService service;
    std::unique_ptr<DirectoryServer> directory;
};

TEST_F(DirectoryTlsLoginTest, LogsInOverTlsWithTheNetworksOwnCaOrItsPinnedKey) {
    StartDirectory();
    const QString address = "https://localhost:" + QString::number(directory->TlsPort());
    struct Case {
        const char* what;
        QString ca, pin;
    };
    const Case cases[] = {
        {"own CA", pki.CaFile(), {}},
        {"pinned key of a certificate no system CA signed", {}, pki.PinOf(good.cert)},
        {"both", pki.CaFile(), pki.PinOf(good.cert)},
    };
    // Every case logs in again as the same nick. The online count therefore stays at one, and an
    // unchanged ShowMessage count means nothing was shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = ui.Count("ShowMessage");
        Login(address, c.ca, c.pin);
        ASSERT_TRUE(WaitUntil(
            [&] { return service.StatusTextNumber() == THTTPLogin::OnlineTextNumber; }, 10000))
            << service.StatusText().toStdString();
        EXPECT_EQ(directory->Directory().OnlineCount(), 1);
        EXPECT_EQ(ui.Count("ShowMessage"), before);
    }
}

TEST_F(DirectoryTlsLoginTest, AFailedCheckIsToldWithItsReasonAndNothingIsSent) {
    TestPki otherCa("Stranger CA");
    ASSERT_TRUE(otherCa.Ok());
    const TestPki::Pair otherName = pki.Issue("elsewhere", {"elsewhere.example"});
    const TestPki::Pair expired = pki.Issue("expired", {"localhost", "127.0.0.1"}, -1);
    const TestPki::Pair stranger = otherCa.Issue("stranger", {"localhost", "127.0.0.1"});
    const TestPki::Pair unrelated = pki.Issue("unrelated", {"localhost"});
    struct Case {
        const char* what;
        TestPki::Pair served;
        QString ca, pin;
        const char* reason; // a word of libcurl's reason, as shown to the person
    };
    const Case cases[] = {
        {"wrong host name", otherName, pki.CaFile(), {}, "name"},
        {"wrong host name with a pin", otherName, {}, pki.PinOf(otherName.cert), "name"},
        {"expired", expired, pki.CaFile(), {}, "expired"},
        {"unknown CA", stranger, pki.CaFile(), {}, "chain"},
        {"not in the system's store", good, {}, {}, "chain"},
        {"pin mismatch", good, pki.CaFile(), pki.PinOf(unrelated.cert), "pinned"},
        {"pin mismatch without a CA", good, {}, pki.PinOf(unrelated.cert), "pinned"},
    };
    // A fresh server per case keeps received and connections limited to that case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingTlsServer server(c.served);
        ASSERT_TRUE(server.isListening());
        // Clearing the calls makes message 0 this case's own refusal.
        ui.calls.clear();
        Login("https://localhost:" + QString::number(server.serverPort()), c.ca, c.pin);
        ASSERT_TRUE(WaitUntil([&] { return ui.Count("ShowMessage") > 0; }, 10000));
        const QString told = ui.Messages().value(0);
        EXPECT_TRUE(told.startsWith("untrusted: ")) << told.toStdString();
        EXPECT_TRUE(told.contains(c.reason, Qt::CaseInsensitive)) << told.toStdString();
        // The status line shows the same text as the window.
        EXPECT_EQ(service.StatusText(), told);
        // At least one connection proves the refusal happened during the handshake, not before any
        // connection was made.
        EXPECT_GE(server.connections, 1);
        // Not a byte of the request (and so of the password) got through.
        SpinFor(100);
        EXPECT_TRUE(server.received.isEmpty()) << server.received.toStdString();
    }
}

TEST_F(DirectoryTlsLoginTest, ALoginOverTlsIsNeverRedirectedToPlainHttp) {
    // A plain server that would read the password, and a trusted TLS server that sends the
    // login on to it.
    Redirector plain("http://127.0.0.1:1/");
    // This server is trusted through the test CA, so the client sends it the whole login.
    RecordingTlsServer server(good);
    // The head is answered with a redirect to the plain server's port.
    server.answer = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                    QByteArray::number(plain.serverPort()) +
                    "/cgi-bin/login2\r\nContent-Length: 0\r\n\r\n";
    Login("https://localhost:" + QString::number(server.serverPort()), pki.CaFile(), {});
    ASSERT_TRUE(WaitUntil([&] { return ui.Count("ShowMessage") > 0; }, 10000));
    // The password reached the TLS server. The redirect to plain HTTP is therefore the only way it
    // could have left in clear.
    EXPECT_TRUE(server.received.contains("pass=hunter2"));
    SpinFor(100);
    // Zero connections means the client never followed the redirect.
    EXPECT_EQ(plain.connections, 0);
    EXPECT_NE(service.StatusTextNumber(), THTTPLogin::OnlineTextNumber);
}

} // namespace
