// The directory server's connection limits against crowds from a few addresses or networks,
// against connections kept open by a request now and then, and against clients that ask for a
// large static file and never read it; a user online keeps its keep-alive connection throughout.
#include "ConnectionGuard.h"
#include "DirectoryServer.h"
#include "FileSender.h"
#include "ServerTestUtil.h"

#include "common/TestUtil.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace {

const QByteArray kStaticRequest = "GET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n";

QByteArray Request(const QByteArray& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A client connection from a chosen loopback address.
std::unique_ptr<QTcpSocket> Connect(quint16 port, const QString& from) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(from));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

class ConnectionLimitsTest : public ::testing::Test {
protected:
    void Start(const std::function<void(DirectoryServerOptions&)>& adjust = {}) {
        www.Write("quaverver.txt", "4.0\r\n");
        DirectoryServerOptions options;
        options.port = 0;
        options.dataDir = data.Path() + "directory";
        options.wwwDir = www.Path();
        options.hashIterations = 64; // the cost does not matter here
        if (adjust) adjust(options);
        server = std::make_unique<DirectoryServer>(options);
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        port = server->Port();
    }

    // Connections from one address that each send a whole request and keep the connection
    // open, as a client kept alive does; returns once each is answered or refused.
    void Crowd(std::vector<std::unique_ptr<QTcpSocket>>& sockets, const QString& from, int count) {
        const size_t first = sockets.size();
        for (int i = 0; i < count; ++i) {
            sockets.push_back(Connect(port, from));
            QTcpSocket* socket = sockets.back().get();
            QObject::connect(socket, &QTcpSocket::connected, socket,
                             [socket] { socket->write(kStaticRequest); });
        }
        ASSERT_TRUE(WaitUntil([&] {
            for (size_t i = first; i < sockets.size(); ++i) {
                if (sockets[i]->state() != QAbstractSocket::UnconnectedState &&
                    !sockets[i]->bytesAvailable()) {
                    return false;
                }
            }
            return true;
        }));
    }

    TempDataFolder data;
    TempFolder www;
    std::unique_ptr<DirectoryServer> server;
    quint16 port = 0;
};

