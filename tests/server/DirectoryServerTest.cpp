// The directory server over real HTTP on loopback: logins, keep-alives, refusals, static files.
#include "DirectoryServer.h"
#include "ServerTestUtil.h"

#include "base/Crypt.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Fixture for every test below, which run once for each store that INSTANTIATE_FOR_EVERY_STORE
// lists. A test must call Start before it uses port or server. It may reset server and call Start
// again: the data folder outlives the server, so a second server opens what the first one stored.
class DirectoryServerTest : public StoreTest {
protected:
    // The parameters are positional, so a test that wants only syncListUsers still spells out the
    // ones before it, as in Start(300, 4096, 60000, 0), which leaves listPrepareBytes at its 4 MiB
    // default.
    void Start(int expireSeconds = 300, int maxConnections = 4096, int idleTimeoutMs = 60000,
               int syncListUsers = 2000, qint64 listPrepareBytes = 4 * 1024 * 1024) {
        // The static files are written before the server starts, so the first request already
        // finds them. StaticFilesAreServedWithTheirTypes compares these exact bytes, so editing
        // them means editing its cases too.
        www.Write("quaverver.txt", "4.0\tnotes\thttp://example.invalid/\r\n");
        www.Write("index.html", "<html>home</html>");
        www.Write("quaver/help.html", "<html>help</html>");
        www.Write("logo.png", "\x89PNG");
        DirectoryServerOptions options;
        // Port 0 lets the system choose a free port, which is read back from the server once it
        // has started.
        options.port = 0;
        // PasswordsAreStoredOnlyAsSaltedHashes opens users.sqlite under this folder directly, so
        // that test depends on this path.
        options.dataDir = data.Path() + "directory";
        options.wwwDir = www.Path();
        options.expireSeconds = expireSeconds;
        options.hashIterations = 64; // the cost does not matter here, only the check
        options.maxConnections = maxConnections;
        options.idleTimeoutMs = idleTimeoutMs;
        options.syncListUsers = syncListUsers;
        options.listPrepareBytes = listPrepareBytes;
        UseStore(options);
        server = std::make_unique<DirectoryServer>(options);
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        port = server->Port();
    }

    // Logs in (or keeps alive) and returns the list file of the reply.
    QByteArray ListOf(const LoginValues& values, const QString& from = "127.0.0.1") {
        const HttpReply reply = Get(port, LoginTarget(values), from);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
        const QString name = values.update ? "changes.txt" : "users.txt";
        EXPECT_EQ(ZipEntryNames(reply.body), QList<QByteArray>{name.toLatin1()});
        return UnzipEntry(reply.body, name);
    }

    // The data folder is a member of the fixture, not of the server, so it survives server.reset()
    // and the next Start reopens it.
    TempDataFolder data;
    TempFolder www;
    // Held by pointer so that a test can destroy the server in the middle of the test with
    // reset().
    std::unique_ptr<DirectoryServer> server;
    quint16 port = 0;
};

// Returns the first line for the nick, or nullptr when there is none. The pointer points into
// lines, so it is valid only while that list lives and is not changed.
const ClientLine* FindNick(const QList<ClientLine>& lines, const QByteArray& nick) {
    for (const ClientLine& line : lines) {
        if (line.nick == nick) return &line;
    }
    return nullptr;
}

TEST_P(DirectoryServerTest, FirstLoginRegistersAndListsTheUserWithItsConnectionAddress) {
    Start();
    const QList<ClientLine> lines = ParseList(ListOf(
        {.nick = "ann", .songCount = "120", .sharedMB = "450", .port = "7001", .connType = "6"},
        "127.0.0.2"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].ok);
    EXPECT_FALSE(lines[0].removal);
    EXPECT_EQ(lines[0].nick, "ann");
    EXPECT_EQ(lines[0].address, "127.0.0.2");
    EXPECT_EQ(lines[0].songCount, 120);
    EXPECT_EQ(lines[0].sharedMB, 450);
    EXPECT_EQ(lines[0].port, "7001");
    EXPECT_EQ(lines[0].connType, 6);

    // Same password again: accepted, still one line for her.
    EXPECT_EQ(ParseList(ListOf({.nick = "ann"}, "127.0.0.2")).size(), 1);
}

