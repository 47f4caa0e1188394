/*
 * Runs TWSocket, TWSocketServer and its accepted TWSocketClient connections over loopback and
 * judges them only by the signals they raise and the values those signals carry. Each test records
 * signal arguments into lists, runs the event loop with WaitUntil or SpinFor until the expected
 * number of events has arrived, and then compares their order, the socket state and the error
 * codes, which are errno values. Peers are plain Qt sockets or a raw QTcpServer, so the wire bytes
 * stay under the test's control. The SOCKS cases start an external microsocks proxy and are
 * skipped when it is not installed.
 */
#include "net/WSocket.h"
#include "net/NetConfig.h"
#include "net/WSocketServer.h"

#include "common/TestUtil.h"
#include "net/NetTestTools.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The single byte 0xFF, used as the line end by the line-mode tests.
const QByteArray FF("\xFF");

// A raw Qt listener on 127.0.0.1 that hands its first accepted connection to the test.
struct TRawServer {
    // Port 0 lets the system pick a free port, which Port reads back.
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    TRawServer() { server.listen(QHostAddress::LocalHost, 0); }
    QString Port() const { return QString::number(server.serverPort()); }
    bool WaitForPeer() {
        return WaitUntil([&] {
            // Only the first connection is taken; any later ones stay pending. WaitForPeer returns
            // false if none arrives before WaitUntil gives up.
            if (!peer && server.hasPendingConnections()) peer = server.nextPendingConnection();
            return peer != nullptr;
        });
    }
};

// A TWSocketServer on 127.0.0.1 with a system-chosen port that remembers what it accepted.
struct TServer {
    TWSocketServer server;
    // QPointer turns into null when a client is deleted elsewhere, so the destructor's delete of a
    // null pointer does nothing.
    QList<QPointer<TWSocketClient>> clients;
    // Entries are "connect <error>" and "disconnect <index> <error>", where index is the client's
    // position in clients, or -1 if the client was never remembered.
    QStringList events;
    TServer() {
        server.SetAddr("127.0.0.1");
        server.SetPort("0");
        QObject::connect(&server, &TWSocketServer::OnClientConnect, &server,
                         [this](TWSocketServer*, TWSocketClient* client, int error) {
                             clients.append(client);
                             events << QString("connect %1").arg(error);
                         });
        QObject::connect(
            &server, &TWSocketServer::OnClientDisconnect, &server,
            [this](TWSocketServer*, TWSocketClient* client, int error) {
                events << QString("disconnect %1 %2").arg(clients.indexOf(client)).arg(error);
            });
        // Listening starts in the constructor, so Port is valid as soon as a TServer exists.
        server.Listen();
    }
    ~TServer() {
        // The owner disposes of accepted connections; so does the test.
        for (const QPointer<TWSocketClient>& c : clients)
            delete c.data();
    }
    QString Port() const { return server.BoundPort(); }
    // A test of its own handler: each accepted client is still remembered, then handed to it.
    void OnEachClient(const std::function<void(TWSocketClient*)>& handle) {
        // This removes every OnClientConnect handler, including the constructor's, so from now on
        // connect events are no longer logged in events. Disconnect logging stays in place.
        QObject::disconnect(&server, &TWSocketServer::OnClientConnect, nullptr, nullptr);
        QObject::connect(&server, &TWSocketServer::OnClientConnect, &server,
                         [this, handle](TWSocketServer*, TWSocketClient* client, int) {
                             clients.append(client);
                             handle(client);
                         });
    }
};

// The socket is only configured here; the caller still calls Connect.
std::unique_ptr<TWSocket> TcpTo(const QString& port, const QString& addr = "127.0.0.1") {
    auto socket = std::make_unique<TWSocket>();
    socket->SetAddr(addr);
    socket->SetPort(port);
    socket->SetProto("tcp");
    return socket;
}

// Sets the process bind address for one test.
struct TBindGuard {
    // The bind address is process-wide; the destructor resets it to an empty string, and it also
    // runs when an ASSERT leaves the test early.
    explicit TBindGuard(const QString& address) { NetConfig::SetBindAddress(address); }
    ~TBindGuard() { NetConfig::SetBindAddress(QString()); }
};

} // namespace

// The downloading side: an acceptance line ended by 0xFF with the first file bytes behind it
// in the same read. The handler reads the line, leaves line mode, and must still get the bytes.
TEST(WSocket, LineModeOffKeepsTheBytesBehindTheLineEnd) {
    TRawServer raw;
    auto socket = TcpTo(raw.Port());
    socket->SetLineMode(true);
    socket->SetLineEnd(FF);
    // The first data event must be the header line; every later event is file data.
    bool awaitingHeader = true;
    QByteArray header, data;
    int headerEvents = 0;
    QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(), [&](TWSocket* s, int) {
        if (awaitingHeader) {
            awaitingHeader = false;
            ++headerEvents;
            header = s->ReceiveStr();
            // Line mode is turned off inside the handler. Bytes already buffered after the 0xFF
            // must then be delivered as raw data, not dropped and not split into lines.
            s->SetLineMode(false);
            return;
        }
        char buffer[1024];
        const int count = s->Receive(buffer, sizeof buffer);
        if (count > 0) data.append(buffer, count);
    });
    socket->Connect();
    ASSERT_TRUE(raw.WaitForPeer());
    // The file body is mostly 0xFF, so if line mode stayed on it would be cut into thousands of
    // lines.
    const QByteArray fileBytes = QByteArray("ID3") + QByteArray(2500, '\xFF') + "end";
    // Header and file go out in a single write so that they tend to arrive in a single read.
    raw.peer->write(QByteArray("\x01"
                               "2506\xFE"
                               "3") +
                    FF + fileBytes);
    ASSERT_TRUE(WaitUntil([&] { return data.size() >= fileBytes.size(); }));
    EXPECT_EQ(headerEvents, 1);
    EXPECT_EQ(header, QByteArray("\x01"
                                 "2506\xFE"
                                 "3") +
                          FF);
    EXPECT_EQ(data, fileBytes);
}

