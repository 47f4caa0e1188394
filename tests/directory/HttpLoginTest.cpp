// The login request and its reply: the URLs as they go out, and what a reply does to the
// directory and to temp/, against a small HTTP server on loopback that answers what the test
// sets.
#include "directory/HTTPLogin.h"
#include "directory/OnlineUsers.h"

#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "common/FakeDirectory.h"
#include "common/TestUtil.h"
#include "library/ZipService.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

TLoginValues Values(const QString& user, const QString& pass) {
    TLoginValues v;
    v.ServerAddress = "http://127.0.0.1:8040";
    v.User = user;
    v.Pass = pass;
    v.SongCount = 12;
    v.SongSize = 34;
    v.Port = "6001";
    v.ConnType = 7;
    v.SecPass = "qvx";
    return v;
}

TEST(LoginUrlTest, EachValueIsEncodedOnItsOwn) {
    EXPECT_EQ(THTTPLogin::LoginURL(Values("a b", "x&y=z"), false),
              "http://127.0.0.1:8040/cgi-bin/login2?user=a%20b&pass=x%26y%3Dz&song_count=12"
              "&song_size=34&port=6001&conn_type=7&sec_pass=qvx");
    EXPECT_EQ(THTTPLogin::LoginURL(Values("ann", "p%+#"), true),
              "http://127.0.0.1:8040/cgi-bin/login2?user=ann&pass=p%25%2B%23&song_count=12"
              "&song_size=34&port=6001&conn_type=7&sec_pass=qvx&update=&");
    // The login dialog's check word goes out as its scrambled bytes, one escape per byte.
    TLoginValues dialog = Values("ann", "pw");
    dialog.SecPass = EnCrypt("qvx");
    EXPECT_TRUE(THTTPLogin::LoginURL(dialog, false).endsWith("&sec_pass=%AC%A6%B3"))
        << THTTPLogin::LoginURL(dialog, false).toStdString();
    EXPECT_EQ(THTTPLogin::FirewallURL("http://dir.example:80"),
              "http://dir.example:80/cgi-bin/login?firewall=1");
}

