// The directory service on its own: the login dialog's values stored and sent, the lists and the
// status line a reply or a refusal leaves, and the favourites, against a small HTTP server on
// loopback that answers what the test queues.
#include "directory/DirectoryService.h"

#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "common/FakeDirectory.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "library/LibraryService.h"
#include "library/ZipService.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {


// Wraps an archive holding only users.txt in a complete HTTP 200 reply whose Content-Length is the
// archive's size.
QByteArray ZipAnswer(const QByteArray& usersTxt) {
    const QByteArray body = ZipService::BuildArchive({{"users.txt", usersTxt}}, 6);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// "%1" in the texts that take a count; every other number reads "T<number>".
QString Text(int number) {
    // The service gets this lookup for its texts, so statuses compare as "T<number>"; only the
    // online text has a place for the count, which makes a reply of two users read "2 online".
    return number == THTTPLogin::OnlineTextNumber ? QStringLiteral("%1 online")
                                                  : "T" + QString::number(number);
}

class DirectoryServiceTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so data has made its folder current before settings
    // opens Quaver.ini there, and service is built after the settings and library it takes.
    DirectoryServiceTest()
        : settings(DataFolder::FilePath("Quaver.ini")), service(settings, library, Text) {
        QDir().mkpath(DataFolder::TempPath());
        service.SetUserInterface(&ui);
        service.SetServerAddress(server.Address());
        service.SetUploadPort(6123);
        // Each signal is logged as a prefixed string in events, so tests can check both which
        // signals came and their order.
        QObject::connect(&service, &DirectoryService::StatusLineChanged, &service,
                         [this](const QString& text) { events << "status:" + text; });
        QObject::connect(&service, &DirectoryService::LoginApplied, &service,
                         [this] { events << "applied"; });
        QObject::connect(&service, &DirectoryService::ListedUsersChanged, &service,
                         [this] { events << "listed"; });
        QObject::connect(&service, &DirectoryService::OnlineUsersChanged, &service,
                         [this](int count) { events << "online:" + QString::number(count); });
    }

    QString Ini(const QString& key) const {
        // Reads through a fresh TIniFile, so a check sees what reached the file; "<absent>" tells
        // a missing key from an empty one.
        return TIniFile(DataFolder::FilePath("Quaver.ini")).ReadString("Options", key, "<absent>");
    }

    TempDataFolder data;
    FakeDirectory server;
    FakeUserInterface ui;
    TIniFile settings;
    LibraryService library;
    DirectoryService service;
    QStringList events;
};

TEST_F(DirectoryServiceTest, ApplySendsTheDialogsValuesAndTheReplyFillsTheLists) {
    server.bodies << ZipAnswer("+#ann#-#10.0.0.1#4#2#6000#7\r\n+#bob#-#10.0.0.2#0#0#6001#3\r\n");
    const LoginCheck check = service.ApplyLogin({"me", "pw", 3, "/m"});
    ASSERT_TRUE(check.Ok());
    // Stored first (the owner rescans a new folder then), the old lists go, then the request.
    EXPECT_EQ(events, QStringList({"applied", "listed", "status:T134"}));
    EXPECT_EQ(Ini("NickName"), "me");
    EXPECT_EQ(Ini("NickNamePwd"), "pw");
    EXPECT_EQ(Ini("ConnectionType"), "3");
    // BaseDir is stored with a trailing slash added to the dialog's "/m".
    EXPECT_EQ(Ini("BaseDir"), "/m/");
    EXPECT_TRUE(service.HasLogin());

    ASSERT_TRUE(WaitUntil([&] { return events.contains("online:2"); }));
    // The dialog's login carries the scrambled check word and the real upload port.
    ASSERT_EQ(server.targets.size(), 1);
    // port=6123 is the upload port set in the fixture, not a fixed one.
    EXPECT_EQ(server.targets[0], "/cgi-bin/login2?user=me&pass=pw&song_count=0&song_size=0"
                                 "&port=6123&conn_type=3&sec_pass=%AC%A6%B3");
    EXPECT_EQ(events.mid(events.size() - 3),
              QStringList({"listed", "status:2 online", "online:2"}));
    EXPECT_EQ(service.StatusText(), "2 online");
    EXPECT_EQ(service.OnlineUsersModel().rowCount(), 2);
    // The caption is the tab's text number with the count in brackets.
    EXPECT_EQ(service.OnlineUsersTabCaption(), "T102 (2)");
    // The keep-alive sends the values as they stand, the plain check word among them.
    EXPECT_TRUE(service.CurrentLoginValues().SecPass == "qvx");
    EXPECT_EQ(service.CurrentLoginValues().Port, "6123");
    // A successful login shows the person no message.
    EXPECT_TRUE(ui.calls.isEmpty());
}