// The serving side: one request line that arrives in several reads is one event; trailing extra
// 0xFF bytes arrive as further (empty) lines.
TEST(WSocket, RequestLineSplitOverSeveralReadsIsOneEvent) {
    TServer srv;
    QList<QByteArray> lines;
    srv.OnEachClient([&](TWSocketClient* client) {
        client->SetLineMode(true);
        client->SetLineEnd(FF);
        QObject::connect(client, &TWSocket::OnDataAvailable, client,
                         [&](TWSocket* s, int) { lines.append(s->ReceiveStr()); });
    });
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, srv.Port().toUShort());
    ASSERT_TRUE(peer.waitForConnected(3000));
    // Each piece is flushed, and the loop runs for 60 ms so it arrives as a separate read. No
    // event may fire before the line end arrives.
    for (const QByteArray& piece :
         {QByteArray("\x02"), QByteArray("1024/home/ann/"), QByteArray("Music/a b.mp3")}) {
        peer.write(piece);
        peer.flush();
        SpinFor(60);
        EXPECT_TRUE(lines.isEmpty());
    }
    // The first 0xFF ends the request. The second is a line made only of its end byte, because
    // ReceiveStr returns the line end as part of the line.
    peer.write(FF + FF);
    ASSERT_TRUE(WaitUntil([&] { return lines.size() >= 2; }));
    // Extra time to catch any event beyond the two expected.
    SpinFor(50);
    EXPECT_EQ(lines, (QList<QByteArray>{QByteArray("\x02"
                                                   "1024/home/ann/Music/a b.mp3") +
                                            FF,
                                        FF}));
}

TEST(WSocket, LineLongerThanTheLimitClosesTheConnection) {
    TServer srv;
    int dataEvents = 0;
    QList<int> closed;
    srv.OnEachClient([&](TWSocketClient* client) {
        client->SetLineMode(true);
        client->SetLineEnd(FF);
        QObject::connect(client, &TWSocket::OnDataAvailable, client,
                         [&](TWSocket*, int) { ++dataEvents; });
        QObject::connect(client, &TWSocket::OnSessionClosed, client,
                         [&](TWSocket*, int error) { closed.append(error); });
    });
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, srv.Port().toUShort());
    ASSERT_TRUE(peer.waitForConnected(3000));
    // No line end ever arrives, so the buffered line grows past DefaultLineLimit and the client
    // closes with EMSGSIZE without raising a data event.
    peer.write(QByteArray(TWSocket::DefaultLineLimit + 100, 'a'));
    ASSERT_TRUE(WaitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(closed, QList<int>{EMSGSIZE});
    EXPECT_EQ(dataEvents, 0);
    // Only the disconnect is logged, because OnEachClient replaced the connect logging; index 0 is
    // the only client.
    EXPECT_EQ(srv.events, (QStringList{"disconnect 0 " + QString::number(EMSGSIZE)}));
}