// A refused login carries no zip at all. The refused keep-alive asked for port 9999. Bob's list
// still shows the 6000 of her accepted login, which proves the refused keep-alive changed nothing.
TEST_P(DirectoryServerTest, WrongPasswordIsRefusedWithoutAList) {
    Start();
    ListOf({.nick = "ann", .pass = "right"});
    const HttpReply wrong = Get(port, LoginTarget({.nick = "ann", .pass = "wrong"}));
    EXPECT_EQ(wrong.status, 403);
    EXPECT_TRUE(ZipEntryNames(wrong.body).isEmpty());

    // A refused keep-alive must not refresh or change her record either.
    const HttpReply wrongUpdate =
        Get(port, LoginTarget({.nick = "ann", .pass = "wrong", .port = "9999", .update = true}));
    EXPECT_EQ(wrongUpdate.status, 403);
    const QList<ClientLine> list = ParseList(ListOf({.nick = "bob"}));
    const ClientLine* ann = FindNick(list, "ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->port, "6000");
}

// If the query were split on the raw "&", the password would arrive as just "a". The last request
// sends exactly that "a" and is refused, so the whole value must have arrived intact.
TEST_P(DirectoryServerTest, PasswordsWithQueryCharactersRoundTrip) {
    Start();
    // Each value is percent-encoded on its own, so "&" and "=" stay inside the password.
    const QByteArray password = "a&b=c %";
    ListOf({.nick = "a b", .pass = password});
    EXPECT_EQ(Get(port, LoginTarget({.nick = "a b", .pass = password})).status, 200);
    EXPECT_EQ(Get(port, LoginTarget({.nick = "a b", .pass = "a"})).status, 403);
}

// Both users share one password. Only a distinct salt for each can make their stored hashes
// differ, and the plain password must appear nowhere in the store.
TEST_P(DirectoryServerTest, PasswordsAreStoredOnlyAsSaltedHashes) {
    Start();
    ListOf({.nick = "ann", .pass = "samepass"});
    ListOf({.nick = "bob", .pass = "samepass"});
    server.reset(); // closes the database

    QList<QByteArray> salts, hashes;
    if (OnRedis()) {
        // nick -> iterations$salt$hash
        const RedisTestServer::Value users = redis.Command({"HGETALL", "{quaver}:users"});
        ASSERT_EQ(users.items.size(), 4);
        for (int i = 1; i < 4; i += 2) {
            // Each value splits on '$' into exactly three parts: the iterations, the salt and the
            // hash.
            const QList<QByteArray> parts = users.items[i].text.split('$');
            ASSERT_EQ(parts.size(), 3);
            EXPECT_FALSE(users.items[i].text.contains("samepass"));
            salts << parts[1];
            hashes << parts[2];
        }
        // Every key, not just the users hash, is serialized with DUMP, so the plain password must
        // not be hidden in any other key either.
        const RedisTestServer::Value keys = redis.Command({"KEYS", "*"});
        for (const RedisTestServer::Value& key : keys.items) {
            const RedisTestServer::Value dump = redis.Command({"DUMP", key.text});
            EXPECT_FALSE(dump.text.contains("samepass")) << key.text.constData();
        }
    } else {
        // The raw file bytes are searched as well, so the plain password must not sit in any
        // column or page of the database file.
        const QByteArray file = ReadFileBytes(data.Path() + "directory/users.sqlite");
        ASSERT_FALSE(file.isEmpty());
        EXPECT_FALSE(file.contains("samepass"));
        {
            // A named connection keeps this inspection apart from any default connection. The
            // inner block destroys db and query before removeDatabase, because Qt wants no handles
            // left open on a connection when it is removed.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "inspect");
            db.setDatabaseName(data.Path() + "directory/users.sqlite");
            ASSERT_TRUE(db.open());
            QSqlQuery query("SELECT salt, hash FROM users ORDER BY nick", db);
            while (query.next()) {
                salts << query.value(0).toByteArray();
                hashes << query.value(1).toByteArray();
            }
        }
        QSqlDatabase::removeDatabase("inspect");
    }
    ASSERT_EQ(salts.size(), 2);
    EXPECT_NE(salts[0], salts[1]);
    EXPECT_NE(hashes[0], hashes[1]);
}

// The second server reuses the same data folder. "other" is refused as a wrong password for a
// known nick rather than registering ann anew, and this shows that the registration itself was
// persisted.
TEST_P(DirectoryServerTest, RegistrationsSurviveARestart) {
    Start();
    ListOf({.nick = "ann", .pass = "first"});
    server.reset();
    Start();
    EXPECT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "other"})).status, 403);
    EXPECT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "first"})).status, 200);
}

