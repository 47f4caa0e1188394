// Two quaver-directory processes serving one network through one Redis (a redis-server of the
// test's own): each answers for users of the other with the same lines one process would send,
// expiry runs once for both, login attempts are counted once for both, and losing Redis costs
// answers but no one's place in the list.
#include "DirectoryServer.h"
#include "OnlineDirectory.h"
#include "RedisDirectoryStore.h"
#include "RedisLink.h"
#include "ServerTestUtil.h"

#include "common/RedisTestServer.h"
#include "common/TestUtil.h"

#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// A quaver-directory on 127.0.0.1 and a free port, keeping its state in the test's Redis.
class DirectoryProcess {
public:
    DirectoryProcess(const QString& redisUrl, int expireSeconds) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(BuiltProgram("quaver-directory"),
                        {"--listen", "127.0.0.1:0", "--data", m_data.Path() + "data", "--redis",
                         redisUrl, "--expire", QString::number(expireSeconds)});
        WaitUntil(
            [&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
            20000);
        const QList<QByteArray> fields = m_process.readLine().trimmed().split('\t');
        if (fields.size() == 3 && fields[0] == "listening") port = quint16(fields[2].toUInt());
    }
    ~DirectoryProcess() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    quint16 port = 0;

private:
    TempFolder m_data;
    QProcess m_process;
};

// What one client believes is online, kept the way the client keeps it.
struct Picture {
    QMap<QByteArray, QByteArray> lines; // nick -> line as received
    void Take(const HttpReply& reply) {
        if (reply.status != 200) return;
        const QList<QByteArray> names = ZipEntryNames(reply.body);
        if (names == QList<QByteArray>{"users.txt"}) {
            lines.clear();
            Apply(UnzipEntry(reply.body, "users.txt"));
        } else if (names == QList<QByteArray>{"changes.txt"}) {
            Apply(UnzipEntry(reply.body, "changes.txt"));
        }
    }
    void Apply(const QByteArray& text) {
        for (QByteArray line : text.split('\n')) {
            if (line.endsWith('\r')) line.chop(1);
            const ClientLine parsed = ParseLikeClient(line);
            if (line.isEmpty() || !parsed.ok) continue;
            lines.remove(parsed.nick);
            if (!parsed.removal) lines.insert(parsed.nick, line);
        }
    }
    QSet<QByteArray> Nicks() const {
        const QList<QByteArray> keys = lines.keys();
        return QSet<QByteArray>(keys.begin(), keys.end());
    }
};

QByteArray Changes(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_EQ(ZipEntryNames(reply.body), QList<QByteArray>{"changes.txt"});
    return UnzipEntry(reply.body, "changes.txt");
}

class RedisDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RedisTestServer::Installed()) GTEST_SKIP() << RedisTestServer::SkipMessage();
        ASSERT_TRUE(redis.Start());
    }
    void StartBoth(int expireSeconds = 300) {
        a = std::make_unique<DirectoryProcess>(redis.Url(), expireSeconds);
        b = std::make_unique<DirectoryProcess>(redis.Url(), expireSeconds);
        ASSERT_NE(a->port, 0);
        ASSERT_NE(b->port, 0);
    }

    RedisTestServer redis;
    std::unique_ptr<DirectoryProcess> a, b;
};

const LoginValues kAnn{.nick = "ann", .pass = "annpw", .port = "6001"};
const LoginValues kBob{.nick = "bob", .pass = "bobpw", .port = "6002", .connType = "3"};

LoginValues KeepAlive(LoginValues values) {
    values.update = true;
    return values;
}