TEST(WSocket, UdpDatagramsWithSenderAddressWhateverTheirSize) {
    TWSocket listener;
    listener.SetProto("udp");
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    listener.Listen();
    // Listen binds a UDP socket synchronously, so the state is already wsListening when it
    // returns.
    ASSERT_EQ(listener.State(), wsListening);
    struct Got {
        int count;
        QByteArray bytes;
        QString from, port;
    };
    QList<Got> got;
    int events = 0;
    QObject::connect(&listener, &TWSocket::OnDataAvailable, &listener, [&](TWSocket* s, int) {
        // The second datagram is ignored by its handler: it must not hold up the others.
        if (++events == 2) return;
        char buffer[100];
        Got g;
        // ReceiveFrom fills in the sender's address and port and returns the byte count.
        g.count = s->ReceiveFrom(buffer, sizeof buffer, g.from, &g.port);
        if (g.count > 0) g.bytes = QByteArray(buffer, g.count);
        got.append(g);
    });

    TWSocket sender;
    sender.SetProto("udp");
    // The sender binds to any local address on a system-chosen port.
    sender.SetLocalAddr("0.0.0.0");
    sender.SetLocalPort("0");
    const QList<QByteArray> datagrams = {QByteArray("\x03\x00\x09", 3) + "abcdef", "ignored",
                                         QByteArray(101, 'x'), QByteArray(100, 'y'), ""};
    // The same sender object is reused: after Close its address and port can be set again.
    for (const QByteArray& d : datagrams) {
        // The way the sender works: point at the peer, send one datagram, close.
        sender.SetAddr("127.0.0.1");
        sender.SetPort(listener.BoundPort());
        sender.Connect();
        // Send returns the byte count, 0 for the empty datagram.
        EXPECT_EQ(sender.Send(d), d.size());
        sender.Close();
    }
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= 4; }));
    SpinFor(50);
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[0].count, 9);
    EXPECT_EQ(got[0].bytes, datagrams[0]);
    EXPECT_EQ(got[0].from, "127.0.0.1");
    EXPECT_FALSE(got[0].port.isEmpty());
    // Datagram 2 (101 bytes) does not fit the 100-byte buffer, while datagram 3 (100 bytes) fits
    // exactly.
    EXPECT_EQ(got[1].count, -1) << "a datagram longer than the buffer is dropped, not cut";
    EXPECT_EQ(got[2].count, 100);
    EXPECT_EQ(got[2].bytes, datagrams[3]);
    // The empty datagram reads as 0, which is distinct from the -1 that means nothing was read.
    EXPECT_EQ(got[3].count, 0);
    // Nothing left: ReceiveFrom says so.
    char buffer[10];
    QString from;
    // The port argument is optional.
    EXPECT_EQ(listener.ReceiveFrom(buffer, sizeof buffer, from), -1);
}

// Datagrams that keep coming while earlier ones are handled, in bursts longer than one delivery
// batch: the rest is handed out later from the event loop, and a read notice that comes after the
// socket has been drained must not leave it deaf.
TEST(WSocket, UdpListenerKeepsHearingUnderSteadyBursts) {
    TWSocket listener;
    listener.SetProto("udp");
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    listener.Listen();
    std::atomic<int> received{0};
    QObject::connect(&listener, &TWSocket::OnDataAvailable, &listener, [&](TWSocket* s, int) {
        char buffer[64];
        QString from;
        // A negative result means nothing was waiting, for example when a read notice arrives
        // after earlier calls have already drained the socket.
        if (s->ReceiveFrom(buffer, sizeof buffer, from) < 0) return;
        ++received;
        // Some work per datagram, as a search answer has, so that more arrive meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    const quint16 port = quint16(listener.BoundPort().toUInt());
    // 200 rounds of 100 datagrams, 20000 in total; the test needs every one of them.
    constexpr int kRounds = 200, kBurst = 100;
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // stop lets the sender quit early once the main thread has given up waiting.
        for (int round = 0; round < kRounds && !stop; ++round) {
            // The next burst starts while the listener still works through this one.
            while (!stop && received < sent - kBurst / 2)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            // The wait above starts a burst only when at most 50 datagrams are unread, so the
            // backlog stays near 150. That is the overlap the test wants, without flooding the
            // receive buffer.
            for (int i = 0; i < kBurst; ++i) {
                sendto(fd, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++sent;
                // A short pause after every tenth datagram spreads each burst out in time.
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
            }
        }
        close(fd);
    });
    // Up to 30 s for all 20000 datagrams to arrive.
    const bool heard = WaitUntil([&] { return received == kRounds * kBurst; }, 30000);
    // stop is set before join, so a sender waiting on a stalled listener exits instead of hanging.
    stop = true;
    sender.join();
    EXPECT_TRUE(heard) << received << " of " << sent << " datagrams";
}

TEST(WSocket, FailedConnectRaisesConnectedWithErrorThenClosed) {
    struct Case {
        const char* name;
        QString addr, port;
        int error;
    };
    // FreePort supplies a port with nothing listening on it, so connecting there is expected to be
    // refused.
    const QString closedPort = QString::number(FreePort());
    const QList<Case> cases = {
        {"nobody listening", "127.0.0.1", closedPort, ECONNREFUSED},
        {"port not a number", "127.0.0.1", "http", EINVAL},
        {"port out of range", "127.0.0.1", "70000", EINVAL},
        {"no address", "", "80", EDESTADDRREQ},
    };
    for (const Case& c : cases) {
        auto socket = TcpTo(c.port, c.addr);
        QStringList events;
        QObject::connect(socket.get(), &TWSocket::OnSessionConnected, socket.get(),
                         [&](TWSocket* s, int error) {
                             events << QString("connected %1 state %2").arg(error).arg(s->State());
                         });
        QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                         [&](TWSocket* s, int error) {
                             events << QString("closed %1 state %2").arg(error).arg(s->State());
                         });
        socket->Connect();
        // Connect raises nothing synchronously, not even for errors it could detect at once, such
        // as a bad port.
        EXPECT_TRUE(events.isEmpty()) << c.name << ": events come from the event loop";
        ASSERT_TRUE(WaitUntil([&] { return events.size() >= 2; })) << c.name;
        SpinFor(30);
        // Both events carry the same errno, and by the time OnSessionConnected reports the failure
        // the state is already wsClosed.
        EXPECT_EQ(events, (QStringList{QString("connected %1 state %2").arg(c.error).arg(wsClosed),
                                       QString("closed %1 state %2").arg(c.error).arg(wsClosed)}))
            << c.name;
        // The socket can be pointed elsewhere and used again.
        EXPECT_NO_THROW(socket->SetPort("1"));
    }
}