TEST_F(DirectoryServiceTest, ARefusalEmptiesTheListsAndIsTold) {
    // The user goes into the list directly and UpdateOnlineUsers fills the model before "old" is
    // made a favourite.
    ASSERT_TRUE(service.OnlineUsers().AddUser("+#old#-#10.0.0.7#1#1#6000#7"));
    service.UpdateOnlineUsers();
    ASSERT_TRUE(service.AddUserToFavorites("old"));
    service.UpdateFavorites();
    ASSERT_EQ(service.FavoritesModel().rowCount(), 1);

    server.bodies << "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(service.ApplyLogin({"me", "pw", 3, "/m"}).Ok());
    const int refusedText = THTTPLogin::FailureTextNumber(THTTPLogin::Failure::WrongPassword);
    const QString refused = "status:T" + QString::number(refusedText);
    ASSERT_TRUE(WaitUntil([&] { return events.contains(refused); }));
    // After the refusal the status comes first, then the emptied lists, then a count of 0.
    EXPECT_EQ(events.mid(events.indexOf(refused)), QStringList({refused, "listed", "online:0"}));
    EXPECT_EQ(service.OnlineUsersModel().rowCount(), 0);
    EXPECT_EQ(service.FavoritesModel().rowCount(), 0);
    // The person is told what the status line says, once.
    ASSERT_TRUE(WaitUntil([&] { return !ui.calls.isEmpty(); }));
    // Gives a second message, if one were sent, time to arrive before the calls are checked.
    SpinFor(50);
    EXPECT_EQ(ui.FirstArgs("ShowMessage"), QStringList({"T" + QString::number(refusedText)}));
    // The favourite stays stored for the next login.
    EXPECT_TRUE(service.Favorites().IsFavorite("old"));
}

TEST_F(DirectoryServiceTest, AServerErrorShowsItsCodeEvenWhenTheTextLacksThePlace) {
    server.bodies << "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(service.ApplyLogin({"me", "pw", 3, "/m"}).Ok());
    ASSERT_TRUE(WaitUntil([&] { return service.StatusTextArgument() == 500; }));
    // Text gives this failure no "%1", yet the status text still ends in the code: "T<number>
    // 500".
    EXPECT_EQ(service.StatusText(), QString("T%1 500").arg(THTTPLogin::FailureTextNumber(
                                        THTTPLogin::Failure::ServerError)));
}

TEST_F(DirectoryServiceTest, FavouritesAreMarkedFromTheListsAndOnlyWhileOnline) {
    for (const char* line : {"+#ann#-#10.0.0.1#1#1#6000#7", "+#bob#-#10.0.0.2#1#1#6001#7",
                             "+#cy#-#10.0.0.3#1#1#6002#7"})
        ASSERT_TRUE(service.OnlineUsers().AddUser(line));
    service.UpdateOnlineUsers();
    // Two selected rows plus bob make three favourites; "gone" is not online and is refused.
    service.AddSelectedToFavorites({2, 0});
    EXPECT_FALSE(service.AddOnlineUserToFavorites("gone"));
    EXPECT_TRUE(service.AddOnlineUserToFavorites("bob"));
    service.UpdateFavorites();
    ASSERT_EQ(service.FavoritesModel().rowCount(), 3);

    // Without a selection the person is told; nothing changes.
    events.clear();
    // An empty selection only shows the message; no signal fires.
    service.RemoveSelectedFavorites({});
    EXPECT_EQ(ui.FirstArgs("ShowMessage"), QStringList({"You must select a user first!"}));
    EXPECT_TRUE(events.isEmpty());

    // The favourites' row order is not assumed; the nick at row 0 is read before it is removed.
    const QByteArray first = service.FavoritesModel().User(0)->Nick;
    service.RemoveSelectedFavorites({0});
    EXPECT_EQ(events, QStringList({"listed"}));
    EXPECT_FALSE(service.Favorites().IsFavorite(first));
    EXPECT_EQ(service.FavoritesModel().rowCount(), 2);
    EXPECT_FALSE(service.Favorites().IsFavorite("gone"));
}

TEST(LoginSettingsTest, TheFourValuesKeepTheirKeys) {
    TempDataFolder data;
    TIniFile ini(DataFolder::FilePath("Quaver.ini"));
    // With no file, BaseDir falls back to the given default and ConnectionType reads -1, which
    // leaves the settings incomplete.
    const LoginSettings none = LoginSettings::Load(ini, "/home/x/");
    EXPECT_EQ(none.BaseDir, "/home/x/");
    EXPECT_EQ(none.ConnectionType, -1);
    EXPECT_FALSE(none.Complete());

    // The fifth value, the server address, is never stored: the file gets exactly the four keys,
    // CRLF-ended, and the address comes back empty.
    LoginSettings s{"ann", "secret", 0, "/music/", "http://not.stored"};
    s.Save(ini);
    EXPECT_EQ(ReadFileBytes(DataFolder::FilePath("Quaver.ini")),
              "[Options]\r\nNickName=ann\r\nNickNamePwd=secret\r\nConnectionType=0\r\n"
              "BaseDir=/music/\r\n");
    // Loads from a fresh TIniFile so the values come from the file, not from ini in memory.
    const LoginSettings back = LoginSettings::Load(TIniFile(DataFolder::FilePath("Quaver.ini")));
    EXPECT_EQ(back.NickName, "ann");
    EXPECT_EQ(back.NickNamePwd, "secret");
    EXPECT_EQ(back.ConnectionType, 0);
    EXPECT_EQ(back.BaseDir, "/music/");
    EXPECT_TRUE(back.ServerAddress.isEmpty());
    EXPECT_TRUE(back.Complete());
}

} // namespace