TEST_F(RedisDirectoryTest, EachProcessAnswersForUsersOfTheOtherWithTheSameLines) {
    StartBoth();
    Picture ann, bob;
    ann.Take(Get(a->port, LoginTarget(kAnn), "127.0.41.1"));
    EXPECT_EQ(ann.Nicks(), QSet<QByteArray>{"ann"});

    const HttpReply bobLogin = Get(b->port, LoginTarget(kBob), "127.0.41.2");
    EXPECT_EQ(UnzipEntry(bobLogin.body, "users.txt"),
              "+#ann#-#127.0.41.1#12#34#6001#7\r\n+#bob#-#127.0.41.2#12#34#6002#3\r\n");

    // Ann's keep-alive through her own process brings Bob, and only him.
    EXPECT_EQ(Changes(Get(a->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.1")),
              "+#bob#-#127.0.41.2#12#34#6002#3\r\n");

    // Bob rescans through his process; Ann's next keep-alive goes to the other one, which knows
    // what she was last told.
    LoginValues rescanned = KeepAlive(kBob);
    rescanned.songCount = "99";
    Changes(Get(b->port, LoginTarget(rescanned), "127.0.41.2"));
    EXPECT_EQ(Changes(Get(b->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.1")),
              "+#bob#-#127.0.41.2#99#34#6002#3\r\n");
    EXPECT_EQ(Changes(Get(a->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.1")), "");

    // The firewall list of either process holds both.
    for (const quint16 port : {a->port, b->port}) {
        const HttpReply firewall = Get(port, "/cgi-bin/login?firewall=1", "127.0.41.3");
        EXPECT_EQ(ParseList(UnzipEntry(firewall.body, "users.txt")).size(), 2);
    }
}

TEST_F(RedisDirectoryTest, AWrongPasswordIsRefusedByBothProcesses) {
    StartBoth();
    ASSERT_EQ(Get(a->port, LoginTarget(kAnn), "127.0.41.4").status, 200);
    LoginValues wrong = kAnn;
    wrong.pass = "guess";
    EXPECT_EQ(Get(a->port, LoginTarget(wrong), "127.0.41.5").status, 403);
    EXPECT_EQ(Get(b->port, LoginTarget(wrong), "127.0.41.5").status, 403);
    EXPECT_EQ(Get(b->port, LoginTarget(KeepAlive(wrong)), "127.0.41.5").status, 403);
    // A lookalike of her nick is refused by the other process too; she herself gets in there.
    LoginValues lookalike = kAnn;
    lookalike.nick = "ANN";
    EXPECT_EQ(Get(b->port, LoginTarget(lookalike), "127.0.41.5").status, 400);
    EXPECT_EQ(Get(b->port, LoginTarget(kAnn), "127.0.41.4").status, 200);
}

TEST_F(RedisDirectoryTest, GuessesSpreadOverBothProcessesMeetOneLimit) {
    StartBoth();
    ASSERT_EQ(Get(a->port, LoginTarget(kAnn), "127.0.41.12").status, 200);

    // Every other guess goes to the other process. The shipped limit, five guesses at a nick
    // and one more every thirty seconds, holds for both together.
    QMap<int, int> answersOf[2];
    LoginValues guess = kAnn;
    for (int i = 0; i < 10; ++i) {
        guess.pass = "guess" + QByteArray::number(i);
        ++answersOf[i % 2]
                   [Get(i % 2 ? b->port : a->port, LoginTarget(guess), "127.0.41.13").status];
    }
    EXPECT_EQ(answersOf[0][403] + answersOf[1][403], 5);
    EXPECT_EQ(answersOf[0][429], 2);
    EXPECT_EQ(answersOf[1][429], 3);
    EXPECT_EQ(Get(a->port, LoginTarget(guess), "127.0.41.14").status, 429);
    // Her own mistype, from where she logged in through the first process, is checked by the
    // second: the guessers cannot lock her out.
    guess.pass = "annpw?";
    EXPECT_EQ(Get(b->port, LoginTarget(guess), "127.0.41.12").status, 403);

    // New nicks from one address: twenty at once and one a second after that for both
    // processes together, where each alone would let fifteen of its own through.
    QElapsedTimer clock;
    clock.start();
    int admitted = 0;
    for (int i = 0; i < 30; ++i) {
        const LoginValues newcomer{.nick = "w" + QByteArray::number(i)};
        if (Get(i % 2 ? b->port : a->port, LoginTarget(newcomer), "127.0.41.15").status == 200)
            ++admitted;
    }
    EXPECT_GE(admitted, 20);
    EXPECT_LE(admitted, 21 + int(clock.elapsed() / 1000));
}

TEST_F(RedisDirectoryTest, AnIdleAttemptBucketExpiresFromRedis) {
    TempDataFolder data;
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = data.Path() + "directory";
    options.redisUrl = redis.Url();
    options.hashIterations = 64;
    options.guessesPerNick = {2, 0.5}; // full again two seconds after each guess
    options.loginsPerAddress = {100, 0.001};
    DirectoryServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    const quint16 port = server.Port();
    ASSERT_EQ(Get(port, LoginTarget(kAnn), "127.0.41.16").status, 200);

    LoginValues guess = kAnn;
    guess.pass = "guess";
    auto guesses = [&] {
        QList<int> statuses;
        HttpReply reply;
        for (int i = 0; i < 3; ++i) {
            reply = Get(port, LoginTarget(guess), "127.0.41.17");
            statuses << reply.status;
        }
        EXPECT_GE(reply.Header("Retry-After").toInt(), 1);
        EXPECT_LE(reply.Header("Retry-After").toInt(), 2);
        return statuses;
    };
    EXPECT_EQ(guesses(), QList<int>({403, 403, 429}));
    const QByteArray nickBucket = "{quaver}:try:n:ann";
    const qint64 ttl = redis.Command({"PTTL", nickBucket}).integer;
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 4000);
    // The address's bucket, refilling far slower, stays much longer.
    EXPECT_GT(redis.Command({"PTTL", "{quaver}:try:a:127.0.41.17"}).integer, 1000 * 1000);

    // Once it would have filled up, it is gone, which reads as full: two guesses again.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return redis.Command({"EXISTS", nickBucket}).integer == 0;
        },
        10000));
    EXPECT_EQ(guesses(), QList<int>({403, 403, 429}));
}

TEST_F(RedisDirectoryTest, AttemptsAreNotAllowedWhileRedisIsLost) {
    RedisDirectoryStore::Settings settings;
    settings.url = redis.Url();
    RedisDirectoryStore store(settings);
    QString error;
    ASSERT_EQ(store.Open(&error), DirectoryStore::OpenResult::Ok) << error.toStdString();
    std::optional<DirectoryStore::AttemptResult> result;
    auto take = [&] {
        result.reset();
        store.TakeAttempt("127.0.41.18", "ann",
                          [&](DirectoryStore::AttemptResult answer) { result = answer; });
        return WaitUntil([&] { return result.has_value(); }, 10000);
    };
    ASSERT_TRUE(take());
    EXPECT_EQ(result->attempt, DirectoryStore::Attempt::Allowed);
    redis.Stop();
    ASSERT_TRUE(take());
    EXPECT_EQ(result->attempt, DirectoryStore::Attempt::Unavailable);
}

TEST_F(RedisDirectoryTest, ExpiryRunsOnceForBothProcesses) {
    StartBoth(/*expireSeconds=*/1);
    ASSERT_EQ(Get(a->port, LoginTarget(kAnn), "127.0.41.6").status, 200);
    Picture bob;
    bob.Take(Get(b->port, LoginTarget(kBob), "127.0.41.7"));
    ASSERT_TRUE(bob.Nicks().contains("ann"));

    // Ann falls silent; Bob keeps alive through the other process and is told she left.
    QByteArray seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen += Changes(Get(b->port, LoginTarget(KeepAlive(kBob)), "127.0.41.7"));
            return seen.contains(">#ann#");
        },
        20000));
    EXPECT_EQ(seen.count("#ann#"), 1) << seen.constData();

    // One removal in the shared change list, not one per process.
    const RedisTestServer::Value changes = redis.Command({"XRANGE", "{quaver}:changes", "-", "+"});
    int removals = 0;
    for (const RedisTestServer::Value& entry : changes.items) {
        const QList<RedisTestServer::Value>& fields = entry.items.value(1).items;
        QMap<QByteArray, QByteArray> values;
        for (int i = 0; i + 1 < fields.size(); i += 2)
            values.insert(fields[i].text, fields[i + 1].text);
        if (values.value("o") == ">" && values.value("n") == "ann") ++removals;
    }
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(redis.Command({"HEXISTS", "{quaver}:online", "ann"}).integer, 0);
    EXPECT_EQ(redis.Command({"EXISTS", "{quaver}:lease"}).integer, 1);
}