TEST(WSocket, CloseDelayedClosesAfterTheHandlerHasReturned) {
    TRawServer raw;
    auto socket = TcpTo(raw.Port());
    socket->SetLineMode(true);
    socket->SetLineEnd(FF);
    QStringList events;
    QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(), [&](TWSocket* s, int) {
        // chopped(1) drops the trailing 0xFF from the line.
        events << "line " + QString::fromLatin1(s->ReceiveStr().chopped(1));
        // The state is still wsConnected straight after CloseDelayed. The close happens only once
        // the handler returns, so the already-received "two" line never raises an event.
        s->CloseDelayed();
        events << QString("after CloseDelayed state %1").arg(s->State());
    });
    QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                     [&](TWSocket*, int error) { events << QString("closed %1").arg(error); });
    socket->Connect();
    ASSERT_TRUE(raw.WaitForPeer());
    raw.peer->write("one" + FF + "two" + FF);
    ASSERT_TRUE(WaitUntil([&] { return events.size() >= 3; }));
    // The raw peer seeing the disconnect confirms that the close really reached the wire.
    ASSERT_TRUE(WaitUntil([&] { return raw.peer->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(events,
              (QStringList{"line one", QString("after CloseDelayed state %1").arg(wsConnected),
                           "closed 0"}));
    EXPECT_EQ(socket->State(), wsClosed);
}

// An owner that closes from its own code is not re-entered by its close handler, and one that
// reconnects at once (the chat's reconnect) gets no stale close for the new session.
TEST(WSocket, CloseReportsFromTheEventLoopUnlessReconnected) {
    // Each pass builds a fresh server and socket.
    for (bool reconnect : {false, true}) {
        TServer srv;
        auto socket = TcpTo(srv.Port());
        QStringList events;
        QObject::connect(
            socket.get(), &TWSocket::OnSessionConnected, socket.get(),
            [&](TWSocket*, int error) { events << QString("connected %1").arg(error); });
        QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                         [&](TWSocket*, int error) { events << QString("closed %1").arg(error); });
        socket->Connect();
        ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }));
        // Close sets wsClosed synchronously but defers OnSessionClosed to the event loop, so at
        // this point only the connect has been reported.
        socket->Close();
        EXPECT_EQ(socket->State(), wsClosed);
        EXPECT_EQ(events, QStringList{"connected 0"}) << "reported inside Close";
        // Connecting again before the event loop runs discards the pending close, so the second
        // event becomes the new connect.
        if (reconnect) socket->Connect();
        ASSERT_TRUE(WaitUntil([&] { return events.size() == 2; }));
        SpinFor(50);
        EXPECT_EQ(events, (QStringList{"connected 0", reconnect ? "connected 0" : "closed 0"}))
            << "reconnect " << reconnect;
    }
}

// Accepted connections belong to their owner: the server reports their end but never frees
// them, not even when it is closed or destroyed itself.
TEST(WSocketServer, AcceptedConnectionsLiveUntilTheOwnerFreesThem) {
    auto srv = std::make_unique<TServer>();
    QTcpSocket first, second;
    for (QTcpSocket* peer : {&first, &second}) {
        peer->connectToHost(QHostAddress::LocalHost, srv->Port().toUShort());
        ASSERT_TRUE(peer->waitForConnected(3000));
    }
    // Two connects have been logged by now.
    ASSERT_TRUE(WaitUntil([&] { return srv->clients.size() == 2; }));
    EXPECT_EQ(srv->server.ClientCount(), 2);
    EXPECT_EQ(srv->clients[0]->PeerAddr(), "127.0.0.1");
    EXPECT_EQ(srv->clients[0]->Server(), &srv->server);

    first.disconnectFromHost();
    // Three events: two connects plus the first client's disconnect, with error 0 for an orderly
    // close by the peer.
    ASSERT_TRUE(WaitUntil([&] { return srv->events.size() == 3; }));
    EXPECT_EQ(srv->events.last(), "disconnect 0 0");
    SpinFor(100);
    // The QPointer is still set, which shows the client object was not deleted after its
    // disconnect.
    ASSERT_FALSE(srv->clients[0].isNull()) << "the server freed a disconnected connection";
    EXPECT_EQ(srv->clients[0]->State(), wsClosed);
    EXPECT_EQ(srv->clients[0]->PeerAddr(), "127.0.0.1") << "kept after the end";
    // ClientCount counts only the connection that is still open, while the closed client still
    // reports its peer address.
    EXPECT_EQ(srv->server.ClientCount(), 1);

    // Take the connections away from the fixture, then destroy the server.
    QList<QPointer<TWSocketClient>> kept = srv->clients;
    // Clearing the list stops the TServer destructor from deleting these clients.
    srv->clients.clear();
    srv.reset();
    SpinFor(100);
    ASSERT_FALSE(kept[0].isNull());
    ASSERT_FALSE(kept[1].isNull());
    // The second connection still works.
    QByteArray echoed;
    // The surviving client echoes whatever it reads.
    QObject::connect(kept[1], &TWSocket::OnDataAvailable, kept[1],
                     [&](TWSocket* s, int) { s->SendStr(s->ReceiveStr()); });
    second.write("ping");
    ASSERT_TRUE(WaitUntil([&] {
        echoed += second.readAll();
        return echoed == "ping";
    }));
    // Once its server is destroyed, a client reports no server.
    EXPECT_EQ(kept[1]->Server(), nullptr);
    // Deleting the client closes its connection, which the peer sees as a disconnect.
    delete kept[0].data();
    delete kept[1].data();
    ASSERT_TRUE(WaitUntil([&] { return second.state() == QAbstractSocket::UnconnectedState; }));
}

