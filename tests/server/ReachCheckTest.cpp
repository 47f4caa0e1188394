// The directory's reachability check and the client's side of it, on loopback: the directory
// connects back only to the asking address, the listener echoes only its own token, and the
// client reads the answer (or a directory's 404) into yes, no or unknown.
#include "ServerTestUtil.h"

#include "common/TestUtil.h"
#include "directory/ReachClient.h"
#include "net/NetConfig.h"
#include "net/ReachProbe.h"
#include "search/UdpListen.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <memory>

namespace {

// The asking client's address; all of its sockets live there.
const char* const kClient = "127.0.0.61";

// Each test gets a fresh directory on a port the system picks, a UDP socket standing in for the
// client's peer port, a TCP server for its upload port, and a listener that answers probes; all
// the client-side sockets sit on kClient, so the directory's connect-backs land there.
class ReachCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.port = 0;
        options.dataDir = data.Path() + "directory";
        server = std::make_unique<DirectoryServer>(options);
        QString error;
        // Port 0 lets the system choose, so later requests use server->Port() rather than a fixed
        // number.
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        // The probe goes to the client's peer port, which the test takes from the system.
        ASSERT_TRUE(peerPort.bind(QHostAddress(kClient), 0));
        // The reach settings are changed after Start but before any request; the short UDP timeout
        // and probe interval keep each check quick, and the budget of 100 checks a minute stays
        // out of the way until the rate test lowers it.
        server->Reach().Settings().udpPort = peerPort.localPort();
        server->Reach().Settings().udpTimeoutMs = 600;
        server->Reach().Settings().probeIntervalMs = 200;
        server->Reach().Settings().checksPerMinute = 100;
        // The listener's echo leaves from the client's address, as a client's bound sockets do.
        NetConfig::SetBindAddress(kClient);
        listener = std::make_unique<TUdpListenSocket>(nullptr, nullptr);
        // Every datagram reaching the peer port is counted in probes and then handed to the
        // listener, with the sender's port recorded first so that the listener's echo goes back to
        // that sender.
        QObject::connect(&peerPort, &QUdpSocket::readyRead, [this] {
            while (peerPort.hasPendingDatagrams()) {
                const QNetworkDatagram d = peerPort.receiveDatagram();
                ++probes;
                listener->SetLastSourcePort(quint16(d.senderPort()));
                listener->HandleDatagram(d.data(), d.senderAddress().toString());
            }
        });
        // Nothing reads the upload server's connections here; only the connect-back test attaches
        // a handler.
        ASSERT_TRUE(upload.listen(QHostAddress(kClient), 0));
    }
    // Clears the process-wide bind address, so tests that run afterwards do not inherit kClient.
    void TearDown() override { NetConfig::SetBindAddress(QString()); }

    // Builds the reach request path, with the token hex-encoded by ReachProbe::TokenToHex and the
    // port set by the case under test.
    QByteArray Target(int port, const QByteArray& token) {
        return "/cgi-bin/reach?port=" + QByteArray::number(port) +
               "&token=" + ReachProbe::TokenToHex(token);
    }

    TempFolder data;
    DirectoryServerOptions options;
    std::unique_ptr<DirectoryServer> server;
    QUdpSocket peerPort;
    QTcpServer upload;
    std::unique_ptr<TUdpListenSocket> listener;
    int probes = 0;
};

// A 16-byte token; the cases compare it with a different 16-byte token and with an empty one.
const QByteArray kToken = QByteArray(16, '\x5a');

} // namespace

