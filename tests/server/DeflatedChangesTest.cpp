// Keep-alive answers joined from changes deflated once: whatever a client's position, the zip
// unpacks, the way the client unpacks it, to exactly the changes.txt built line by line.
#include "DeflatedChanges.h"
#include "DirectoryServer.h"
#include "OnlineDirectory.h"
#include "ServerTestUtil.h"

#include "common/TestUtil.h"
#include "library/ZipService.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

UserAnnounce User(const QByteArray& nick, int songs) {
    UserAnnounce user;
    user.nick = nick;
    user.address = "10.0.0." + QByteArray::number(qHash(nick) % 250 + 1);
    user.port = 6000;
    user.songCount = songs;
    user.sharedMB = 2;
    user.connType = 7;
    return user;
}

// The entry the client reads after unpacking a reply (its own unpacker, from a file); nullopt
// when the reply does not unpack to it.
std::optional<QByteArray> UnpackLikeClient(const QByteArray& zip, const QString& name) {
    TempFolder folder;
    const QString file = folder.Write("reply.zip", zip);
    QString error;
    if (!ZipService::Unpack(file, folder.Path(), ZipService::UnpackLimits(), true, nullptr,
                            &error)) {
        ADD_FAILURE() << "unpacking: " << error.toStdString();
        return std::nullopt;
    }
    QFile entry(folder.Path() + name);
    if (!entry.open(QIODevice::ReadOnly)) return std::nullopt;
    return entry.readAll();
}

// Two directories taken through the same changes: one answers keep-alives as text built line by
// line, the other with zips joined from deflated blocks of 8 changes (so that a few dozen changes
// make many blocks).
struct Twins {
    static constexpr qint64 kExpireMs = 10000;
    static constexpr qint64 kRetainMs = 30000;
    OnlineDirectory text{kExpireMs, kRetainMs, 8};
    OnlineDirectory zipped{kExpireMs, kRetainMs, 8};
    void Each(const std::function<void(OnlineDirectory&)>& step) {
        step(text);
        step(zipped);
    }
};

// Every position from before the first change to the newest: starts inside blocks and at their
// edges, the whole stream, and an empty answer. Returns how many were answered from the deflated
// blocks (the rest are older than the blocks kept).
int CompareEveryPosition(Twins& twins, const QByteArray& observer, int level) {
    int fromBlocks = 0;
    for (quint64 position = 0; position <= twins.text.Sequence(); ++position) {
        twins.Each([&](OnlineDirectory& d) { d.SetPosition(observer, position); });
        if (!twins.text.HasPosition(observer)) continue; // too old: the full list, as before
        if (twins.zipped.Deflated().Covers(position)) ++fromBlocks;
        const QByteArray expected = twins.text.ChangesFor(observer);
        QString error;
        const QByteArray zip = twins.zipped.ZippedChangesFor(observer, level, &error);
        EXPECT_FALSE(zip.isEmpty()) << error.toStdString();
        EXPECT_EQ(UnpackLikeClient(zip, "changes.txt"), std::optional<QByteArray>(expected))
            << "after change " << position << " of " << twins.text.Sequence() << ", level "
            << level;
        // The client is now up to date on both.
        EXPECT_EQ(twins.zipped.Sequence(), twins.text.Sequence());
    }
    return fromBlocks;
}

TEST(DeflatedChangesTest, AnswersUnpackToTheSameChangesFromEveryPosition) {
    Twins twins;
    QRandomGenerator random(20261214);
    qint64 now = 0;
    const QByteArray observer = "observer";
    QList<QByteArray> nicks;
    for (int i = 0; i < 30; ++i)
        nicks << "user" + QByteArray::number(i);
    auto keepObserver = [&] {
        twins.Each([&](OnlineDirectory& d) { d.Refresh(User(observer, 1), now); });
    };

    // Rounds of churn: users come online, change their record (some twice in a row, so that a
    // line inside a deflated block is dropped again), go offline, expire; between rounds every
    // position is asked for, so parts kept from one round must not be served stale in the next.
    for (int round = 0; round < 6; ++round) {
        for (int step = 0; step < 25; ++step) {
            now += 100;
            const QByteArray& nick = nicks[int(random.bounded(nicks.size()))];
            const int what = int(random.bounded(4));
            const int songs = int(random.bounded(5));
            twins.Each([&](OnlineDirectory& d) {
                if (what == 3) {
                    d.Remove(nick, now);
                } else {
                    d.Refresh(User(nick, songs), now);
                    if (what == 2) d.Refresh(User(nick, songs + 10), now);
                }
            });
            keepObserver();
        }
        const int level = round == 4 ? 9 : 1;
        EXPECT_GT(CompareEveryPosition(twins, observer, level), 0) << "round " << round;
        // Time passes: silent users expire, and later the old blocks and offline records go.
        now += round == 2 ? 3 * Twins::kRetainMs : 2000;
        keepObserver();
        twins.Each([&](OnlineDirectory& d) { d.Expire(now); });
    }
    // A level of 0 stores: answered as before, and still the same file.
    EXPECT_GT(CompareEveryPosition(twins, observer, 0), 0);
}