TEST(LoginUrlTest, URLEncodeKeepsItsCharacterSet) {
    const struct {
        QString in;
        QByteArray out;
    } cases[] = {
        {"a b", "a%20b"},
        {"%", "%25"},
        {QString(QChar(200)), "%C3%88"}, // UTF-8 bytes, each escaped
        {"AZaz09&-./:=?_", "AZaz09&-./:=?_"},
        {"~!*'()\t", "%7E%21%2A%27%28%29%09"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(THTTPLogin::URLEncode(c.in), c.out) << c.in.toStdString();
    EXPECT_EQ(THTTPLogin::URLEncodeValue("a&b=c"), "a%26b%3Dc");
}

QByteArray Zip(const QList<ZipService::MemoryEntry>& entries) {
    return ZipService::BuildArchive(entries, 6);
}

QStringList Nicks(const TOnlineUsers& users) {
    QStringList out;
    for (const TOnlineUserPtr& u : users.Users())
        out << QString::fromUtf8(u->Nick);
    return out;
}

QStringList TempEntries() {
    return QDir(DataFolder::TempPath()).entryList(QDir::Files);
}

class HttpLoginTest : public ::testing::Test {
protected:
    HttpLoginTest() : login(&users) {
        login.SetCurrentValuesQuery([this] { return Values("me", "pw"); });
        QDir().mkpath(DataFolder::TempPath());
    }
    // Sends url and waits for the reply to be handled.
    void Exchange(const QString& url) {
        QSignalSpy applied(&login, &THTTPLogin::ReplyApplied);
        QSignalSpy failed(&login, &THTTPLogin::ReplyFailed);
        login.Login(url);
        ASSERT_TRUE(WaitUntil([&] { return applied.count() + failed.count() > 0; }));
        // A failed reply after applied lines reports both; let the second arrive.
        SpinFor(20);
    }
    TempDataFolder data;
    FakeDirectory server;
    TOnlineUsers users;
    THTTPLogin login;
};

TEST_F(HttpLoginTest, FullListThenChangesAndTempFilesRemoved) {
    TLoginValues v = Values("a b", "x&y");
    v.ServerAddress = server.Address();
    server.bodies << Zip({{"users.txt", "+#ann#-#10.0.0.1#1#1#6000#7\r\n\r\n"
                                        "+#bob#-#10.0.0.2#2#1#6001#9\r\n"}});
    QSignalSpy status(&login, &THTTPLogin::StatusTextChanged);
    Exchange(THTTPLogin::LoginURL(v, false));
    EXPECT_EQ(Nicks(users), QStringList({"ann", "bob"}));
    EXPECT_EQ(status.value(0).value(0).toInt(), 135);
    EXPECT_TRUE(login.KeepAliveActive());
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(",").toStdString();
    ASSERT_EQ(server.targets.size(), 1);
    EXPECT_TRUE(server.targets[0].startsWith("/cgi-bin/login2?user=a%20b&pass=x%26y&"));

    // A keep-alive reads changes.txt even when the archive holds users.txt too.
    server.bodies << Zip({{"users.txt", "+#zed#-#10.0.0.9#1#1#6000#7\r\n"},
                          {"changes.txt", ">#ann#-\r\n+#cy#-#10.0.0.3#3#1#6002#0\r\n"}});
    login.SetCurrentValuesQuery([&] { return v; });
    QSignalSpy applied(&login, &THTTPLogin::ReplyApplied);
    login.OnKeepAliveTimer();
    ASSERT_TRUE(WaitUntil([&] { return applied.count() == 1; }));
    EXPECT_EQ(Nicks(users), QStringList({"bob", "cy"}));
    EXPECT_TRUE(server.targets.last().endsWith("&update=&"));
    // Only the other entry of the archive stays.
    EXPECT_EQ(TempEntries(), QStringList({"users.txt"}));
}

TEST_F(HttpLoginTest, BadRepliesKeepTheDirectoryAndStayInTemp) {
    ASSERT_TRUE(users.AddUser("+#old#-#10.0.0.7#1#1#6000#7"));
    const QString url = THTTPLogin::LoginURL(
        [&] {
            TLoginValues v = Values("me", "pw");
            v.ServerAddress = server.Address();
            return v;
        }(),
        true);
    const QByteArray unsafe = [] {
        // An entry that would leave temp/ is not written anywhere.
        QByteArray zip = Zip({{"xxxxxxxxxx.txt", "+#evil#-#1.1.1.1#1#1#1#1\r\n"}});
        zip.replace("xxxxxxxxxx.txt", "../changes.txt");
        return zip;
    }();
    const QByteArray replies[] = {"this is not a zip", Zip({{"other.txt", "x"}}), unsafe};
    for (const QByteArray& body : replies) {
        server.bodies << body;
        QSignalSpy failed(&login, &THTTPLogin::ReplyFailed);
        login.Login(url);
        ASSERT_TRUE(WaitUntil([&] { return failed.count() == 1; }));
        EXPECT_EQ(Nicks(users), QStringList({"old"}));
    }
    EXPECT_FALSE(QFile::exists(data.Path() + "changes.txt"));

    // A bad line ends the reply: the users before it stay, the files stay for a look.
    server.bodies << Zip({{"changes.txt", "+#ann#-#10.0.0.1#1#1#6000#7\r\n"
                                          "+#bob#-#10.0.0.2#many#1#6001#9\r\n"
                                          "+#cy#-#10.0.0.3#3#1#6002#0\r\n"}});
    QSignalSpy applied(&login, &THTTPLogin::ReplyApplied);
    QSignalSpy failed(&login, &THTTPLogin::ReplyFailed);
    login.Login(url);
    ASSERT_TRUE(WaitUntil([&] { return failed.count() == 1; }));
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(Nicks(users), QStringList({"old", "ann"}));
    EXPECT_TRUE(TempEntries().contains("changes.txt"));
    EXPECT_TRUE(QFile::exists(login.TempFileName()));
}

TEST_F(HttpLoginTest, BusyKeepAliveAbortsThenSendsTheWholeListRequest) {
    TLoginValues v = Values("me", "pw");
    v.ServerAddress = server.Address();
    login.SetCurrentValuesQuery([&] { return v; });
    login.Login(THTTPLogin::LoginURL(v, false)); // never answered
    ASSERT_TRUE(WaitUntil([&] { return server.targets.size() == 1; }));

    QSignalSpy failed(&login, &THTTPLogin::ReplyFailed);
    login.OnKeepAliveTimer(); // aborts, sends nothing
    ASSERT_TRUE(WaitUntil([&] { return failed.count() == 1; }));
    SpinFor(50);
    EXPECT_EQ(server.targets.size(), 1);

    // No list arrived yet: the next tick asks for the whole list, not for changes to it.
    server.bodies << Zip({{"users.txt", "+#ann#-#10.0.0.1#1#1#6000#7\r\n"}});
    QSignalSpy applied(&login, &THTTPLogin::ReplyApplied);
    login.OnKeepAliveTimer();
    ASSERT_TRUE(WaitUntil([&] { return applied.count() == 1; }));
    EXPECT_FALSE(server.targets.last().contains("update="));
    EXPECT_EQ(Nicks(users), QStringList({"ann"}));

    // With a list in hand the keep-alive asks for changes.
    server.bodies << Zip({{"changes.txt", ""}});
    login.OnKeepAliveTimer();
    ASSERT_TRUE(WaitUntil([&] { return applied.count() == 2; }));
    EXPECT_TRUE(server.targets.last().endsWith("&update=&"));
}

TEST_F(HttpLoginTest, KeepAliveTimerSendsOnItsOwn) {
    TLoginValues v = Values("me", "pw");
    v.ServerAddress = server.Address();
    login.SetCurrentValuesQuery([&] { return v; });
    login.SetKeepAliveInterval(100);
    server.bodies << Zip({{"users.txt", "+#ann#-#10.0.0.1#1#1#6000#7\r\n"}})
                  << Zip({{"changes.txt", "+#bob#-#10.0.0.2#1#1#6000#7\r\n"}});
    login.Login(THTTPLogin::LoginURL(v, false));
    ASSERT_TRUE(WaitUntil([&] { return users.Count() == 2; }));
    EXPECT_EQ(Nicks(users), QStringList({"ann", "bob"}));
}

TEST(LoginFailureTest, EachEndingHasItsKindAndText) {
    using F = THTTPLogin::Failure;
    const struct {
        int error;
        F why;
        int text;
    } cases[] = {
        {0, F::BadReply, 175},       // arrived, but no list could be read from it
        {4, F::BadReply, 175},       // larger than any list
        {3, F::Unreachable, 174},    // no answer within a keep-alive interval
        {1007, F::Unreachable, 174}, // no connection
        {403, F::WrongPassword, 171},
        {400, F::BadNick, 172},
        {404, F::ServerError, 173},
        {503, F::ServerError, 173},
        // The directory's certificate failed its check: name or CA, pin, handshake.
        {1060, F::Untrusted, 290},
        {1090, F::Untrusted, 290},
        {1035, F::Untrusted, 290},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(THTTPLogin::Classify(c.error), c.why) << c.error;
        EXPECT_EQ(THTTPLogin::FailureTextNumber(c.why), c.text) << c.error;
        EXPECT_EQ(THTTPLogin::IsRefusal(c.why), c.error == 400 || c.error == 403) << c.error;
    }
}

TEST_F(HttpLoginTest, FailuresAreToldOncePerStreakAndARefusalEmptiesTheDirectory) {
    TLoginValues v = Values("me", "pw");
    v.ServerAddress = server.Address();
    login.SetCurrentValuesQuery([&] { return v; });
    ASSERT_TRUE(users.AddUser("+#old#-#10.0.0.7#1#1#6000#7"));
    const QByteArray refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 15\r\n"
                               "Connection: close\r\n\r\nwrong password\n";
    QSignalSpy failed(&login, &THTTPLogin::ReplyFailed);
    auto step = [&](const QByteArray& answer, bool keepAlive) {
        server.bodies << answer;
        const qsizetype before = failed.count();
        QSignalSpy applied(&login, &THTTPLogin::ReplyApplied);
        if (keepAlive)
            login.OnKeepAliveTimer();
        else
            login.Login(THTTPLogin::LoginURL(v, false));
        EXPECT_TRUE(WaitUntil([&] { return failed.count() > before || applied.count() > 0; }));
    };
    auto last = [&] {
        const QList<QVariant> args = failed.value(failed.count() - 1);
        return QString::number(args.value(0).toInt()) + (args.value(1).toBool() ? " new" : "");
    };

    step(refused, false);
    EXPECT_EQ(last(), "403 new");
    EXPECT_TRUE(Nicks(users).isEmpty()); // turned away: no list pretends to be current
    step(refused, true);
    EXPECT_EQ(last(), "403"); // the same streak: not news
    step(Zip({{"users.txt", "+#ann#-#10.0.0.1#1#1#6000#7\r\n"}}), true);
    EXPECT_EQ(failed.count(), 2);
    EXPECT_EQ(Nicks(users), QStringList({"ann"}));

    // After a list the next failure is news again; a reply that cannot be read keeps the list.
    step("not a zip", true);
    EXPECT_EQ(last(), "0 new");
    EXPECT_EQ(Nicks(users), QStringList({"ann"}));
    // A login of its own (new values from the dialog) is a new attempt, told again.
    step("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false);
    EXPECT_EQ(last(), "400 new");
    EXPECT_TRUE(Nicks(users).isEmpty());
}

TEST_F(HttpLoginTest, ALongListIsAppliedOverSeveralTurnsAndANewLoginDropsTheRest) {
    TLoginValues v = Values("me", "pw");
    v.ServerAddress = server.Address();
    auto list = [](const QByteArray& prefix, int count) {
        QByteArray text;
        for (int i = 0; i < count; ++i)
            text += "+#" + prefix + QByteArray::number(i) + "#-#10.0." +
                    QByteArray::number(i / 250) + "." + QByteArray::number(i % 250) +
                    "#5#1#6000#7\r\n";
        return text;
    };
    // Each turn of the event loop applies one check's worth of lines (256) at most.
    login.SetApplySliceMs(0);
    QObject probe;
    int phase = 1, midway = -1;
    QObject::connect(&users, &TOnlineUsers::UserAdded, &probe, [&] {
        if (users.Count() != 300) return;
        if (phase == 1)
            // Runs on a later turn: with the list applied in one piece it would see all of it.
            QMetaObject::invokeMethod(
                &probe, [&] { midway = users.Count(); }, Qt::QueuedConnection);
        else
            // A new login (never answered) while the list is being applied.
            login.Login(THTTPLogin::LoginURL(v, false));
    });

    server.bodies << Zip({{"users.txt", list("a", 2000)}});
    QSignalSpy applied(&login, &THTTPLogin::ReplyApplied);
    QSignalSpy status(&login, &THTTPLogin::StatusTextChanged);
    login.Login(THTTPLogin::LoginURL(v, false));
    ASSERT_TRUE(WaitUntil([&] { return applied.count() == 1; }));
    EXPECT_GT(midway, 0);
    EXPECT_LT(midway, 2000);
    EXPECT_FALSE(login.Applying());
    QStringList expected;
    for (int i = 0; i < 2000; ++i)
        expected << "a" + QString::number(i);
    EXPECT_EQ(Nicks(users), expected);
    EXPECT_EQ(status.count(), 1);
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(",").toStdString();

    // Not one more line of the dropped list goes in, and it is not announced as applied.
    phase = 2;
    server.bodies << Zip({{"users.txt", list("b", 2000)}});
    login.Login(THTTPLogin::LoginURL(v, false));
    ASSERT_TRUE(WaitUntil([&] { return server.targets.size() == 3; }));
    SpinFor(100);
    EXPECT_EQ(users.Count(), 300);
    EXPECT_EQ(users.Users().last()->Nick, "b299");
    EXPECT_FALSE(login.Applying());
    EXPECT_EQ(applied.count(), 1);
}

} // namespace