TEST_F(ReachCheckTest, TheAnswerSaysWhatTheDirectoryCouldReachAtTheAskingAddress) {
    // Each case sets whether the upload port accepts connections and which token the listener
    // waits for; every expected body starts with the asking address, followed by the tcp and udp
    // results.
    struct Case {
        const char* name;
        bool uploadOpen;
        QByteArray listenerToken; // what the listener waits for
        const char* body;
    } cases[] = {
        {"both open", true, kToken, "tcp=yes\nudp=yes"},
        {"upload port closed", false, kToken, "tcp=no\nudp=yes"},
        {"listener waits for another token", true, QByteArray(16, '\x11'), "tcp=yes\nudp=no"},
        {"listener waits for nothing", true, QByteArray(), "tcp=yes\nudp=no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = upload.serverPort();
        // The server listens and is closed straight away, so the directory's connect-back to its
        // port is refused.
        QTcpServer closed;
        if (!c.uploadOpen) {
            // A port that was free a moment ago refuses.
            ASSERT_TRUE(closed.listen(QHostAddress(kClient), 0));
            port = closed.serverPort();
            closed.close();
        }
        // Every request carries kToken, so udp=yes only when the listener waits for that same
        // token; a different or empty one gives udp=no.
        listener->SetReachToken(c.listenerToken);
        // The third argument is the request's source address, so the directory sees kClient as the
        // asker and probes that address.
        const HttpReply reply = Get(server->Port(), Target(port, kToken), kClient);
        ASSERT_EQ(reply.status, 200) << reply.body.constData();
        EXPECT_EQ(reply.body.trimmed(), QByteArray("address=") + kClient + "\n" + c.body);
    }
}

TEST_F(ReachCheckTest, TheProbedTcpPortIsSentNothingAndClosedAtOnce) {
    // The newConnection handler fills in accepted; the test then waits for the directory's
    // connect-back and for the socket to close.
    QTcpSocket* accepted = nullptr;
    QObject::connect(&upload, &QTcpServer::newConnection,
                     [&] { accepted = upload.nextPendingConnection(); });
    listener->SetReachToken(kToken);
    const HttpReply reply = Get(server->Port(), Target(upload.serverPort(), kToken), kClient);
    ASSERT_EQ(reply.status, 200);
    ASSERT_TRUE(WaitUntil([&] { return accepted != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return accepted->state() == QAbstractSocket::UnconnectedState; }));
    // An empty buffer after the disconnect means the directory wrote no bytes before closing.
    EXPECT_EQ(accepted->readAll(), QByteArray());
}

TEST_F(ReachCheckTest, ATokenIsEchoedAFewTimesAtMostAndAStrangersProbeNever) {
    listener->SetReachToken(kToken);
    QUdpSocket prober;
    ASSERT_TRUE(prober.bind(QHostAddress("127.0.0.62"), 0));
    // Sends the datagram the given number of times from a stranger's address to the peer port,
    // waits 300 ms, then counts the replies; each reply must be the echo for kToken and the same
    // size as the probe.
    auto echoes = [&](const QByteArray& probe, int sends) {
        for (int i = 0; i < sends; ++i)
            prober.writeDatagram(probe, QHostAddress(kClient), peerPort.localPort());
        SpinFor(300);
        int count = 0;
        while (prober.hasPendingDatagrams()) {
            const QNetworkDatagram d = prober.receiveDatagram();
            EXPECT_EQ(d.data(), ReachProbe::Build(ReachProbe::EchoKind, kToken));
            EXPECT_EQ(d.data().size(), probe.size()) << "never bigger than the probe";
            ++count;
        }
        return count;
    };
    // A probe carrying a token the listener does not wait for gets no echo at all.
    EXPECT_EQ(echoes(ReachProbe::Build(ReachProbe::ProbeKind, QByteArray(16, '\x01')), 3), 0);
    // Six probes with the right token get only MaxReachEchoes replies, which shows the listener
    // caps its echoes.
    EXPECT_EQ(echoes(ReachProbe::Build(ReachProbe::ProbeKind, kToken), 6),
              TUdpListenSocket::MaxReachEchoes);
    // An echo sent to the listener is no probe.
    EXPECT_EQ(echoes(ReachProbe::Build(ReachProbe::EchoKind, kToken), 2), 0);
}

TEST_F(ReachCheckTest, BadRequestsAndTooManyChecksAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        QByteArray target;
        int status;
    } cases[] = {
        {"a privileged port", "/cgi-bin/reach?port=80&token=" + kToken.toHex(), 400},
        {"past 65535", "/cgi-bin/reach?port=70000&token=" + kToken.toHex(), 400},
        {"no number", "/cgi-bin/reach?port=x&token=" + kToken.toHex(), 400},
        {"a short token", "/cgi-bin/reach?port=5000&token=abcd", 400},
        {"no token", "/cgi-bin/reach?port=5000", 400},
    };
    // Each target is malformed in one way; the probe count checked right after the loop shows that
    // none of them sent a probe.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Get(server->Port(), c.target, kClient).status, c.status);
    }
    EXPECT_EQ(probes, 0);

    // With a budget of two checks a minute, the third request from kClient gets 429 and the probe
    // count does not change.
    server->Reach().Settings().checksPerMinute = 2;
    listener->SetReachToken(kToken);
    const QByteArray target = Target(upload.serverPort(), kToken);
    EXPECT_EQ(Get(server->Port(), target, kClient).status, 200);
    EXPECT_EQ(Get(server->Port(), target, kClient).status, 200);
    const int before = probes;
    EXPECT_EQ(Get(server->Port(), target, kClient).status, 429);
    EXPECT_EQ(probes, before);
    // Another address has a budget of its own.
    EXPECT_EQ(Get(server->Port(), target, "127.0.0.63").status, 200);
}