// The login's full list joined from blocks deflated ahead of time unpacks to exactly the list
// built line by line, through churn, users added as unchanged (a copy built from Redis), the
// blocks made anew once dropped lines pile up, another level, and an empty list.
TEST(DeflatedChangesTest, TheFullListFromBlocksUnpacksToTheSameList) {
    OnlineDirectory directory(10000, 30000, 4);
    QRandomGenerator random(20261215);
    qint64 now = 0;
    int compared = 0;
    auto compare = [&](int level, const char* when) {
        QString error;
        const QByteArray zip = directory.ZippedFullList("users.txt", level, &error);
        ASSERT_FALSE(zip.isEmpty()) << error.toStdString();
        EXPECT_EQ(UnpackLikeClient(zip, "users.txt"),
                  std::optional<QByteArray>(directory.FullList()))
            << when << ", change " << directory.Sequence() << ", level " << level;
        ++compared;
    };
    compare(1, "empty");
    for (int i = 0; i < 12; ++i)
        directory.AddUnchanged(User("old" + QByteArray::number(i), i), now);
    compare(1, "users added unchanged");
    // Some 20 users churning for 400 steps: the dropped lines outnumber the live ones many
    // times over, so the blocks are made anew more than once.
    for (int step = 0; step < 400; ++step) {
        now += 10;
        const QByteArray nick = "user" + QByteArray::number(random.bounded(20));
        switch (random.bounded(4)) {
        case 0:
            directory.Remove(nick, now);
            break;
        case 1:
            directory.Refresh(User("old" + QByteArray::number(random.bounded(12)), 50), now);
            break;
        default:
            directory.Refresh(User(nick, int(random.bounded(5))), now);
        }
        if (step % 7 == 0) compare(step % 91 == 0 ? 9 : 1, "churn");
        if (step == 200) directory.AddUnchanged(User("late", 3), now);
    }
    // Prepared ahead of time: nothing waits, and one change leaves at most its two blocks.
    directory.PrepareFullList(1, 1 << 30);
    EXPECT_EQ(directory.FullListPendingBytes(1), 0);
    directory.Refresh(User("user1", 77), now);
    EXPECT_LE(directory.FullListPendingBytes(1), 400);
    compare(1, "prepared");
    // Level 0 (stored) is not kept in blocks: the caller zips the list itself.
    EXPECT_TRUE(directory.ZippedFullList("users.txt", 0).isEmpty());
    // Everyone expires.
    directory.Expire(now + 20000);
    EXPECT_EQ(directory.OnlineCount(), 0);
    compare(1, "all expired");
    EXPECT_GT(compared, 50);
}

TEST(DeflatedChangesTest, DroppedLinesAndTrimmedBlocks) {
    DeflatedChanges changes(/*linesPerBlock=*/2);
    for (quint64 s = 1; s <= 5; ++s)
        changes.Append(s, '+', "#u" + QByteArray::number(s) + "\r\n", qint64(s) * 1000);
    changes.Drop(2);
    changes.Drop(5);
    changes.Drop(99); // not held: nothing happens
    EXPECT_EQ(changes.TextAfter(0), "+#u1\r\n+#u3\r\n+#u4\r\n");
    EXPECT_EQ(changes.TextAfter(4), "");
    EXPECT_EQ(UnpackLikeClient(changes.ZipAfter(1, "changes.txt"), "changes.txt"),
              std::optional<QByteArray>("+#u3\r\n+#u4\r\n"));
    // Every line of the answer dropped: an empty file, not a broken zip.
    EXPECT_EQ(UnpackLikeClient(changes.ZipAfter(4, "changes.txt"), "changes.txt"),
              std::optional<QByteArray>(""));

    // The blocks of changes 1-2 and 3-4 are let go; the one still filling stays.
    changes.Trim(10000);
    EXPECT_FALSE(changes.Covers(3));
    EXPECT_TRUE(changes.Covers(4));
    EXPECT_TRUE(changes.Covers(5)); // up to date: an empty answer
    EXPECT_FALSE(changes.Covers(6));
    EXPECT_TRUE(changes.ZipAfter(0, "changes.txt").isEmpty());

    // A change out of turn (a directory built anew) starts over from it.
    changes.Append(40, '>', "#u40\r\n", 50000);
    EXPECT_FALSE(changes.Covers(4));
    EXPECT_TRUE(changes.Covers(39));
    EXPECT_EQ(changes.TextAfter(39), ">#u40\r\n");
}

