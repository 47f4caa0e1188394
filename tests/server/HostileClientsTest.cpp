// The directory server against hostile or careless clients: crowds of slow connections, bursts
// of new ones, password guessing, lookalike nicks, and HTTP/1.0 clients that read to the end.
#include "DirectoryServer.h"
#include "LoginRequest.h"
#include "ServerTestUtil.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace {

class HostileClientsTest : public StoreTest {
protected:
    void Start(const std::function<void(DirectoryServerOptions&)>& adjust = {}) {
        www.Write("quaverver.txt", "4.0\r\n");
        DirectoryServerOptions options;
        options.port = 0;
        options.dataDir = data.Path() + "directory";
        options.wwwDir = www.Path();
        options.hashIterations = 64; // the cost does not matter here, only the check
        if (adjust) adjust(options);
        UseStore(options);
        server = std::make_unique<DirectoryServer>(options);
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        port = server->Port();
    }

    int HeldConnections() const { return int(server->findChildren<ConnectionGuard*>().size()); }

    TempDataFolder data;
    TempFolder www;
    std::unique_ptr<DirectoryServer> server;
    quint16 port = 0;
};

// A client connection from a chosen loopback address.
std::unique_ptr<QTcpSocket> Connect(quint16 port, const QString& from) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(from));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

TEST_P(HostileClientsTest, ACrowdOfTricklingConnectionsLeavesRoomForOtherUsers) {
    // Each connection costs this process two descriptors, the client's end and the server's.
    int crowd = 4000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(2 * crowd + 512)) {
        // The hard limit allows no more here; the crowd still outnumbers the cap below.
        crowd = int((limit.rlim_cur - 512) / 2);
    }
    ASSERT_GT(crowd, 400);
    Start([&](DirectoryServerOptions& options) {
        // The crowd alone could fill the whole cap: only a cap per source keeps room.
        options.maxConnections = crowd * 3 / 4;
        // No crowd connection times out while the test runs: the caps must do it alone.
        options.requestDeadlineMs = 300 * 1000;
        options.idleTimeoutMs = 300 * 1000;
    });

    // Three addresses open connections that send one byte and then nothing more for a while.
    const QString crowdAddresses[] = {"127.0.20.1", "127.0.20.2", "127.0.20.3"};
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    sockets.reserve(size_t(crowd));
    for (int i = 0; i < crowd; ++i) {
        sockets.push_back(Connect(port, crowdAddresses[i % 3]));
        QTcpSocket* socket = sockets.back().get();
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket] { socket->write("G"); });
    }
    auto settled = [&] {
        int closed = 0;
        for (const auto& socket : sockets) {
            if (socket->state() == QAbstractSocket::UnconnectedState) ++closed;
        }
        return closed + HeldConnections() == crowd;
    };
    ASSERT_TRUE(WaitUntil(settled, 120000));
    EXPECT_LE(HeldConnections(), 3 * DirectoryServerOptions().maxConnectionsPerSource);

    // While the crowd holds its connections, a login from a fourth address answers.
    const HttpReply login = Get(port, LoginTarget({.nick = "ann"}), "127.0.20.4");
    EXPECT_EQ(login.status, 200);
    // The crowd's own addresses are at their cap.
    EXPECT_EQ(Get(port, "/quaverver.txt", "127.0.20.1").status, 0);

    // Once the crowd leaves, its addresses are welcome again.
    sockets.clear();
    EXPECT_TRUE(
        WaitUntil([&] { return Get(port, "/quaverver.txt", "127.0.20.1").status == 200; }, 20000));
}