// Only the exact "qvx", plain or passed through EnCrypt, is accepted. Another case, an extra
// letter, an empty value, or the scrambled form of a different word are all refused. Each case
// uses a fresh nick, s0 to s5, so that no result depends on an earlier registration.
TEST_P(DirectoryServerTest, SecPassPlainOrScrambledIsAcceptedAnythingElseRefused) {
    Start();
    struct Case {
        QByteArray secPass;
        int status;
    };
    const Case cases[] = {
        {"qvx", 200}, {EnCrypt("qvx"), 200}, {"", 403},
        {"QVX", 403}, {"qvxx", 403},         {EnCrypt("qvy"), 403},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QByteArray nick = "s" + QByteArray::number(n++);
        EXPECT_EQ(Get(port, LoginTarget({.nick = nick, .secPass = c.secPass})).status, c.status)
            << c.secPass.toHex().toStdString();
    }
    // Missing altogether.
    QByteArray target = LoginTarget({.nick = "nosec"});
    // This cuts the target at the sec_pass parameter, dropping that parameter along with whatever
    // LoginTarget placed after it.
    target.truncate(target.indexOf("&sec_pass="));
    EXPECT_EQ(Get(port, target).status, 403);
    // No refused request registered its nick.
    EXPECT_EQ(Get(port, LoginTarget({.nick = "s2", .pass = "any"})).status, 200);
}

// The limit sits between 8 and 9 characters: "12345678" is accepted and "123456789" is refused.
// The characters #, > and |, the control bytes, DEL, NUL and non-ASCII bytes are all refused with
// 400. The "\x7f" "a" pair is written as two literals because "\x7fa" would be read as a single
// hex escape.
TEST_P(DirectoryServerTest, NicksThatWouldBreakTheListsAreRefused) {
    Start();
    const QByteArray refused[] = {
        "",
        "123456789",
        "a#b",
        "a>b",
        "a|b",
        "a\tb",
        "a\rb",
        "a\nb",
        "a\x01",
        "\x7f"
        "a",
        QByteArray("a\0b", 3),
        "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
        "\xc3\x89mile", // new nicks are plain ASCII
    };
    for (const QByteArray& nick : refused) {
        const HttpReply reply = Get(port, LoginTarget({.nick = nick}));
        EXPECT_EQ(reply.status, 400) << nick.toHex().toStdString();
    }
    const QByteArray accepted[] = {"a b", "12345678", "x%y"};
    for (const QByteArray& nick : accepted) {
        const QList<ClientLine> lines = ParseList(ListOf({.nick = nick}));
        EXPECT_NE(FindNick(lines, nick), nullptr) << nick.toStdString();
    }
    // After the odd but accepted nicks are in, every line of a full list must still parse, so none
    // of them broke the list format.
    for (const ClientLine& line : ParseList(ListOf({.nick = "last"})))
        EXPECT_TRUE(line.ok);
}

// Covered here: missing or empty parameters, undecodable percent escapes, a 65-character password,
// counts that are not digits, are negative or are too large, ports outside 1 to 65535, connection
// types that are not digits or are out of range, and the firewall path without firewall=1. Every
// one of these must get 400.
TEST_P(DirectoryServerTest, GarbageQueriesGetBadRequest) {
    Start();
    const QByteArray targets[] = {
        "/cgi-bin/login2",
        "/cgi-bin/login2?",
        "/cgi-bin/login2?&&&===",
        "/cgi-bin/login2?user=ann",
        "/cgi-bin/login2?%ff%00%zz=%%%&user",
        LoginTarget({.nick = "ann", .pass = ""}),
        LoginTarget({.nick = "ann", .pass = QByteArray(65, 'p')}),
        LoginTarget({.nick = "ann", .songCount = "12a"}),
        LoginTarget({.nick = "ann", .songCount = "-1"}),
        LoginTarget({.nick = "ann", .songCount = "99999999999"}),
        LoginTarget({.nick = "ann", .sharedMB = ""}),
        LoginTarget({.nick = "ann", .port = "0"}),
        LoginTarget({.nick = "ann", .port = "65536"}),
        LoginTarget({.nick = "ann", .port = "80#1"}),
        LoginTarget({.nick = "ann", .connType = "10"}),
        LoginTarget({.nick = "ann", .connType = "x"}),
        LoginTarget({.nick = "ann", .connType = "-1"}),
        "/cgi-bin/login",
        "/cgi-bin/login?firewall=0",
    };
    for (const QByteArray& target : targets) {
        EXPECT_EQ(Get(port, target).status, 400) << target.toStdString();
    }
    // Nothing of that registered anyone or took anyone online.
    EXPECT_EQ(server->Directory().OnlineCount(), 0);
    // The nick "ann" appeared in several of the refused queries. A fresh password still logs in,
    // which shows that none of them registered her.
    EXPECT_EQ(Get(port, LoginTarget({.nick = "ann", .pass = "new"})).status, 200);
}