// A real server, in memory and on Redis: keep-alives of clients that share a position, and of one
// that skipped rounds, each get exactly the users changed since its previous answer, once each,
// in the order of their last change, whether the range starts inside a deflated block, at its
// edge, spans several, or is empty.
class DeflatedAnswersTest : public StoreTest {};

TEST_P(DeflatedAnswersTest, KeepAlivesCarryExactlyTheChangesSinceTheClientsLastAnswer) {
    TempDataFolder data;
    DirectoryServerOptions options;
    options.port = 0;
    options.dataDir = data.Path() + "directory";
    options.hashIterations = 64;
    UseStore(options);
    DirectoryServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    // 600 users online at the start (more than two blocks of changes), each with the record a
    // keep-alive of the default values announces, and each holding the list as it stands.
    auto nick = [](int i) { return "u" + QByteArray::number(i).rightJustified(3, '0'); };
    auto announce = [&](int i, int songs) {
        UserAnnounce user;
        user.nick = nick(i);
        user.address = "127.0.0.1";
        user.port = 6000;
        user.songCount = songs;
        user.sharedMB = 34;
        user.connType = 7;
        return user;
    };
    QList<UserAnnounce> users;
    for (int i = 0; i < 600; ++i)
        users << announce(i, 12);
    server.Preload(users, "pw");

    auto keepAlive = [&](int i, int songs) {
        LoginValues values{.nick = nick(i), .pass = "pw", .songCount = QByteArray::number(songs)};
        values.update = true;
        const HttpReply reply = Get(server.Port(), LoginTarget(values));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return UnpackLikeClient(reply.body, "changes.txt");
    };

    // What each observer is owed: the users changed since its last answer, by last change.
    const QList<int> observers = {0, 1, 2};
    const int skipper = 3; // asks only at the end
    QList<int> changedSince[4];
    auto changed = [&](int i) {
        for (QList<int>& list : changedSince) {
            list.removeAll(i);
            list << i;
        }
    };
    QMap<int, int> songs;
    const QList<QList<int>> rounds = {
        {},                  // nothing changed: an empty answer
        {10, 11, 10},        // a few, one of them twice
        {},                  // (filled below) 300 users: across blocks
        {599},               // one
        {42, 43, 44, 42, 2}, // again one twice, and an observer's own change
    };
    for (int round = 0; round < rounds.size(); ++round) {
        QList<int> who = rounds[round];
        if (round == 2) {
            for (int i = 100; i < 400; ++i)
                who << i;
        }
        for (int i : who) {
            songs[i] = songs.value(i, 12) + 1;
            changed(i);
            const std::optional<QByteArray> own = keepAlive(i, songs[i]);
            if (i < 4) {
                // An observer's own keep-alive brings what it was owed, its own change last.
                QByteArray expected;
                for (int j : changedSince[i])
                    expected += OnlineDirectory::FormatLine('+', announce(j, songs.value(j, 12)));
                EXPECT_EQ(own, std::optional<QByteArray>(expected)) << "own change of " << i;
                changedSince[i].clear();
            }
        }
        for (int o : observers) {
            QByteArray expected;
            for (int i : changedSince[o])
                expected += OnlineDirectory::FormatLine('+', announce(i, songs.value(i, 12)));
            EXPECT_EQ(keepAlive(o, songs.value(o, 12)), std::optional<QByteArray>(expected))
                << "observer " << o << ", round " << round;
            changedSince[o].clear();
        }
    }
    QByteArray expected;
    for (int i : changedSince[skipper])
        expected += OnlineDirectory::FormatLine('+', announce(i, songs.value(i, 12)));
    EXPECT_EQ(keepAlive(skipper, 12), std::optional<QByteArray>(expected));
}

INSTANTIATE_FOR_EVERY_STORE(DeflatedAnswersTest);

} // namespace