TEST(WSocketServer, MaxClientsRefusesWithTheBusyBanner) {
    TServer srv;
    // The server is closed first so that the banners and the limit can be set, then it listens
    // again. With port 0 it may get a new port, which srv.Port() reads back.
    srv.server.Close();
    srv.server.SetBanner("welcome");
    srv.server.SetBannerToBusy("busy");
    srv.server.SetMaxClients(1);
    srv.server.Listen();
    QTcpSocket first, second;
    QByteArray firstGot, secondGot;
    first.connectToHost(QHostAddress::LocalHost, srv.Port().toUShort());
    ASSERT_TRUE(WaitUntil([&] { return srv.clients.size() == 1; }));
    second.connectToHost(QHostAddress::LocalHost, srv.Port().toUShort());
    // The second connection receives the busy banner and is dropped. Its bytes are gathered until
    // it is unconnected, and once more afterwards in case some arrived late.
    ASSERT_TRUE(WaitUntil([&] {
        secondGot += second.readAll();
        return second.state() == QAbstractSocket::UnconnectedState;
    }));
    secondGot += second.readAll();
    ASSERT_TRUE(WaitUntil([&] {
        firstGot += first.readAll();
        // 9 is the length of "welcome\r\n" (7 + 2).
        return firstGot.size() >= 9;
    }));
    EXPECT_EQ(firstGot, "welcome\r\n");
    EXPECT_EQ(secondGot, "busy\r\n");
    // The refused connection never reaches OnClientConnect.
    EXPECT_EQ(srv.clients.size(), 1);
}

// The upload pump: each OnDataSent sends the next 1024-byte block, so nothing is read ahead.
TEST(WSocket, DataSentAfterEachDrainDrivesABlockPump) {
    TServer srv;
    QByteArray file;
    // 300 blocks of 1024 bytes. The pattern shifts per block through i / 1024, so a lost, repeated
    // or reordered block would show up.
    for (int i = 0; i < 300 * 1024; ++i)
        file.append(char(i * 7 + i / 1024));
    qsizetype position = 0;
    int drains = 0;
    srv.OnEachClient([&](TWSocketClient* client) {
        QObject::connect(client, &TWSocket::OnDataSent, client, [&](TWSocket* s, int error) {
            ASSERT_EQ(error, 0);
            ++drains;
            // Drain 1 follows "go" and sends block 1, and drain k sends block k. Drain 301 follows
            // block 300, finds position at the end of the file and closes.
            if (position >= file.size()) return s->CloseDelayed();
            const QByteArray block = file.mid(position, 1024);
            position += block.size();
            ASSERT_EQ(s->Send(block), block.size());
        });
        // Sending "go" produces the first OnDataSent, which starts the pump.
        client->SendStr("go");
    });
    auto socket = TcpTo(srv.Port());
    QByteArray received;
    bool closed = false;
    QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(), [&](TWSocket* s, int) {
        char buffer[1024];
        int count;
        // Receive is called until it returns 0 or less, so each event empties whatever is
        // buffered.
        while ((count = s->Receive(buffer, sizeof buffer)) > 0)
            received.append(buffer, count);
    });
    QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                     [&](TWSocket*, int) { closed = true; });
    socket->Connect();
    ASSERT_TRUE(WaitUntil([&] { return closed; }, 20000));
    EXPECT_EQ(received, "go" + file);
    EXPECT_EQ(drains, 1 + 300) << "one drain per block, and one for the close";
}

TEST(WSocket, GracefulCloseSendsTheQueueFirst) {
    TServer srv;
    const QByteArray bulk(3 * 1024 * 1024, 'q');
    QList<int> closed;
    srv.OnEachClient([&](TWSocketClient* client) {
        QObject::connect(client, &TWSocket::OnSessionClosed, client,
                         [&](TWSocket*, int error) { closed.append(error); });
        // 3 MiB are queued before GracefulClose; the peer must still receive every byte before it
        // sees the close.
        client->Send(bulk);
        client->GracefulClose();
    });
    QTcpSocket peer;
    QByteArray got;
    peer.connectToHost(QHostAddress::LocalHost, srv.Port().toUShort());
    ASSERT_TRUE(WaitUntil(
        [&] {
            got += peer.readAll();
            return peer.state() == QAbstractSocket::UnconnectedState;
        },
        20000));
    got += peer.readAll();
    EXPECT_EQ(got.size(), bulk.size());
    ASSERT_TRUE(WaitUntil([&] { return !closed.isEmpty(); }));
    // A graceful close reports error 0.
    EXPECT_EQ(closed, QList<int>{0});
}