TEST_P(DirectoryServerTest, GarbageRequestsNeverStopTheServer) {
    Start();
    const QByteArray requests[] = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /cgi-bin/login2?user=\xff\xfe&pass=\x00 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET http://[[[/cgi-bin/login2 HTTP/1.1\r\nHost: [[[\r\n\r\n",
        QByteArray(5000, '\0'),
    };
    // The raw requests include malformed request lines, non-UTF-8 and NUL bytes, and a
    // bracket-mangled host. After them a normal request must still succeed.
    for (const QByteArray& request : requests)
        SendRaw(port, request, "127.0.0.1", 1000);
    EXPECT_EQ(Get(port, "/quaverver.txt").status, 200);
}

// Users expire after one second here. Ann keeps sending keep-alives, and that keeps her online
// while bob, who goes silent after his rescan, expires.
TEST_P(DirectoryServerTest, KeepAliveBringsChangesAndRemovalsAfterExpiry) {
    Start(/*expireSeconds=*/1);
    const QByteArray annFirst = ListOf({.nick = "ann", .port = "5001"}, "127.0.0.2");
    ASSERT_EQ(ParseList(annFirst).size(), 1);

    const QList<ClientLine> bobList =
        ParseList(ListOf({.nick = "bob", .port = "5002", .connType = "3"}, "127.0.0.3"));
    ASSERT_EQ(bobList.size(), 2);
    ASSERT_NE(FindNick(bobList, "ann"), nullptr);
    EXPECT_EQ(FindNick(bobList, "ann")->address, "127.0.0.2");
    EXPECT_EQ(FindNick(bobList, "ann")->port, "5001");

    // Ann's keep-alive brings Bob, and only Bob.
    QList<ClientLine> changes =
        ParseList(ListOf({.nick = "ann", .port = "5001", .update = true}, "127.0.0.2"));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_TRUE(changes[0].ok);
    EXPECT_FALSE(changes[0].removal);
    EXPECT_EQ(changes[0].nick, "bob");
    EXPECT_EQ(changes[0].address, "127.0.0.3");
    EXPECT_EQ(changes[0].port, "5002");
    EXPECT_EQ(changes[0].connType, 3);

    // Nothing happened since: an empty change list.
    EXPECT_TRUE(
        ParseList(ListOf({.nick = "ann", .port = "5001", .update = true}, "127.0.0.2")).isEmpty());

    // Bob rescans: his new count reaches Ann.
    ListOf({.nick = "bob", .songCount = "99", .port = "5002", .connType = "3", .update = true},
           "127.0.0.3");
    changes = ParseList(ListOf({.nick = "ann", .port = "5001", .update = true}, "127.0.0.2"));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0].nick, "bob");
    EXPECT_EQ(changes[0].songCount, 99);

    // Bob falls silent and expires; Ann keeps alive and is told of his removal.
    QList<ClientLine> seen;
    // The answers are gathered into seen across the polls, so bob's removal counts even if it
    // arrives in an answer before the last one. WaitUntil gives up after 10000 ms.
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen << ParseList(ListOf({.nick = "ann", .port = "5001", .update = true}, "127.0.0.2"));
            const ClientLine* bob = FindNick(seen, "bob");
            return bob && bob->removal;
        },
        10000));
    const ClientLine* bob = FindNick(seen, "bob");
    EXPECT_TRUE(bob->ok);
    EXPECT_EQ(bob->address, "127.0.0.3");
    EXPECT_FALSE(server->Directory().IsOnline("bob"));
    EXPECT_TRUE(server->Directory().IsOnline("ann"));
}