TEST(ConnectionKeys, SourcesAndNetworks) {
    struct Case {
        const char* address;
        QByteArray source;
        QByteArray network;
    };
    const Case cases[] = {
        {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
        {"192.0.2.255", "192.0.2.255", "192.0.2.0/24"},
        {"10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
        // An IPv4 peer reached over a dual-stack socket counts as itself.
        {"::ffff:192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
        // IPv6: a subscriber holds a whole /64.
        {"2001:db8:1:2:3:4:5:6", "v6:20010db800010002", "v6:20010db800010002"},
        {"2001:db8:1:2:ffff::1", "v6:20010db800010002", "v6:20010db800010002"},
        {"2001:db8:1:3::1", "v6:20010db800010003", "v6:20010db800010003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address{QString::fromLatin1(c.address)};
        EXPECT_EQ(SourceKey(address), c.source);
        EXPECT_EQ(NetworkKey(address), c.network);
    }
}

TEST_F(ConnectionLimitsTest, AFewAddressesOrNetworksCannotLockOutALogin) {
    struct Case {
        const char* what;
        int maxConnections;
        QList<QPair<QString, int>> crowd; // address, connections it opens
        int maxHeld;                      // of all connections, the crowd's included
        QString newcomer;                 // logs in while the crowd holds its connections
        bool makesRoom;                   // by closing crowd connections
    };
    const Case cases[] = {
        {"one address", 4096, {{"127.0.30.1", 40}}, 16 + 1, "127.0.31.1", false},
        {"six addresses of one /24",
         4096,
         {{"127.0.32.1", 16},
          {"127.0.32.2", 16},
          {"127.0.32.3", 16},
          {"127.0.32.4", 16},
          {"127.0.32.5", 16},
          {"127.0.32.6", 16}},
         64 + 1,
         "127.0.33.1",
         false},
        // Each network within its caps, all of them together over the total.
        {"three networks over the total",
         40,
         {{"127.0.34.1", 16}, {"127.0.35.1", 16}, {"127.0.36.1", 16}},
         40,
         "127.0.37.1",
         true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        Start([&](DirectoryServerOptions& options) { options.maxConnections = c.maxConnections; });
        // A user online from elsewhere, on a connection it keeps.
        const QByteArray nick = "ann" + QByteArray::number(++round);
        auto ann = Connect(port, "127.0.38.1");
        ann->write(Request(LoginTarget({.nick = nick})));
        QByteArray annBuffer;
        ASSERT_EQ(ReadAnswer(*ann, annBuffer).status, 200);

        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (const auto& [address, count] : c.crowd)
            Crowd(sockets, address, count);
        EXPECT_LE(server->ConnectionCount(), c.maxHeld);

        const HttpReply login = Get(port, LoginTarget({.nick = "new"}), c.newcomer);
        EXPECT_EQ(login.status, 200);
        EXPECT_TRUE(server->Directory().IsOnline("new"));
        EXPECT_EQ(server->Evictions() > 0, c.makesRoom);

        // The user online was not pushed out to make room.
        ann->write(Request(LoginTarget({.nick = nick, .update = true})));
        EXPECT_EQ(ReadAnswer(*ann, annBuffer).status, 200);
    }
}

TEST_F(ConnectionLimitsTest, AtTheTotalCapTheLargestNetworkGivesWay) {
    Start([](DirectoryServerOptions& options) { options.maxConnections = 20; });
    std::vector<std::unique_ptr<QTcpSocket>> big, small;
    Crowd(big, "127.0.50.1", 16);
    Crowd(small, "127.0.51.1", 4);
    ASSERT_EQ(server->ConnectionCount(), 20);
    // The small network grows at the big one's cost, up to an even share and no further.
    Crowd(small, "127.0.51.1", 12);
    EXPECT_EQ(server->ConnectionCount(), 20);
    EXPECT_EQ(server->Evictions(), 6);
    auto open = [](const std::vector<std::unique_ptr<QTcpSocket>>& sockets) {
        int count = 0;
        for (const auto& socket : sockets)
            count += socket->state() == QAbstractSocket::ConnectedState;
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return open(big) == 10 && open(small) == 10; }));
    // The big network's oldest connections went first.
    EXPECT_EQ(big.front()->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(big.back()->state(), QAbstractSocket::ConnectedState);
}

TEST_F(ConnectionLimitsTest, ARequestNowAndThenDoesNotKeepAConnectionThatNeverLoggedIn) {
    constexpr int kIdleMs = 800;
    Start([](DirectoryServerOptions& options) { options.idleTimeoutMs = kIdleMs; });
    ASSERT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "right"})).status, 200);
    struct Case {
        QByteArray target;
        int status;
    };
    const Case cases[] = {
        {"/quaverver.txt", 200},
        {"/missing.txt", 404},
        {"/cgi-bin/login?firewall=1", 200},
        {LoginTarget({.nick = "ann", .pass = "wrong"}), 403},
        {LoginTarget({.nick = "bad#"}), 400},
    };
    // Each from its own address, each sending its request well within the idle time-out.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<QByteArray> buffers(std::size(cases));
    std::vector<int> answers(std::size(cases), 0);
    QTimer pace;
    pace.setInterval(kIdleMs / 4);
    for (size_t i = 0; i < std::size(cases); ++i)
        sockets.push_back(Connect(port, "127.0.40." + QString::number(i + 1)));
    QObject::connect(&pace, &QTimer::timeout, [&] {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (sockets[i]->state() == QAbstractSocket::ConnectedState)
                sockets[i]->write(Request(cases[i].target));
        }
    });
    pace.start();
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(cases[i].target.toStdString());
        EXPECT_EQ(ReadAnswer(*sockets[i], buffers[i]).status, cases[i].status);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& socket : sockets) {
                if (socket->state() != QAbstractSocket::UnconnectedState) return false;
            }
            return true;
        },
        8 * kIdleMs));
    pace.stop();
    EXPECT_EQ(server->ConnectionCount(), 0);
}