TEST_F(ReachCheckTest, TheClientReadsYesOrNoAndADirectoryWithoutTheCheckAsUnknown) {
    TReachClient client;
    // The token the client puts in its request reaches the listener through this connection, so
    // the listener echoes exactly that token.
    QObject::connect(&client, &TReachClient::TokenChanged, listener.get(),
                     &TUdpListenSocket::SetReachToken);
    // checked records each Checked signal; each wait returns when the next check finishes, and the
    // second check is answered by the fake directory below.
    QSignalSpy checked(&client, &TReachClient::Checked);
    const QString address = "http://127.0.0.1:" + QString::number(server->Port());
    client.Check(address, upload.serverPort());
    ASSERT_TRUE(checked.wait(10000));
    EXPECT_EQ(client.Tcp(), TReachClient::Reach::Yes);
    EXPECT_EQ(client.Udp(), TReachClient::Reach::Yes);
    EXPECT_EQ(client.ExternalAddress(), kClient);
    EXPECT_EQ(client.Text(),
              QString("Upload port %1 can be reached from the internet").arg(upload.serverPort()));

    // A directory of the old kind: 404 for the path, which says nothing about the ports.
    QTcpServer old;
    ASSERT_TRUE(old.listen(QHostAddress("127.0.0.1"), 0));
    // The fake directory reads the request, answers 404 with a nine-byte body and disconnects.
    QObject::connect(&old, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = old.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, [s] {
            s->readAll();
            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
            s->disconnectFromHost();
        });
    });
    client.Check("http://127.0.0.1:" + QString::number(old.serverPort()), upload.serverPort());
    ASSERT_TRUE(checked.wait(10000));
    EXPECT_EQ(client.Tcp(), TReachClient::Reach::Unknown);
    EXPECT_EQ(client.Udp(), TReachClient::Reach::Unknown);
    // When both results are Unknown the client gives no text, unlike the yes/yes message above.
    EXPECT_TRUE(client.Text().isEmpty());

    // Text can also be called on its own with a port and two results; when both are No it tells
    // the user which ports to open.
    EXPECT_TRUE(TReachClient::Text(8783, TReachClient::Reach::No, TReachClient::Reach::No)
                    .contains("cannot be reached: other users cannot download from you; open TCP "
                              "8783 and UDP 3593 on your router"));
}