// Ann's keep-alive is the last request, and both users then expire. Her next keep-alive brings her
// back, so the answer holds exactly two lines: bob's removal and her own return.
TEST_P(DirectoryServerTest, RemovalLineReachesAClientThatWasSilentItself) {
    Start(/*expireSeconds=*/1);
    ListOf({.nick = "ann", .port = "5001"}, "127.0.0.2");
    ListOf({.nick = "bob", .port = "5002"}, "127.0.0.3");
    ListOf({.nick = "ann", .port = "5001", .update = true}, "127.0.0.2");
    ASSERT_TRUE(WaitUntil([&] { return server->Directory().OnlineCount() == 0; }));

    // Both expired; Ann comes back with a keep-alive: she is told Bob left, and sees herself.
    const QList<ClientLine> changes =
        ParseList(ListOf({.nick = "ann", .port = "5001", .update = true}, "127.0.0.2"));
    const ClientLine* bob = FindNick(changes, "bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_TRUE(bob->removal);
    EXPECT_TRUE(bob->ok);
    const ClientLine* ann = FindNick(changes, "ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_FALSE(ann->removal);
    EXPECT_EQ(changes.size(), 2);
}

// With both thresholds at 0, every login answer comes from a list zipped in the background.
// pictures holds, for each client, the set of nicks it believes are online, and the removals and
// additions from keep-alives are applied to it.
TEST_P(DirectoryServerTest, ListsBuiltInTheBackgroundStillConverge) {
    // Every list is zipped in the background: a login is answered with the last list built,
    // and the keep-alive that follows must make up for what it lacked.
    Start(300, 4096, 60000, /*syncListUsers=*/0, /*listPrepareBytes=*/0);
    const QList<QByteArray> nicks = {"ann", "bob", "cat", "dan", "eve", "fay"};
    QMap<QByteArray, QSet<QByteArray>> pictures; // what each client believes is online
    for (const QByteArray& nick : nicks) {
        for (const ClientLine& line : ParseList(ListOf({.nick = nick}))) {
            pictures[nick].insert(line.nick);
        }
    }
    // Bob was answered while his own arrival was still being zipped.
    EXPECT_EQ(pictures["bob"], QSet<QByteArray>({"ann"}));

    // Cat logs in again with a new count: a change the others must hear of, and a fresh
    // picture for cat.
    pictures["cat"].clear();
    // Cat's set is rebuilt from its new login answer rather than merged with the old one, because
    // a login answer is a full list, not a change list.
    for (const ClientLine& line : ParseList(ListOf({.nick = "cat", .songCount = "99"}))) {
        pictures["cat"].insert(line.nick);
    }
    const QSet<QByteArray> online(nicks.begin(), nicks.end());
    for (const QByteArray& nick : nicks) {
        for (const ClientLine& line : ParseList(ListOf({.nick = nick, .update = true}))) {
            ASSERT_TRUE(line.ok);
            if (line.removal) {
                pictures[nick].remove(line.nick);
            } else {
                pictures[nick].insert(line.nick);
            }
        }
        EXPECT_EQ(pictures[nick], online) << nick.toStdString();
    }
}

// syncListUsers is 0, but listPrepareBytes keeps its default, so the blocks are kept and each
// answer must equal FullList() at that moment.
TEST_P(DirectoryServerTest, ALargeListIsZippedFromItsBlocksAsItStands) {
    // Beyond syncListUsers (0 here) with the blocks kept: each login gets the list as it stands,
    // itself included, byte for byte the list built line by line.
    Start(300, 4096, 60000, /*syncListUsers=*/0);
    const QList<QByteArray> nicks = {"ann", "bob", "cat", "dan"};
    for (const QByteArray& nick : nicks) {
        const QByteArray list = ListOf({.nick = nick});
        EXPECT_EQ(list, server->Directory().FullList()) << nick.toStdString();
        EXPECT_TRUE(list.contains("#" + nick + "#")) << list.toStdString();
    }
    // A change moves the user to the end of the list; the next login shows it there.
    ListOf({.nick = "ann", .songCount = "99"});
    // Worked example: the order starts as ann, bob, cat, dan. Ann's change moves her to the end,
    // giving bob, cat, dan, ann. Then eve is appended, so ann sits at index 3 of 5.
    const QByteArray list = ListOf({.nick = "eve"});
    EXPECT_EQ(list, server->Directory().FullList());
    EXPECT_EQ(ParseList(list).size(), 5);
    EXPECT_EQ(ParseList(list).value(3).nick, "ann");
}

TEST_P(DirectoryServerTest, ConnectionsSendWithoutDelay) {
    // With Nagle's algorithm on, the end of an answer larger than a segment waits for the
    // client's delayed acknowledgement (40 ms a keep-alive at a few hundred thousand users).
    Start();
    QTcpSocket client;
    client.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), port);
    ASSERT_TRUE(client.waitForConnected(5000));
    QList<QTcpSocket*> accepted;
    ASSERT_TRUE(WaitUntil([&] {
        // The sockets the server accepts are looked up among its child objects. The loop polls
        // because the server accepts the connection after the client sees it as connected.
        accepted = server->findChildren<QTcpSocket*>();
        return !accepted.isEmpty();
    }));
    // LowDelayOption is Qt's name for TCP_NODELAY. The value 1 means Nagle's algorithm is off on
    // every accepted socket.
    for (QTcpSocket* socket : accepted)
        EXPECT_EQ(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
}

TEST_P(DirectoryServerTest, FirewallListRegistersNobody) {
    Start();
    ListOf({.nick = "ann"}, "127.0.0.2");
    // The request comes from a fourth address. The full list must still hold ann alone, and the
    // online count must stay at 1, because firewall=1 only reads the list.
    const HttpReply reply = Get(port, "/cgi-bin/login?firewall=1", "127.0.0.4");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(ZipEntryNames(reply.body), QList<QByteArray>{"users.txt"});
    const QList<ClientLine> lines = ParseList(UnzipEntry(reply.body, "users.txt"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].nick, "ann");
    EXPECT_EQ(server->Directory().OnlineCount(), 1);

    // A firewall client then keeps alive like any other: first answer is everyone online.
    const QList<ClientLine> changes =
        ParseList(ListOf({.nick = "fw", .update = true}, "127.0.0.4"));
    EXPECT_NE(FindNick(changes, "ann"), nullptr);
    EXPECT_NE(FindNick(changes, "fw"), nullptr);
}

// A "/" request serves index.html. A folder such as "/quaver/" and a missing file both give 404.
// Type and body are compared only when the status is 200.
TEST_P(DirectoryServerTest, StaticFilesAreServedWithTheirTypes) {
    Start();
    struct Case {
        QByteArray target;
        int status;
        QByteArray type;
        QByteArray body;
    };
    const Case cases[] = {
        {"/quaverver.txt", 200, "text/plain", "4.0\tnotes\thttp://example.invalid/\r\n"},
        {"/quaver/help.html", 200, "text/html; charset=utf-8", "<html>help</html>"},
        {"/", 200, "text/html; charset=utf-8", "<html>home</html>"},
        {"/logo.png", 200, "image/png", "\x89PNG"},
        {"/missing.txt", 404, "", ""},
        {"/quaver/", 404, "", ""},
    };
    for (const Case& c : cases) {
        const HttpReply reply = Get(port, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target.toStdString();
        if (c.status != 200) continue;
        EXPECT_EQ(reply.Header("Content-Type"), c.type) << c.target.toStdString();
        EXPECT_EQ(reply.body, c.body) << c.target.toStdString();
    }
    // Static files answer only GET, so a POST to an existing file gets 405.
    const HttpReply post =
        SendRaw(port, "POST /quaverver.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(post.status, 405);
}

// Disk changes are picked up a moment later, not at once, hence the WaitUntil. The second write is
// a different length from the first.
TEST_P(DirectoryServerTest, StaticFilesKeptInMemoryFollowTheirChangesOnDisk) {
    Start();
    www.Write("news.txt", "first");
    EXPECT_EQ(Get(port, "/news.txt").body, "first");
    // Changed, even to the same size, and then gone: the answers follow within a moment.
    www.Write("news.txt", "again, longer");
    EXPECT_TRUE(WaitUntil([&] { return Get(port, "/news.txt").body == "again, longer"; }));
    QFile::remove(www.File("news.txt"));
    EXPECT_TRUE(WaitUntil([&] { return Get(port, "/news.txt").status == 404; }));
    // A file as large as a zipped list of 100,000 users comes whole.
    QByteArray large(1200 * 1024, '\0');
    // The 1200 KiB file is filled with a repeating pattern (i*7 mod 251), not a single byte, so a
    // truncated or misplaced chunk would show in the comparison. It is fetched twice so that both
    // the first answer and a later one are compared whole.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 % 251);
    www.Write("large.bin", large);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Get(port, "/large.bin").body, large);
}

TEST_P(DirectoryServerTest, PathsOutsideTheWwwFolderAreRefused) {
    TempFolder outside;
    outside.Write("secret.txt", "secret");
    Start();
    // A link inside the folder that points outside it.
    ASSERT_TRUE(QFile::link(outside.Path(), www.Path() + "out"));
    www.Write(".hidden", "hidden");
    // up climbs from the www folder to the secret file in the other temporary folder. Each target
    // tries to reach it or another file outside the folder through dot-dots, percent-encoded
    // slashes and dots, backslashes, a NUL, a double slash, the link, or a dot file.
    const QString up = QDir(www.Path()).relativeFilePath(outside.File("secret.txt"));
    const QByteArray targets[] = {
        "/../" + up.toUtf8(),
        "/%2e%2e/" + up.toUtf8(),
        "/%2e%2e%2f" + up.toUtf8().replace("/", "%2f"),
        "/quaver/..%5c..%5c" + up.toUtf8(),
        "/out/secret.txt",
        "/.hidden",
        "/quaverver.txt%00.png",
        "//etc/passwd",
        "/%2fetc%2fpasswd",
    };
    for (const QByteArray& target : targets) {
        const HttpReply reply = Get(port, target);
        EXPECT_EQ(reply.status, 404) << target.toStdString();
        EXPECT_FALSE(reply.body.contains("secret")) << target.toStdString();
        EXPECT_FALSE(reply.body.contains("root:")) << target.toStdString();
    }
}

TEST_P(DirectoryServerTest, OversizedRequestsAreCutOff) {
    Start();
    // A single 300 KiB header line must make the server drop the connection without any reply,
    // which shows as status 0 and closed. The next request must still be served.
    const HttpReply reply = SendRaw(
        port, "GET /quaverver.txt HTTP/1.1\r\nX: " + QByteArray(300 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(Get(port, "/quaverver.txt").status, 200);
}

TEST_P(DirectoryServerTest, IdleConnectionsAreClosed) {
    // With a 300 ms idle timeout, a connection that never sends anything must be closed by the
    // server.
    Start(300, 4096, /*idleTimeoutMs=*/300);
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(WaitUntil([&] { return idle.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(WaitUntil([&] { return idle.state() == QAbstractSocket::UnconnectedState; }));
}

TEST_P(DirectoryServerTest, ConnectionsBeyondTheCapAreClosed) {
    Start(300, /*maxConnections=*/3);
    const QByteArray request = "GET /quaverver.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    // Three connections held open, each answered once so the server surely holds them.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* socket = held.back().get();
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write(request);
        // Waiting for each reply proves the server has taken the connection, so the fourth one is
        // surely the one beyond the cap of 3.
        ASSERT_TRUE(WaitUntil([&] { return socket->bytesAvailable() > 0; }));
    }
    const HttpReply refused = SendRaw(port, request);
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.closed);

    // Connections that end give their place back, many times over.
    held.clear();
    // The server notices the closed sockets only after some delay, so the first request after
    // held.clear() is retried until one is served.
    ASSERT_TRUE(WaitUntil([&] { return SendRaw(port, request).status == 200; }));
    for (int i = 0; i < 10; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET /quaverver.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // With Connection: close each of the 10 sockets must be closed by the server. If the slots
        // were not given back, a later one would be refused.
        ASSERT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        ASSERT_TRUE(socket.readAll().startsWith("HTTP/1.1 200")) << i;
    }
    // And none of them stays behind in memory.
    EXPECT_TRUE(WaitUntil([&] { return server->findChildren<QTcpSocket*>().isEmpty(); }));
}

TEST_P(DirectoryServerTest, ConnectionCloseIsHonoured) {
    Start();
    const HttpReply reply =
        SendRaw(port, "GET /quaverver.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("GET /quaverver.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    // QTcpSocket keeps the bytes it received after the peer closes, so the reply can still be read
    // once the socket is unconnected.
    EXPECT_TRUE(socket.readAll().startsWith("HTTP/1.1 200"));
}

// Every TEST_P of the fixture runs once for each store.
INSTANTIATE_FOR_EVERY_STORE(DirectoryServerTest);

} // namespace