TEST(WSocket, ReceiveTellsNothingYetFromPeerClosed) {
    TRawServer raw;
    auto socket = TcpTo(raw.Port());
    QList<int> counts;
    QByteArray data;
    bool closed = false;
    QObject::connect(socket.get(), &TWSocket::OnSessionConnected, socket.get(),
                     [&](TWSocket* s, int) {
                         char buffer[16];
                         // Right after connecting nothing has arrived yet, so Receive returns -1.
                         counts.append(s->Receive(buffer, sizeof buffer));
                     });
    QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(),
                     [&](TWSocket* s, int) { data += s->ReceiveStr(); });
    QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                     [&](TWSocket* s, int error) {
                         closed = true;
                         EXPECT_EQ(error, 0);
                         char buffer[16];
                         // Once the peer has closed and its data has been delivered, Receive
                         // returns 0.
                         counts.append(s->Receive(buffer, sizeof buffer));
                     });
    socket->Connect();
    ASSERT_TRUE(raw.WaitForPeer());
    raw.peer->write("last words");
    raw.peer->disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return closed; }));
    EXPECT_EQ(data, "last words") << "data before the close is delivered before the close";
    EXPECT_EQ(counts, (QList<int>{-1, 0}));
}

TEST(WSocket, ChangesAndRequestsThatAreRefused) {
    TWSocket udp;
    udp.SetProto("udp");
    udp.SetAddr("127.0.0.1");
    udp.SetPort("0");
    udp.Listen();
    struct Case {
        const char* text;
        std::function<void()> call;
    };
    // Each call must throw ESocketException with exactly this message.
    const QList<Case> refusals = {
        {"Cannot change Addr if not closed", [&] { udp.SetAddr("127.0.0.2"); }},
        {"Cannot change Port if not closed", [&] { udp.SetPort("1"); }},
        {"Cannot change Proto if not closed", [&] { udp.SetProto("tcp"); }},
        {"Cannot change LocalAddr if not closed", [&] { udp.SetLocalAddr("127.0.0.1"); }},
        {"Cannot change LocalPort if not closed", [&] { udp.SetLocalPort("1"); }},
        {"Invalid socks level. Must be 4, 4A or 5.", [&] { udp.SetSocksLevel("6"); }},
        {"listening is not supported thru socks server",
         [] {
             TWSocket s;
             s.SetProto("udp");
             s.SetSocksServer("127.0.0.1");
             s.Listen();
         }},
        {"listening is not supported thru socks server",
         [] {
             TWSocketServer s;
             s.SetSocksServer("127.0.0.1");
             s.Listen();
         }},
        {"tcp is the only protocol supported thru socks server",
         [] {
             TWSocket s;
             s.SetProto("udp");
             s.SetAddr("127.0.0.1");
             s.SetPort("3593");
             s.SetSocksServer("127.0.0.1");
             s.SetSocksPort("1080");
             // The UDP refusal comes from Connect, once a SOCKS server is set.
             s.Connect();
         }},
    };
    for (const Case& c : refusals) {
        try {
            c.call();
            ADD_FAILURE() << "not refused: " << c.text;
        } catch (const ESocketException& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
    }
    // The refused SetPort left the port unchanged.
    EXPECT_EQ(udp.Port(), "0");
    udp.Close();
    EXPECT_NO_THROW(udp.SetPort("1"));
}

TEST(WSocket, ExceptionInAHandlerGoesToBgException) {
    for (bool canClose : {true, false}) {
        TRawServer raw;
        auto socket = TcpTo(raw.Port());
        QStringList events;
        QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(),
                         [&](TWSocket* s, int) {
                             s->ReceiveStr();
                             // The exception escapes the data handler and must be caught by the
                             // socket and passed to OnBgException.
                             throw std::runtime_error("boom");
                         });
        QObject::connect(socket.get(), &TWSocket::OnBgException, socket.get(),
                         [&](TWSocket*, const std::exception& e, bool& close) {
                             // close arrives as true (the "1" in the log). The handler's choice
                             // decides whether the socket closes: with false it stays connected
                             // and raises no close event.
                             events << QString("bg %1 %2").arg(e.what()).arg(close);
                             close = canClose;
                         });
        QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                         [&](TWSocket*, int) { events << "closed"; });
        socket->Connect();
        ASSERT_TRUE(raw.WaitForPeer());
        raw.peer->write("x");
        ASSERT_TRUE(WaitUntil([&] { return !events.isEmpty(); }));
        SpinFor(50);
        if (canClose) {
            EXPECT_EQ(events, (QStringList{"bg boom 1", "closed"}));
        } else {
            EXPECT_EQ(events, (QStringList{"bg boom 1"}));
            EXPECT_EQ(socket->State(), wsConnected);
        }
    }
}