TEST_P(HostileClientsTest, ARequestMustArriveWholeBeforeItsDeadline) {
    Start([](DirectoryServerOptions& options) {
        options.requestDeadlineMs = 400;
        options.idleTimeoutMs = 60 * 1000;
    });
    const QByteArray request = "GET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n";

    // One byte every 100 ms keeps the connection from ever being idle; the request would
    // take four seconds to arrive.
    auto slow = Connect(port, "127.0.20.6");
    ASSERT_TRUE(WaitUntil([&] { return slow->state() == QAbstractSocket::ConnectedState; }));
    qsizetype sent = 0;
    QTimer drip;
    drip.setInterval(100);
    QObject::connect(&drip, &QTimer::timeout, [&] {
        if (sent < request.size()) slow->write(request.mid(sent++, 1));
    });
    drip.start();
    EXPECT_TRUE(WaitUntil([&] { return slow->state() == QAbstractSocket::UnconnectedState; }));
    drip.stop();
    EXPECT_LT(sent, request.size());
    EXPECT_TRUE(slow->readAll().isEmpty());

    // A connection that says nothing at all is closed the same way.
    auto silent = Connect(port, "127.0.20.6");
    ASSERT_TRUE(WaitUntil([&] { return silent->state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(WaitUntil([&] { return silent->state() == QAbstractSocket::UnconnectedState; }));

    // Between requests only the idle time-out counts: a kept-alive connection outlives the
    // deadline and answers its next request.
    auto kept = Connect(port, "127.0.20.6");
    kept->write(request);
    QByteArray buffer;
    EXPECT_EQ(ReadAnswer(*kept, buffer).status, 200);
    SpinFor(1200);
    ASSERT_EQ(kept->state(), QAbstractSocket::ConnectedState);
    kept->write(request);
    EXPECT_EQ(ReadAnswer(*kept, buffer).status, 200);
}

TEST_P(HostileClientsTest, ABurstOfNewConnectionsWaitsInTheListenQueue) {
    Start();
    // The event loop does not run while the burst connects, so nothing is accepted: every
    // connection must find room in the listen queue, or its handshake waits for a retry.
    constexpr int kBurst = 300;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.20.7", &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    std::vector<pollfd> fds;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        fds.push_back({fd, POLLOUT, 0});
    }
    int connected = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end) {
        poll(fds.data(), fds.size(), 100);
        connected = 0;
        for (const pollfd& p : fds) {
            int error = 1;
            socklen_t length = sizeof error;
            if ((p.revents & POLLOUT) &&
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                ++connected;
            }
        }
        if (connected == kBurst) break;
    }
    for (const pollfd& p : fds)
        close(p.fd);
    EXPECT_EQ(connected, kBurst);
    EXPECT_EQ(Get(port, "/quaverver.txt", "127.0.20.8").status, 200);
}

TEST_P(HostileClientsTest, ConnectionsCloseAfterTheAnswerUnlessKeptAlive) {
    Start();
    struct Case {
        QByteArray request;
        int status;
        bool staysOpen;
        QByteArray connection; // the answer's Connection header
    };
    const Case cases[] = {
        {"GET /quaverver.txt HTTP/1.0\r\n\r\n", 200, false, "close"},
        {"GET /quaverver.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200, true, "keep-alive"},
        {"GET /missing.txt HTTP/1.0\r\nUser-Agent: old\r\n\r\n", 404, false, "close"},
        {"GET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200, true, ""},
        {"GET /quaverver.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, false,
         "close"},
        {"GET /quaverver.txt HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n", 200, false,
         "close"},
        // A new nick: answered once its password is hashed.
        {"GET " + LoginTarget({.nick = "ten"}) + " HTTP/1.0\r\n\r\n", 200, false, "close"},
        // Online already: answered at once.
        {"GET " + LoginTarget({.nick = "ten"}) + " HTTP/1.0\r\n\r\n", 200, false, "close"},
        {"GET " + LoginTarget({.nick = "eleven"}) + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         200, true, "keep-alive"},
        {"GET " + LoginTarget({.nick = "twelve"}) + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        auto socket = Connect(port, "127.0.20.9");
        socket->write(c.request);
        QByteArray buffer;
        const HttpReply reply = ReadAnswer(*socket, buffer);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Connection"), c.connection);
        if (c.staysOpen) {
            socket->write("GET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(ReadAnswer(*socket, buffer).status, 200);
        } else {
            EXPECT_TRUE(
                WaitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
        }
    }

    // What an HTTP/1.1 client meets stays byte for byte as it was.
    auto socket = Connect(port, "127.0.20.9");
    socket->write("GET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray buffer;
    ASSERT_TRUE(WaitUntil([&] {
        buffer += socket->readAll();
        return buffer.endsWith("4.0\r\n");
    }));
    EXPECT_EQ(buffer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
                      "4.0\r\n");
}

TEST_P(HostileClientsTest, PasswordGuessingIsRefusedBeforeTheHash) {
    // The shipped bursts, but refills too slow to show during the test, however slow it runs.
    Start([](DirectoryServerOptions& options) {
        options.loginsPerAddress = {20, 0.001};
        options.guessesPerNick = {5, 0.001};
    });
    ASSERT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "right"}), "127.0.21.1").status, 200);

    QMap<int, int> answers;
    HttpReply refused;
    for (int i = 0; i < 30; ++i) {
        const HttpReply reply =
            Get(port, LoginTarget({.nick = "ann", .pass = "guess" + QByteArray::number(i)}),
                "127.0.21.2");
        ++answers[reply.status];
        if (reply.status == 429) refused = reply;
        if (i == 15) {
            // Meanwhile a new user from elsewhere logs in as usual.
            EXPECT_EQ(Get(port, LoginTarget({.nick = "bob"}), "127.0.21.9").status, 200);
        }
    }
    EXPECT_EQ(answers[403], 5);
    EXPECT_EQ(answers[429], 25);
    EXPECT_GE(refused.Header("Retry-After").toInt(), 1);
    // Guessing the same nick from another address waits as well...
    EXPECT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "other"}), "127.0.21.3").status, 429);
    // ...but Ann herself still gets in.
    EXPECT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "right"}), "127.0.21.1").status, 200);

    // One address trying many nicks runs out of attempts of its own.
    answers.clear();
    for (int i = 0; i < 40; ++i) {
        ++answers[Get(port, LoginTarget({.nick = "u" + QByteArray::number(i)}), "127.0.21.4")
                      .status];
    }
    EXPECT_EQ(answers[200], 20);
    EXPECT_EQ(answers[429], 20);
}

