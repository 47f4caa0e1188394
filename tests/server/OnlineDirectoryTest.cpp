// The in-memory directory: what each client is told, and when users go offline.
#include "OnlineDirectory.h"
#include "ServerTestUtil.h"

#include <gtest/gtest.h>

namespace {

UserAnnounce User(const QByteArray& nick, int songs = 1, const QByteArray& address = "10.0.0.1") {
    UserAnnounce user;
    user.nick = nick;
    user.address = address;
    user.port = 6000;
    user.songCount = songs;
    user.sharedMB = 2;
    user.connType = 7;
    return user;
}

// The change list as "+nick:songs" / ">nick" items, in list order.
QStringList Summary(const QByteArray& text) {
    QStringList items;
    for (const ClientLine& line : ParseList(text)) {
        EXPECT_TRUE(line.ok);
        items << (line.removal ? QString(">") + line.nick
                               : QString("+%1:%2").arg(QString(line.nick)).arg(line.songCount));
    }
    return items;
}

TEST(OnlineDirectoryTest, LinesAreWhatTheClientParses) {
    const QByteArray line = OnlineDirectory::FormatLine('+', User("ann", 120, "192.168.1.20"));
    EXPECT_EQ(line, "+#ann#-#192.168.1.20#120#2#6000#7\r\n");
    const QByteArray removal = OnlineDirectory::FormatLine('>', User("ann"));
    const ClientLine parsed = ParseLikeClient(removal.trimmed());
    EXPECT_TRUE(parsed.removal);
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.nick, "ann");
}

TEST(OnlineDirectoryTest, ChangesCarryEachUserOnceWithItsLatestState) {
    OnlineDirectory directory(1000);
    for (const QByteArray nick : {"ann", "bob", "cat", "dan", "fay"}) {
        directory.Refresh(User(nick), 0);
    }
    directory.FullListFor("ann");

    directory.Refresh(User("bob", 5), 100); // changed twice: one line, the last state
    directory.Refresh(User("bob", 6), 200);
    directory.Refresh(User("cat"), 300); // same values: no change
    directory.Refresh(User("eve"), 400); // came online
    directory.Refresh(User("dan", 9), 500);
    auto keepAlive = [&](qint64 t) {
        for (const QByteArray nick : {"ann", "cat", "eve"})
            directory.Refresh(User(nick), t);
        directory.Refresh(User("bob", 6), t);
        directory.Refresh(User("dan", 9), t);
    };
    keepAlive(900);
    directory.Expire(1000); // fay was silent

    EXPECT_EQ(Summary(directory.ChangesFor("ann")),
              QStringList({"+bob:6", "+eve:1", "+dan:9", ">fay"}));
    EXPECT_TRUE(directory.ChangesFor("ann").isEmpty());

    // Gus comes and goes between two of ann's requests: she is only told he left.
    directory.Refresh(User("gus"), 1100);
    keepAlive(1100);
    keepAlive(2000);
    directory.Expire(2100);
    EXPECT_EQ(Summary(directory.ChangesFor("ann")), QStringList({">gus"}));
    directory.Refresh(User("gus", 3), 2200);
    EXPECT_EQ(Summary(directory.ChangesFor("ann")), QStringList({"+gus:3"}));
}

TEST(OnlineDirectoryTest, ChangesInOrderOfTheirLastChange) {
    OnlineDirectory directory(300000);
    directory.Refresh(User("ann"), 0);
    directory.Refresh(User("bob"), 0);
    directory.FullListFor("ann");
    directory.Refresh(User("bob", 2), 1);
    directory.Refresh(User("cat"), 2);
    directory.Refresh(User("bob", 3), 3);
    EXPECT_EQ(Summary(directory.ChangesFor("ann")), QStringList({"+cat:1", "+bob:3"}));
}

TEST(OnlineDirectoryTest, RefreshKeepsAUserOnlinePastTheExpiry) {
    OnlineDirectory directory(1000);
    directory.Refresh(User("ann"), 0);
    directory.Refresh(User("bob"), 0);
    directory.Refresh(User("ann"), 900);
    EXPECT_EQ(directory.Expire(999), 0);
    EXPECT_EQ(directory.Expire(1000), 1);
    EXPECT_TRUE(directory.IsOnline("ann"));
    EXPECT_FALSE(directory.IsOnline("bob"));
    EXPECT_EQ(directory.OnlineCount(), 1);
    EXPECT_EQ(Summary(directory.FullList()), QStringList({"+ann:1"}));
}

TEST(OnlineDirectoryTest, AClientWithoutAPositionGetsEveryoneOnline) {
    OnlineDirectory directory(300000);
    directory.Refresh(User("ann"), 0);
    directory.Refresh(User("bob"), 0);
    // Bob never had a full list: his first keep-alive lists everyone online as changes.
    EXPECT_EQ(Summary(directory.ChangesFor("bob")), QStringList({"+ann:1", "+bob:1"}));
    EXPECT_TRUE(directory.ChangesFor("bob").isEmpty());
}

TEST(OnlineDirectoryTest, ForgottenRemovalsSendAStaleClientTheFullList) {
    OnlineDirectory directory(1000, /*retainMs=*/5000);
    directory.Refresh(User("ann"), 0);
    directory.Refresh(User("bob"), 0);
    directory.Refresh(User("cat"), 0);
    directory.FullListFor("ann");
    directory.FullListFor("cat");
    // Bob leaves; cat keeps asking and is told, ann falls silent long enough for bob's
    // removal to be forgotten.
    for (qint64 t = 500; t <= 7000; t += 500) {
        directory.Refresh(User("cat"), t);
        directory.Expire(t);
        const QStringList changes = Summary(directory.ChangesFor("cat"));
        if (t == 1000) EXPECT_EQ(changes, QStringList({">ann", ">bob"}));
    }
    EXPECT_FALSE(directory.IsOnline("bob"));
    directory.Refresh(User("ann"), 7000);
    // Ann's own record is forgotten too, so she has no position: every user online.
    EXPECT_EQ(Summary(directory.ChangesFor("ann")), QStringList({"+cat:1", "+ann:1"}));
}

TEST(OnlineDirectoryTest, FullListFollowsEveryChange) {
    OnlineDirectory directory(1000);
    directory.Refresh(User("ann"), 0);
    EXPECT_EQ(Summary(directory.FullList()), QStringList({"+ann:1"}));
    directory.Refresh(User("bob"), 500);
    EXPECT_EQ(Summary(directory.FullList()), QStringList({"+ann:1", "+bob:1"}));
    directory.Refresh(User("ann", 4), 600);
    EXPECT_EQ(Summary(directory.FullList()), QStringList({"+bob:1", "+ann:4"}));
    directory.Expire(1550);
    EXPECT_EQ(Summary(directory.FullList()), QStringList({"+ann:4"}));
}

} // namespace
