// The directory of users online: how list lines become records, how change lines move and remove
// them, and that records outlive the directory while someone holds them.
#include "directory/OnlineUsers.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

// Nicks of the directory in order, "nick:songs" each.
QStringList Summary(const TOnlineUsers& users) {
    QStringList out;
    for (const TOnlineUserPtr& u : users.Users())
        out << QString::fromUtf8(u->Nick) + ":" + QString::number(u->SongCount);
    return out;
}

struct LineCase {
    const char* line;
    bool ok;
    const char* nick;
    const char* ip;
    int songs;
    int mb;
    const char* port;
    int connType;
};

TEST(UserLineTest, FieldsAreCutAtEachHashInTurn) {
    const LineCase cases[] = {
        {"+#ann#-#192.168.1.20#120#2#6000#7", true, "ann", "192.168.1.20", 120, 2, "6000", 7},
        // The connection type is only the first character after the seventh "#".
        {"x#bob#r#10.0.0.2#5#1#6000#7abc", true, "bob", "10.0.0.2", 5, 1, "6000", 7},
        {"#cy#r#10.0.0.3#0#0#5001#9", true, "cy", "10.0.0.3", 0, 0, "5001", 9},
        {"whatever marker#dan##10.0.0.4#3#4#5002#0", true, "dan", "10.0.0.4", 3, 4, "5002", 0},
        // Nothing after the seventh "#": no connection type.
        {"x#bob#r#10.0.0.2#5#1#6000#", false, "", "", 0, 0, "", 0},
        // Only six "#": the port finds no "#" and is empty; the type is what is left.
        {"x#bob#r#10.0.0.2#5#1#6000", true, "bob", "10.0.0.2", 5, 1, "", 6},
        // Counts and connection type must be decimal.
        {"x#bob#r#10.0.0.2#many#1#6000#7", false, "", "", 0, 0, "", 0},
        {"x#bob#r#10.0.0.2#5##6000#7", false, "", "", 0, 0, "", 0},
        {"x#bob#r#10.0.0.2#5#1#6000#T", false, "", "", 0, 0, "", 0},
        {"x#bob#r#10.0.0.2#99999999999#1#6000#7", false, "", "", 0, 0, "", 0},
        // No "#" at all: every field is empty and the text itself is the connection type.
        {"7", false, "", "", 0, 0, "", 0},
        {"", false, "", "", 0, 0, "", 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        TOnlineUser u;
        ASSERT_EQ(ParseUserLine(c.line, &u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.Nick, c.nick);
        EXPECT_EQ(u.IP, c.ip);
        EXPECT_EQ(u.SongCount, c.songs);
        EXPECT_EQ(u.SharedMB, c.mb);
        EXPECT_EQ(u.Port, c.port);
        EXPECT_EQ(u.ConnType, c.connType);
        EXPECT_EQ(u.Ping, 0u);
        EXPECT_TRUE(u.PingPending);
        EXPECT_TRUE(u.Files.IsEmpty());
    }
}

TEST(UserLineTest, RemovalNeedsAGreaterThanBeforeTheFirstHash) {
    const struct {
        const char* line;
        bool removal;
    } cases[] = {
        {"x>#bob#r#10.0.0.2#5#1#6000#3", true},
        {">x#bob#r#10.0.0.2#5#1#6000#3", true},
        {">#bob#", true},
        {"x#b>ob#r#10.0.0.2#5#1#6000#3", false},
        {"x#bob#r#10.0.0.2#5#1#6000#3", false},
        {"x>y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRemovalLine(c.line), c.removal) << c.line;
}

TEST(OnlineUsersTest, UsersListAppendsInOrderWithDuplicates) {
    TOnlineUsers users;
    EXPECT_TRUE(users.AddUser("+#ann#-#10.0.0.1#1#1#6000#7"));
    EXPECT_TRUE(users.AddUser("+#bob#-#10.0.0.2#2#1#6001#9"));
    EXPECT_TRUE(users.AddUser("+#ann#-#10.0.0.3#3#1#6002#0"));
    EXPECT_EQ(Summary(users), QStringList({"ann:1", "bob:2", "ann:3"}));
    EXPECT_EQ(users.FindByNick("ann")->IP, "10.0.0.1");
    EXPECT_EQ(ConnectionTypeName(users.FindByNick("bob")->ConnType), "T3");
    EXPECT_EQ(ConnectionTypeName(users.Users().last()->ConnType), "Don't Know");
    EXPECT_EQ(users.GetNickByIP("10.0.0.3"), "ann");
    EXPECT_EQ(users.GetNickByIP("10.0.0.9"), "Unknown");
}

TEST(OnlineUsersTest, ABadLineEndsTheReplyAndKeepsTheUsersBefore) {
    // What the reply handler does: apply line after line, stop at the first failure.
    TOnlineUsers users;
    const QByteArrayList reply = {"+#ann#-#10.0.0.1#1#1#6000#7", "+#bob#-#10.0.0.2#lots#1#6001#9",
                                  "+#cy#-#10.0.0.3#3#1#6002#0"};
    int applied = 0;
    for (const QByteArray& line : reply) {
        if (!users.AddUser(line)) break;
        ++applied;
    }
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(Summary(users), QStringList({"ann:1"}));
}

TEST(OnlineUsersTest, ChangeLinesMoveReplaceAndRemove) {
    TOnlineUsers users;
    for (const char* line : {"+#ann#-#10.0.0.1#1#1#6000#7", "+#bob#-#10.0.0.2#2#1#6001#9",
                             "+#cy#-#10.0.0.3#3#1#6002#0"})
        ASSERT_TRUE(users.AddUser(line));
    const TOnlineUserPtr oldBob = users.FindByNick("bob");
    oldBob->Ping = 120;

    // A changed user moves to the end with the new values and no ping.
    ASSERT_TRUE(users.ApplyChange("x#bob#r#10.0.0.9#5#1#6000#3"));
    EXPECT_EQ(Summary(users), QStringList({"ann:1", "cy:3", "bob:5"}));
    EXPECT_EQ(users.FindByNick("bob")->IP, "10.0.0.9");
    EXPECT_EQ(users.FindByNick("bob")->Ping, 0u);
    EXPECT_EQ(users.GetNickByIP("10.0.0.2"), "Unknown");

    // The record that left is still whole for whoever holds it.
    EXPECT_EQ(oldBob->Nick, "bob");
    EXPECT_EQ(oldBob->Ping, 120u);

    const struct {
        const char* line;
        bool ok;
        QStringList after;
    } steps[] = {
        {"x>#bob#r#10.0.0.2#5#1#6000#3", true, {"ann:1", "cy:3"}},
        {">x#ann#", false, {"ann:1", "cy:3"}}, // nothing after the last "#"
        {">x#ann#y", true, {"cy:3"}},          // removal counts are not converted
        {">#zed#q", true, {"cy:3"}},           // a nick not online: nothing
        {">x#cy", true, {"cy:3"}},             // no "#" after the nick: empty nick
        {"x#b>ob#r#10.0.0.2#5#1#6000#3", true, {"cy:3", "b>ob:5"}},
        {"+#dan#-#10.0.0.4#n#1#6000#3", false, {"cy:3", "b>ob:5"}}, // bad line changes nothing
        {"+#dan#-#10.0.0.4#7#1#6000#3", true, {"cy:3", "b>ob:5", "dan:7"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(users.ApplyChange(s.line), s.ok);
        EXPECT_EQ(Summary(users), s.after);
    }
}

TEST(OnlineUsersTest, ChangeTakesOnlyTheFirstOfADuplicatedNick) {
    TOnlineUsers users;
    ASSERT_TRUE(users.AddUser("+#ann#-#10.0.0.1#1#1#6000#7"));
    ASSERT_TRUE(users.AddUser("+#ann#-#10.0.0.2#2#1#6000#7"));
    ASSERT_TRUE(users.ApplyChange(">#ann#x"));
    EXPECT_EQ(Summary(users), QStringList({"ann:2"}));
    EXPECT_EQ(users.GetNickByIP("10.0.0.1"), "Unknown");
    EXPECT_EQ(users.GetNickByIP("10.0.0.2"), "ann");
    ASSERT_TRUE(users.ApplyChange(">#ann#x"));
    EXPECT_TRUE(users.IsEmpty());
    EXPECT_FALSE(users.FindByNick("ann"));
}

TEST(OnlineUsersTest, EveryArrivalReachesTheResumeHookAndSignals) {
    TOnlineUsers users;
    QByteArrayList resumed;
    QObject::connect(&users, &TOnlineUsers::ResumeUserHook, &users, [&](const TOnlineUserPtr& u) {
        // The record is already in the directory when its downloads resume.
        EXPECT_EQ(users.FindByNick(u->Nick), u);
        resumed << u->Nick;
    });
    QSignalSpy added(&users, &TOnlineUsers::UserAdded);
    QSignalSpy removed(&users, &TOnlineUsers::UserRemoved);
    QSignalSpy changed(&users, &TOnlineUsers::ListChanged);
    QByteArrayList cameOnline;
    QObject::connect(&users, &TOnlineUsers::UserCameOnline, &users,
                     [&](const TOnlineUserPtr& u) { cameOnline << u->Nick; });

    ASSERT_TRUE(users.AddUser("+#ann#-#10.0.0.1#1#1#6000#7"));
    ASSERT_TRUE(users.ApplyChange("+#ann#-#10.0.0.1#4#1#6000#7"));
    ASSERT_TRUE(users.ApplyChange("+#bob#-#10.0.0.2#4#1#6000#7"));
    ASSERT_TRUE(users.ApplyChange(">#bob#-"));
    EXPECT_EQ(resumed, QByteArrayList({"ann", "ann", "bob"}));
    // Only a change naming a nick not listed brings a user online: a whole list does not, nor a
    // change of a listed user's values.
    EXPECT_EQ(cameOnline, QByteArrayList({"bob"}));
    EXPECT_EQ(added.count(), 3);
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(changed.count(), 0); // views are rebuilt once per reply, not per line
    users.ListApplied();
    EXPECT_EQ(changed.count(), 1);
    users.Clear();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(users.Count(), 0);
}

TEST(OnlineUsersTest, ClearedRecordsStayAliveWhileHeld) {
    TOnlineUsers users;
    ASSERT_TRUE(users.AddUser("+#ann#-#10.0.0.1#1#1#6000#7"));
    const TOnlineUserPtr held = users.Users().first();
    std::weak_ptr<TOnlineUser> watch = held;
    users.Clear();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(held->Port, "6000");
    EXPECT_TRUE(users.Users().isEmpty());
}

TEST(OnlineUsersTest, FetchFileListGoesThroughTheHook) {
    TOnlineUsers users;
    ASSERT_TRUE(users.AddUser("+#ann#-#10.0.0.1#1#1#6000#7"));
    users.FetchFileList(users.FindByNick("ann")); // no hook yet: nothing happens
    TOnlineUserPtr asked;
    QObject::connect(&users, &TOnlineUsers::FileListFetchHook, &users,
                     [&](const TOnlineUserPtr& u) { asked = u; });
    users.FetchFileList(users.FindByNick("ann"));
    EXPECT_EQ(asked, users.FindByNick("ann"));
}

} // namespace