TEST_P(HostileClientsTest, APasswordHashDoesNotHoldUpOtherRequests) {
    Start([](DirectoryServerOptions& options) {
        options.hashIterations = 3000000; // a second or more per hash
    });
    auto slow = Connect(port, "127.0.21.5");
    slow->write("GET " + LoginTarget({.nick = "slow"}) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server->PendingHashes() == 1 || slow->bytesAvailable(); }));

    // While it hashes, other requests are answered.
    EXPECT_EQ(Get(port, "/quaverver.txt", "127.0.21.6").status, 200);
    EXPECT_EQ(Get(port, LoginTarget({.nick = "bad#"}), "127.0.21.6").status, 400);
    EXPECT_EQ(slow->bytesAvailable(), 0) << "the hash held up the event loop";
    EXPECT_EQ(server->PendingHashes(), 1);

    QByteArray buffer;
    EXPECT_EQ(ReadAnswer(*slow, buffer, 120000).status, 200);
    EXPECT_TRUE(server->Directory().IsOnline("slow"));
}

TEST_P(HostileClientsTest, ARequestSentBehindAHashingLoginNeverOvertakesIt) {
    Start([](DirectoryServerOptions& options) { options.hashIterations = 3000000; });
    auto socket = Connect(port, "127.0.21.7");
    socket->write("GET " + LoginTarget({.nick = "piped"}) +
                  " HTTP/1.1\r\nHost: x\r\n\r\nGET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray buffer;
    const HttpReply login = ReadAnswer(*socket, buffer, 120000);
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(ZipEntryNames(login.body), QList<QByteArray>{"users.txt"});
    // The second request is answered after it, or the connection closes so that the client
    // sends it again.
    const HttpReply file = ReadAnswer(*socket, buffer);
    if (file.status == 0) {
        EXPECT_EQ(login.Header("Connection"), "close");
        EXPECT_EQ(socket->state(), QAbstractSocket::UnconnectedState);
    } else {
        EXPECT_EQ(file.body, "4.0\r\n");
    }
}

TEST_P(HostileClientsTest, AClientThatLeavesDuringTheHashIsNotCountedOnline) {
    Start([](DirectoryServerOptions& options) { options.hashIterations = 3000000; });
    auto socket = Connect(port, "127.0.21.8");
    socket->write("GET " + LoginTarget({.nick = "gone", .pass = "mine"}) +
                  " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return server->PendingHashes() == 1; }));
    socket->abort();
    ASSERT_TRUE(WaitUntil([&] { return HeldConnections() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return server->PendingHashes() == 0; }, 120000));
    SpinFor(50); // the finished hash's answer would be written now
    // It never saw the list, so it is not online; its nick is registered all the same.
    EXPECT_FALSE(server->Directory().IsOnline("gone"));
    // (a lookalike is refused without a hash, whatever the hash costs on this machine)
    EXPECT_EQ(Get(port, LoginTarget({.nick = "GONE"}), "127.0.21.8").status, 400);
}

TEST_P(HostileClientsTest, LookalikeAndUnprintableNewNicksAreRefused) {
    Start();
    ASSERT_EQ(Get(port, LoginTarget({.nick = "alice", .pass = "hers"})).status, 200);
    const QByteArray refused[] = {
        "Alice",
        "ALICE",
        "alice ",
        " alice",
        "alice\xc2\xa0", // no-break space
        "al\xc4\xb1"
        "ce", // dotless i
        "bob ",
        " bob",
        "b\x80",
        "\xff",
        "\xc3\x89mile",
    };
    for (const QByteArray& nick : refused) {
        EXPECT_EQ(Get(port, LoginTarget({.nick = nick, .pass = "mine"})).status, 400)
            << nick.toHex().toStdString();
    }
    const QByteArray accepted[] = {"a b", "alice2", "~x!", "Bob"};
    for (const QByteArray& nick : accepted) {
        EXPECT_EQ(Get(port, LoginTarget({.nick = nick})).status, 200) << nick.toStdString();
    }
    // Nothing refused was registered; Alice herself is unaffected.
    EXPECT_EQ(Get(port, LoginTarget({.nick = "alice", .pass = "hers"})).status, 200);
    EXPECT_EQ(Get(port, LoginTarget({.nick = "bob"})).status, 400); // "Bob" came first
    EXPECT_EQ(server->Directory().OnlineCount(), 5);
}

// Databases of earlier servers are SQLite files: the memory store's alone.
class EarlierDatabaseTest : public HostileClientsTest {};

TEST_P(EarlierDatabaseTest, RegistrationsFromBeforeTheNickRulesKeepWorking) {
    // A database as earlier servers wrote it, with nicks that would be refused today.
    const QString folder = data.Path() + "directory";
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Old {
        QByteArray nick, pass;
    };
    const Old old[] = {{"\xc3\x89mile", "e1"}, {"Alice", "a1"}, {"alice", "a2"}, {" carl", "c1"}};
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old-users");
        db.setDatabaseName(folder + "/users.sqlite");
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("CREATE TABLE users (nick BLOB PRIMARY KEY NOT NULL, salt BLOB NOT "
                               "NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL, registered "
                               "INTEGER NOT NULL)"));
        for (const Old& user : old) {
            query.prepare("INSERT INTO users VALUES (?, ?, ?, ?, 0)");
            query.addBindValue(user.nick);
            query.addBindValue(QByteArray("salt"));
            query.addBindValue(UserStore::DeriveHash(user.pass, "salt", 64));
            query.addBindValue(64);
            ASSERT_TRUE(query.exec());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("old-users");

    Start();
    int n = 0;
    for (const Old& user : old) {
        const QString from = "127.0.22." + QString::number(++n);
        EXPECT_EQ(Get(port, LoginTarget({.nick = user.nick, .pass = "wrong"}), from).status, 403);
        EXPECT_EQ(Get(port, LoginTarget({.nick = user.nick, .pass = user.pass}), from).status, 200)
            << user.nick.toStdString();
    }
    // Their folded forms are known, so new lookalikes of them are refused.
    for (const QByteArray& nick : {"ALICE", "Carl", "carl"}) {
        EXPECT_EQ(Get(port, LoginTarget({.nick = nick}), "127.0.22.9").status, 400)
            << nick.toStdString();
    }
}

INSTANTIATE_FOR_EVERY_STORE(HostileClientsTest);
INSTANTIATE_TEST_SUITE_P(Memory, EarlierDatabaseTest, ::testing::Values(StoreKind::Memory),
                         StoreName);

} // namespace
