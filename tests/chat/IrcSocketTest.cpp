// The IRC client on its own socket, against a scripted server on loopback.
#include "chat/IRCClient.h"
#include "chat/IrcTestSupport.h"
#include "common/TestUtil.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// Accepts one connection and lets the test write to it and read what the client sent.
class ScriptedServer {
public:
    // Listens on a free loopback port and keeps the latest accepted socket; everything it reads is
    // appended to m_received, and a disconnect sets m_closed.
    ScriptedServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            m_peer = m_server.nextPendingConnection();
            QObject::connect(m_peer, &QTcpSocket::readyRead,
                             [this] { m_received += m_peer->readAll(); });
            QObject::connect(m_peer, &QTcpSocket::disconnected, [this] { m_closed = true; });
        });
    }
    QByteArray Port() const { return QByteArray::number(m_server.serverPort()); }
    // Write and Close use the peer directly, so call this first.
    bool WaitForPeer() {
        return WaitUntil([&] { return !m_peer.isNull(); });
    }
    bool WaitFor(const QByteArray& text) {
        return WaitUntil([&] { return m_received.contains(text); });
    }
    void Write(const QByteArray& bytes) {
        m_peer->write(bytes);
        m_peer->flush();
    }
    void Close() { m_peer->disconnectFromHost(); }
    bool Closed() const { return m_closed; }
    const QByteArray& Received() const { return m_received; }

private:
    QTcpServer m_server;
    // QPointer turns null when the socket object is deleted, so WaitForPeer can test it without a
    // dangling pointer.
    QPointer<QTcpSocket> m_peer;
    QByteArray m_received;
    bool m_closed = false;
};

// A client for the local server with nick "me" and no alternative nick; Connect is left to the
// test.
std::unique_ptr<TIRCClient> ClientFor(const QByteArray& port) {
    auto irc = std::make_unique<TIRCClient>();
    irc->SetNick("me");
    irc->SetServer("127.0.0.1");
    irc->SetPort(port);
    return irc;
}

// A PING split over three writes must reach the client as one line: one Receive, one Raw and one
// PONG, in that order, and nothing for the partial pieces.
TEST(IrcSocket, LineInThreeReadsIsHandledOnce) {
    ScriptedServer server;
    auto irc = ClientFor(server.Port());
    IrcEventLog log(irc.get(), false, true);
    irc->Connect();
    ASSERT_TRUE(server.WaitForPeer());
    ASSERT_TRUE(server.WaitFor("USER "));
    // Clearing after USER drops the registration lines, so only the PING's events are compared.
    log.Lines.clear();
    // Pauses between the pieces let each arrive in a read of its own.
    server.Write("PI");
    SpinFor(50);
    server.Write("NG :irc.test\r");
    SpinFor(50);
    server.Write("\n");
    ASSERT_TRUE(server.WaitFor("PONG :irc.test\r\n"));
    EXPECT_EQ(log.Take(), (QList<QByteArray>{"Receive PING :irc.test", "Raw * PING :irc.test",
                                             "Send PONG :irc.test", "PingPong"}));
    EXPECT_EQ(server.Received().count("PONG"), 1);
}

// A close from the server after registration must end in Disconnect and the Disconnected state.
TEST(IrcSocket, ServerClosingReportsDisconnect) {
    ScriptedServer server;
    auto irc = ClientFor(server.Port());
    IrcEventLog log(irc.get());
    irc->Connect();
    ASSERT_TRUE(server.WaitForPeer());
    server.Write(":irc.test 001 me :Welcome\r\n");
    ASSERT_TRUE(WaitUntil([&] { return irc->State() == TIRCState::Connected; }));
    server.Close();
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Disconnect"); }));
    EXPECT_EQ(irc->State(), TIRCState::Disconnected);
}

TEST(IrcSocket, RefusedConnectEndsDisconnected) {
    quint16 port;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    auto irc = ClientFor(QByteArray::number(port));
    IrcEventLog log(irc.get());
    irc->Connect();
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Disconnect"); }));
    EXPECT_EQ(log.Take(), (QList<QByteArray>{"State 1", "State 0", "Disconnect"}));
}

// A port that is not a number must still end in Disconnect and the Disconnected state.
TEST(IrcSocket, BadPortEndsDisconnected) {
    auto irc = ClientFor("not-a-port");
    IrcEventLog log(irc.get());
    irc->Connect();
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Disconnect"); }));
    EXPECT_EQ(irc->State(), TIRCState::Disconnected);
}

TEST(IrcSocket, QuitLeavesBeforeAGracefulClose) {
    ScriptedServer server;
    auto irc = ClientFor(server.Port());
    irc->Connect();
    ASSERT_TRUE(server.WaitForPeer());
    server.Write(":irc.test 001 me :Welcome\r\n");
    ASSERT_TRUE(WaitUntil([&] { return irc->State() == TIRCState::Connected; }));
    irc->Quit("see you");
    // A graceful disconnect right after Quit still delivers the QUIT line before the server sees
    // the close.
    irc->Disconnect(false);
    EXPECT_TRUE(server.WaitFor("QUIT :see you\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return server.Closed(); }));
}

// Connect called from inside the OnDisconnect handler must start a fresh connection to the second
// server, and the handler runs once.
TEST(IrcSocket, ReconnectFromDisconnectHandler) {
    ScriptedServer first;
    auto irc = ClientFor(first.Port());
    int disconnects = 0;
    irc->Connect();
    ASSERT_TRUE(first.WaitForPeer());
    ScriptedServer second;
    QObject::connect(irc.get(), &TIRCClient::OnDisconnect, irc.get(), [&] {
        ++disconnects;
        irc->SetPort(second.Port());
        irc->Connect();
    });
    first.Close();
    ASSERT_TRUE(second.WaitForPeer());
    EXPECT_TRUE(second.WaitFor("NICK me\r\n"));
    EXPECT_EQ(disconnects, 1);
}

} // namespace