TEST(WSocket, HandlerMayDeleteItsSocket) {
    TRawServer raw;
    // The QPointer becomes null once the handler deletes the socket. No line end is set, so the
    // default one applies to the CRLF lines.
    QPointer<TWSocket> socket = new TWSocket();
    socket->SetAddr("127.0.0.1");
    socket->SetPort(raw.Port());
    socket->SetLineMode(true);
    int lines = 0;
    QObject::connect(socket, &TWSocket::OnDataAvailable, socket, [&](TWSocket* s, int) {
        ++lines;
        // Two more lines are still buffered when the socket is deleted; lines staying at 1 shows
        // they were not delivered to the freed object.
        delete s;
    });
    socket->Connect();
    ASSERT_TRUE(raw.WaitForPeer());
    raw.peer->write("a\r\nb\r\nc\r\n");
    ASSERT_TRUE(WaitUntil([&] { return socket.isNull(); }));
    SpinFor(50);
    EXPECT_EQ(lines, 1);
}

// A handler that spins the event loop (a modal question) while more lines and the peer's close
// arrive: no nested events, every line in order, and the close only after them.
TEST(WSocket, HandlerSpinningTheEventLoopKeepsTheOrder) {
    TRawServer raw;
    auto socket = TcpTo(raw.Port());
    socket->SetLineMode(true);
    socket->SetLineEnd(FF);
    QStringList events;
    bool inHandler = false;
    QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(), [&](TWSocket* s, int) {
        // inHandler catches a nested call raised while the handler runs the event loop.
        EXPECT_FALSE(inHandler) << "handler entered twice";
        inHandler = true;
        const QByteArray line = s->ReceiveStr();
        events << "line " + QString::fromLatin1(line.chopped(1));
        if (line == "first" + FF) {
            // More lines and the peer's close arrive while the handler is still running. SpinFor
            // processes events, but the socket must hold them until the handler returns.
            raw.peer->write("second" + FF + "third" + FF);
            raw.peer->disconnectFromHost();
            SpinFor(300);
        }
        inHandler = false;
    });
    QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                     [&](TWSocket*, int error) { events << QString("closed %1").arg(error); });
    socket->Connect();
    ASSERT_TRUE(raw.WaitForPeer());
    raw.peer->write("first" + FF);
    ASSERT_TRUE(WaitUntil([&] { return events.size() >= 4; }));
    SpinFor(50);
    // Every line arrives in order, and the close with error 0 comes last.
    EXPECT_EQ(events, (QStringList{"line first", "line second", "line third", "closed 0"}));
}

TEST(WSocket, BindAddressIsTheSourceOfEveryOutgoingSocket) {
    TBindGuard bind("127.0.0.2");
    // An explicit address stays; "any" becomes the bind address.
    TServer srv;
    auto socket = TcpTo(srv.Port());
    bool connected = false;
    QObject::connect(socket.get(), &TWSocket::OnSessionConnected, socket.get(),
                     [&](TWSocket*, int error) { connected = error == 0; });
    socket->Connect();
    ASSERT_TRUE(WaitUntil([&] { return connected && !srv.clients.isEmpty(); }));
    // The server sees the connection coming from the bind address, and the client reports it as
    // its own bound address.
    EXPECT_EQ(srv.clients[0]->PeerAddr(), "127.0.0.2");
    EXPECT_EQ(socket->BoundAddr(), "127.0.0.2");

    TWSocket listener;
    listener.SetProto("udp");
    listener.SetAddr("0.0.0.0");
    listener.SetPort("0");
    listener.Listen();
    EXPECT_EQ(listener.BoundAddr(), "127.0.0.2");
    QString from;
    QObject::connect(&listener, &TWSocket::OnDataAvailable, &listener, [&](TWSocket* s, int) {
        char buffer[16];
        s->ReceiveFrom(buffer, sizeof buffer, from);
    });
    TWSocket sender;
    sender.SetProto("udp");
    sender.SetAddr("127.0.0.2");
    sender.SetPort(listener.BoundPort());
    // The sender sets no local address, so it takes the bind address, and the listener sees it as
    // the source.
    sender.Connect();
    sender.SendStr("hi");
    sender.Close();
    ASSERT_TRUE(WaitUntil([&] { return !from.isEmpty(); }));
    EXPECT_EQ(from, "127.0.0.2");
}

// ---------------------------------------------------------------------------------------------
// SOCKS through microsocks

namespace {
struct TSocksCase {
    const char* name;
    QStringList proxyArgs; // besides -i/-p
    QString level;
    // The authentication mode given to SetSocksAuthentication.
    TSocksAuthentication auth;
    QByteArray user, password;
    int error; // 0: the echo must come back; -1: any failure
};
} // namespace