TEST_F(RedisDirectoryTest, LosingRedisAnswers503UntilItIsBack) {
    StartBoth();
    Picture ann, bob;
    ann.Take(Get(a->port, LoginTarget(kAnn), "127.0.41.8"));
    bob.Take(Get(b->port, LoginTarget(kBob), "127.0.41.9"));

    redis.Stop();
    for (const quint16 port : {a->port, b->port}) {
        HttpReply refused;
        EXPECT_TRUE(WaitUntil(
            [&] {
                refused = Get(port, LoginTarget(KeepAlive(kAnn)), "127.0.41.8");
                return refused.status == 503;
            },
            10000));
        EXPECT_FALSE(refused.Header("Retry-After").isEmpty());
        EXPECT_EQ(Get(port, LoginTarget(kBob), "127.0.41.9").status, 503);
        EXPECT_EQ(Get(port, "/cgi-bin/login?firewall=1", "127.0.41.9").status, 503);
    }

    // Redis comes back empty (nothing was kept on disk): each client's next keep-alive logs it
    // in again, and both pictures end up right.
    ASSERT_TRUE(redis.Start());
    HttpReply back;
    ASSERT_TRUE(WaitUntil(
        [&] {
            back = Get(a->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.8");
            return back.status == 200;
        },
        20000));
    ann.Take(back);
    bob.Take(Get(b->port, LoginTarget(KeepAlive(kBob)), "127.0.41.9"));
    ann.Take(Get(a->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.8"));
    bob.Take(Get(b->port, LoginTarget(KeepAlive(kBob)), "127.0.41.9"));
    const QSet<QByteArray> both = {"ann", "bob"};
    EXPECT_EQ(ann.Nicks(), both);
    EXPECT_EQ(bob.Nicks(), both);
    EXPECT_EQ(ann.lines.value("bob"), bob.lines.value("bob"));
}

TEST_F(RedisDirectoryTest, AHiccupShorterThanTheExpiryDropsNoOneWhoKeptAlive) {
    constexpr int kExpireSeconds = 10;
    StartBoth(kExpireSeconds);
    QElapsedTimer clock;
    clock.start();
    auto until = [&](qint64 ms) { SpinFor(int(qMax<qint64>(0, ms - clock.elapsed()))); };
    ASSERT_EQ(Get(a->port, LoginTarget(kAnn), "127.0.41.10").status, 200);
    ASSERT_EQ(Get(b->port, LoginTarget(kBob), "127.0.41.11").status, 200);

    // Redis hangs for almost nine seconds. Ann's keep-alive in the middle of it is refused.
    until(300);
    redis.Freeze();
    until(7000);
    EXPECT_EQ(Get(a->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.10").status, 503);
    until(9000);
    redis.Thaw();

    // Bob keeps alive through the other process. Ann's next keep-alive comes well after the
    // expiry time since her login, but within that of the refused one: she is still there.
    QByteArray bobSaw;
    while (clock.elapsed() < 14500) {
        const HttpReply reply = Get(b->port, LoginTarget(KeepAlive(kBob)), "127.0.41.11");
        if (reply.status == 200) bobSaw += Changes(reply);
        SpinFor(500);
    }
    const HttpReply annBack = Get(a->port, LoginTarget(KeepAlive(kAnn)), "127.0.41.10");
    ASSERT_EQ(annBack.status, 200);
    EXPECT_FALSE(Changes(annBack).contains("#ann#")) << "ann was taken offline and back";
    bobSaw += Changes(Get(b->port, LoginTarget(KeepAlive(kBob)), "127.0.41.11"));
    EXPECT_FALSE(bobSaw.contains("#ann#")) << bobSaw.constData();
}

// ---- one store in the test's own process ----

UserAnnounce Member(int i, int songs = 10) {
    UserAnnounce user;
    user.nick = "u" + QByteArray::number(i);
    user.address = "10.1." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250);
    user.port = 6000 + i;
    user.songCount = songs;
    user.sharedMB = 40;
    user.connType = i % 10;
    return user;
}

std::unique_ptr<RedisDirectoryStore> OpenStore(const RedisTestServer& redis, int pageSize,
                                               int positionWindow = 256) {
    RedisDirectoryStore::Settings settings;
    settings.url = redis.Url();
    settings.pageSize = pageSize;
    settings.positionWindow = positionWindow;
    auto store = std::make_unique<RedisDirectoryStore>(settings);
    QString error;
    EXPECT_EQ(store->Open(&error), DirectoryStore::OpenResult::Ok) << error.toStdString();
    return store;
}

// Admits every user (without a check of an earlier session) and waits for all the answers.
void AdmitAll(RedisDirectoryStore& store, const QList<UserAnnounce>& users) {
    int answered = 0;
    for (const UserAnnounce& user : users) {
        store.Admit(user, "check-" + user.nick, false, [&](DirectoryStore::AdmitResult result) {
            EXPECT_EQ(result.admission, DirectoryStore::Admission::Admitted);
            ++answered;
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return answered == users.size(); }, 20000));
}

QStringList SortedLines(const QByteArray& text) {
    QStringList lines = QString::fromUtf8(text).split("\r\n", Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

// A process that starts next to a large network reads it in pages, each answer small: Redis
// drops a client whose answer outgrows its output buffer limit, as it would stall on one that
// asked for the whole list in one command.
TEST_F(RedisDirectoryTest, ALargeListIsReadInPagesWithTheSameUsersAndChanges) {
    constexpr int kUsers = 2000;
    auto first = OpenStore(redis, 10000);
    QList<UserAnnounce> users;
    for (int i = 0; i < kUsers; ++i)
        users << Member(i);
    AdmitAll(*first, users);
    // The oldest changes are gone from the stream: their users are known from the hash alone.
    EXPECT_EQ(redis.Command({"XTRIM", "{quaver}:changes", "MAXLEN", "500"}).integer, kUsers - 500);
    // u0 was last told the list as it stands now; then ten users rescan and five come online.
    first->SavePosition("u0", first->View().Sequence());
    ASSERT_TRUE(WaitUntil([&] {
        return redis.Command({"HGET", "{quaver}:client:u0", "pos"}).type ==
               RedisTestServer::Value::String;
    }));
    QList<UserAnnounce> later;
    for (int i = 0; i < 10; ++i)
        later << Member(i * 97 + 1, 11);
    for (int i = kUsers; i < kUsers + 5; ++i)
        later << Member(i);
    AdmitAll(*first, later);

    ASSERT_EQ(
        redis.Command({"CONFIG", "SET", "client-output-buffer-limit", "normal 64kb 64kb 0"}).type,
        RedisTestServer::Value::Status);
    auto second = OpenStore(redis, 100);
    ASSERT_TRUE(second->Available());
    EXPECT_EQ(second->View().OnlineCount(), kUsers + 5);
    EXPECT_EQ(SortedLines(second->View().FullList()), SortedLines(first->View().FullList()));

    // u0's keep-alive through the new process: just what changed since its position, in order.
    std::optional<DirectoryStore::AdmitResult> admitted;
    second->Admit(Member(0), "check-u0", true,
                  [&](DirectoryStore::AdmitResult result) { admitted = result; });
    ASSERT_TRUE(WaitUntil([&] { return admitted.has_value(); }));
    ASSERT_EQ(admitted->admission, DirectoryStore::Admission::Admitted);
    ASSERT_TRUE(admitted->hasPosition);
    QByteArray expected;
    for (const UserAnnounce& user : later)
        expected += OnlineDirectory::FormatLine(OnlineDirectory::kOnlineMarker, user);
    EXPECT_EQ(second->View().ChangesFor("u0"), expected);

    // Both follow the stream from here on.
    AdmitAll(*first, {Member(5, 99)});
    EXPECT_TRUE(WaitUntil([&] {
        return second->View().FullList().contains(
            OnlineDirectory::FormatLine(OnlineDirectory::kOnlineMarker, Member(5, 99)));
    }));
}

// The position of each client in Redis, and the newest change id.
QByteArray PositionInRedis(RedisTestServer& redis, const QByteArray& nick) {
    return redis.Command({"HGET", "{quaver}:client:" + nick, "pos"}).text;
}

// A burst of answers (every client told the list at once, then each told it again after one
// more change) keeps no more than the window of position writes on the connection: the rest wait,
// one per client, its newest. Every client still ends up with the newest position.
TEST_F(RedisDirectoryTest, ABurstOfPositionsKeepsAWindowQueuedAndWritesEachClientsNewest) {
    constexpr int kUsers = 300;
    constexpr int kWindow = 8;
    auto store = OpenStore(redis, 10000, kWindow);
    QList<UserAnnounce> users;
    for (int i = 0; i < kUsers; ++i)
        users << Member(i);
    AdmitAll(*store, users);
    const quint64 before = store->View().Sequence();
    AdmitAll(*store, {Member(kUsers)});
    const quint64 after = store->View().Sequence();
    ASSERT_GT(after, before);

    for (const UserAnnounce& user : users)
        store->SavePosition(user.nick, before);
    for (const UserAnnounce& user : users)
        store->SavePosition(user.nick, after);
    EXPECT_LE(store->CommandsWaiting(), kWindow);
    EXPECT_LE(store->WritesWaiting(), kUsers + kWindow);
    int mostWaiting = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            mostWaiting = qMax(mostWaiting, store->CommandsWaiting());
            return store->WritesWaiting() == 0;
        },
        20000));
    EXPECT_LE(mostWaiting, kWindow);

    const QByteArray newest = redis.Command({"GET", "{quaver}:last"}).text;
    ASSERT_FALSE(newest.isEmpty());
    for (const UserAnnounce& user : users)
        ASSERT_EQ(PositionInRedis(redis, user.nick), newest) << user.nick.toStdString();
}

// A keep-alive that comes while its client's position still waits its turn is answered from
// that position (the changes since), not with the whole list.
TEST_F(RedisDirectoryTest, AKeepAliveWhosePositionWaitsIsAnsweredWithTheChangesSince) {
    auto store = OpenStore(redis, 10000, 1);
    QList<UserAnnounce> users;
    for (int i = 0; i < 20; ++i)
        users << Member(i);
    AdmitAll(*store, users);
    const quint64 told = store->View().Sequence();
    for (const UserAnnounce& user : users)
        store->SavePosition(user.nick, told);
    ASSERT_GT(store->WritesWaiting(), 1);
    // The last client's position waits behind the others: not in Redis when Redis answers.
    std::optional<DirectoryStore::AdmitResult> admitted;
    store->Admit(Member(19), "check-u19", true,
                 [&](DirectoryStore::AdmitResult result) { admitted = result; });
    ASSERT_TRUE(WaitUntil([&] { return admitted.has_value(); }));
    ASSERT_EQ(admitted->admission, DirectoryStore::Admission::Admitted);
    EXPECT_TRUE(admitted->hasPosition);
    EXPECT_EQ(store->View().ChangesFor("u19"), QByteArray());
    EXPECT_TRUE(WaitUntil([&] { return store->WritesWaiting() == 0; }));
}

// The start-up fill of a server on Redis: by the time Preload returns (before the first
// request), every client's position is in Redis; none is left queued for later.
TEST_F(RedisDirectoryTest, PreloadHasWrittenEveryPositionWhenItReturns) {
    TempDataFolder data;
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = data.Path() + "directory";
    options.hashIterations = 64;
    options.redisUrl = redis.Url();
    DirectoryServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    QList<UserAnnounce> users;
    for (int i = 0; i < 1000; ++i)
        users << Member(i);
    server.Preload(users, "pw");

    const QByteArray newest = redis.Command({"GET", "{quaver}:last"}).text;
    ASSERT_FALSE(newest.isEmpty());
    for (const UserAnnounce& user : users)
        ASSERT_EQ(PositionInRedis(redis, user.nick), newest) << user.nick.toStdString();
}

// An answer that came while this process was busy elsewhere for longer than the time-out is an
// answer, not a Redis that hangs.
TEST_F(RedisDirectoryTest, AnAnswerWaitingWhileTheProcessWasBusyKeepsTheLinkUp) {
    RedisLink link;
    int downs = 0;
    QObject::connect(&link, &RedisLink::Down, [&](const QString& why) {
        ++downs;
        ADD_FAILURE() << why.toStdString();
    });
    link.Connect(RedisTestServer::kAddress, redis.Port(), 0, 200);
    ASSERT_TRUE(WaitUntil([&] { return link.IsUp(); }));
    for (int round = 0; round < 3; ++round) {
        bool answered = false;
        ASSERT_TRUE(link.Command({"PING"}, [&](const redisReply* reply) { answered = reply; }));
        QThread::msleep(700); // busy, not looking at the socket
        EXPECT_TRUE(WaitUntil([&] { return answered || downs > 0; }));
        EXPECT_TRUE(answered) << "round " << round;
        SpinFor(50);
        ASSERT_EQ(downs, 0) << "round " << round;
    }
}

TEST(RedisDirectoryProgram, StopsWithStatus2WhenRedisCannotBeReached) {
    QTcpServer probe; // a port where nothing listens
    ASSERT_TRUE(probe.listen(QHostAddress(QString::fromLatin1(RedisTestServer::kAddress)), 0));
    const QString url =
        QStringLiteral("redis://%1:%2").arg(RedisTestServer::kAddress).arg(probe.serverPort());
    probe.close();
    TempFolder home;
    const ProgramRun run = RunProgramIn(home, BuiltProgram("quaver-directory"),
                                        {"--listen", "127.0.0.1:0", "--redis", url});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("cannot reach Redis at " + url.toUtf8())) << run.err.constData();
    EXPECT_TRUE(run.out.isEmpty());

    for (const char* bad :
         {"http://127.0.0.1:6379", "redis://", "redis://host:99999", "redis://host:1/x"}) {
        const ProgramRun refused =
            RunProgramIn(home, BuiltProgram("quaver-directory"), {"--redis", bad});
        EXPECT_EQ(refused.exitCode, 2) << bad;
        EXPECT_TRUE(refused.err.contains("--redis")) << refused.err.constData();
    }
}

} // namespace