TEST_F(ConnectionLimitsTest, AUserOnlineKeepsItsKeepAliveConnection) {
    constexpr int kIdleMs = 1500;
    Start([](DirectoryServerOptions& options) { options.idleTimeoutMs = kIdleMs; });
    auto socket = Connect(port, "127.0.39.1");
    QByteArray buffer;
    socket->write(Request(LoginTarget({.nick = "ann"})));
    ASSERT_EQ(ReadAnswer(*socket, buffer).status, 200);

    // Keep-alives within the idle time-out, each followed by another request, for several
    // times the idle time-out: the connection stays and every answer comes.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        SpinFor(kIdleMs / 3);
        ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState);
        for (const QByteArray& request :
             {Request(LoginTarget({.nick = "ann", .update = true})), kStaticRequest}) {
            socket->write(request);
            const HttpReply reply = ReadAnswer(*socket, buffer);
            EXPECT_EQ(reply.status, 200);
            EXPECT_NE(reply.Header("Connection"), "close");
        }
    }
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);

    // Once the keep-alives stop, other requests do not hold it.
    QTimer pace;
    pace.setInterval(kIdleMs / 4);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (socket->state() == QAbstractSocket::ConnectedState) socket->write(kStaticRequest);
    });
    pace.start();
    EXPECT_TRUE(WaitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; },
                          8 * kIdleMs));
}

QByteArray Pattern(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i + 4 <= size; i += 4) {
        const quint32 word = random.generate();
        memcpy(bytes.data() + i, &word, 4);
    }
    for (qsizetype i = size & ~qsizetype(3); i < size; ++i)
        bytes[i] = char(i);
    return bytes;
}

TEST_F(ConnectionLimitsTest, StaticFilesOfEverySizeArriveByteForByte) {
    const qsizetype sizes[] = {100, 4 * 1024 * 1024, 4 * 1024 * 1024 + 1, 12 * 1024 * 1024 + 3};
    QList<QByteArray> files;
    for (const qsizetype size : sizes) {
        files << Pattern(size, quint32(size));
        www.Write("file" + QString::number(size) + ".bin", files.back());
    }
    Start();
    for (int round = 0; round < 2; ++round) { // the second time from the cache where kept
        for (int i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(sizes[i]);
            auto socket = Connect(port, "127.0.43.1");
            socket->write(Request("/file" + QByteArray::number(sizes[i]) + ".bin"));
            QByteArray buffer;
            const HttpReply reply = ReadAnswer(*socket, buffer, 30000);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.Header("Content-Length").toLongLong(), sizes[i]);
            EXPECT_TRUE(reply.body == files[i]);
            // The connection serves another request after a file sent in pieces.
            socket->write(kStaticRequest);
            EXPECT_EQ(ReadAnswer(*socket, buffer).body, "4.0\r\n");
        }
    }
}

TEST_F(ConnectionLimitsTest, ClientsThatNeverReadALargeFileHoldLittleAndAreClosed) {
    // More than the socket buffers of both ends hold.
    www.Write("big.bin", QByteArray(24 * 1024 * 1024, 'b'));
    Start([](DirectoryServerOptions& options) { options.idleTimeoutMs = 3000; });
    std::vector<std::unique_ptr<QTcpSocket>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(Connect(port, "127.0.44." + QString::number(1 + i / 4)));
        readers.back()->setReadBufferSize(16 * 1024); // stops taking bytes once this much waits
        readers.back()->write(Request("/big.bin"));
    }
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& reader : readers) {
            if (!reader->bytesAvailable()) return false;
        }
        return true;
    }));
    SpinFor(300);
    ASSERT_EQ(server->ConnectionCount(), 8);
    // Read from the file only as each socket takes it.
    EXPECT_LE(server->LargestWriteBuffer(), FileSender::kWriteAheadBytes + FileSender::kPieceBytes);
    // Meanwhile a login from elsewhere is answered.
    EXPECT_EQ(Get(port, LoginTarget({.nick = "ann"}), "127.0.45.1").status, 200);
    // A connection whose answer does not move is closed by the idle time-out.
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }, 20000));
}

} // namespace