TEST(WSocket, SocksConnectThroughMicrosocks) {
    const QString program = TToolProcess::Find("microsocks");
    // Without the proxy binary the test is skipped instead of failing.
    if (program.isEmpty()) GTEST_SKIP() << "microsocks is not installed";
    const QList<TSocksCase> cases = {
        {"level 5", {}, "5", socksNoAuthentication, "", "", 0},
        {"level 5 with password",
         {"-u", "ann", "-P", "secret"},
         "5",
         socksAuthenticateUsercode,
         "ann",
         "secret",
         0},
        {"wrong password",
         {"-u", "ann", "-P", "secret"},
         "5",
         socksAuthenticateUsercode,
         "ann",
         "wrong",
         EACCES},
        // microsocks drops the connection on a level it does not speak.
        {"server without level 4", {}, "4", socksNoAuthentication, "", "", -1},
    };
    for (const TSocksCase& c : cases) {
        // Each case runs its own proxy on a fresh port.
        const quint16 proxyPort = FreePort();
        TToolProcess proxy;
        // On failure, the proxy's output is printed next to the case name.
        ASSERT_TRUE(proxy.Start(
            program, QStringList{"-i", "127.0.0.1", "-p", QString::number(proxyPort)} + c.proxyArgs,
            proxyPort))
            << c.name << proxy.Output().constData();
        TServer srv;
        srv.OnEachClient([&](TWSocketClient* client) {
            QObject::connect(client, &TWSocket::OnDataAvailable, client,
                             [](TWSocket* s, int) { s->SendStr(s->ReceiveStr()); });
        });
        auto socket = TcpTo(srv.Port());
        socket->SetSocksServer("127.0.0.1");
        socket->SetSocksPort(QString::number(proxyPort));
        socket->SetSocksLevel(c.level);
        socket->SetSocksAuthentication(c.auth);
        socket->SetSocksUsercode(c.user);
        socket->SetSocksPassword(c.password);
        QStringList events;
        QByteArray echoed;
        QObject::connect(socket.get(), &TWSocket::OnSessionConnected, socket.get(),
                         [&](TWSocket* s, int error) {
                             events << QString("connected %1").arg(error);
                             if (error == 0) {
                                 EXPECT_EQ(s->State(), wsConnected);
                                 // The line goes out only after a successful connect, and the echo
                                 // server sends it back.
                                 s->SendStr("NICK ann\r\n");
                             }
                         });
        QObject::connect(socket.get(), &TWSocket::OnDataAvailable, socket.get(),
                         [&](TWSocket* s, int) { echoed += s->ReceiveStr(); });
        QObject::connect(socket.get(), &TWSocket::OnSessionClosed, socket.get(),
                         [&](TWSocket*, int error) { events << QString("closed %1").arg(error); });
        socket->Connect();
        if (c.error == 0) {
            ASSERT_TRUE(WaitUntil([&] { return echoed == "NICK ann\r\n"; })) << c.name;
            EXPECT_EQ(events, QStringList{"connected 0"}) << c.name;
            EXPECT_EQ(socket->PeerAddr(), "127.0.0.1") << c.name;
            socket->Close();
        } else {
            ASSERT_TRUE(WaitUntil([&] { return events.size() >= 2; })) << c.name;
            // For the -1 case any nonzero LastError is accepted, but both events must carry that
            // same value.
            const int error = c.error > 0 ? c.error : socket->LastError();
            EXPECT_NE(error, 0) << c.name;
            EXPECT_EQ(events, (QStringList{QString("connected %1").arg(error),
                                           QString("closed %1").arg(error)}))
                << c.name;
            // No connection reached the destination server.
            EXPECT_TRUE(srv.clients.isEmpty()) << c.name;
        }
    }
}

// Out of file descriptors, a listening server waits a little instead of retrying at once, and
// takes the waiting client once descriptors are free again.
TEST(WSocketServer, AcceptResumesAfterRunningOutOfDescriptors) {
    TWSocketServer server;
    // A loopback address of its own, used only by this test.
    server.SetAddr("127.0.30.1");
    server.SetPort("0");
    int connected = 0;
    QObject::connect(&server, &TWSocketServer::OnClientConnect, &server,
                     [&](TWSocketServer*, TWSocketClient*, int) { ++connected; });
    server.Listen();
    // The server waits 100 ms between failed accept attempts.
    server.SetAcceptPauseMs(100);

    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> spare;
    QTcpSocket client;
    {
        // Every descriptor taken, under a low limit so that taking them is quick.
        struct rlimit low = old;
        // Lowering the soft limit to 1024 means the dup loop exhausts the descriptors quickly.
        low.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // The client connects before the descriptors run out, so its connection is waiting when
        // the server has none left to accept it with.
        client.connectToHost(QHostAddress("127.0.30.1"), server.BoundPort().toUShort());
        ASSERT_TRUE(client.waitForConnected(3000));
        // dup is repeated until it fails, which leaves no descriptor free.
        for (int fd; (fd = ::dup(0)) >= 0;)
            spare.push_back(fd);
    }
    SpinFor(600);
    // With a 100 ms pause, 600 ms allows about 6 attempts; the bounds 1 to 10 separate pausing
    // from a busy loop.
    const int pauses = server.AcceptPauses();
    // Descriptors and the old limit are restored before the checks, so the server's next attempt
    // can succeed.
    for (int fd : spare)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // Nothing was accepted while descriptors were exhausted.
    EXPECT_EQ(connected, 0);
    // A handful of tries in 600 ms, not a busy loop.
    EXPECT_GE(pauses, 1);
    EXPECT_LE(pauses, 10);
    // The waiting client is accepted once descriptors are free again.
    EXPECT_TRUE(WaitUntil([&] { return connected == 1; }, 3000));
}
