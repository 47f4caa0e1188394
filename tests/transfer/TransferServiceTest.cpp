// The transfer service on its own and as the core wires it: a song chosen in a files view reaches
// the download list, the upload limit reaches the server, and a files view forgets a user its
// tab no longer lists.
#include "transfer/TransferService.h"

#include "TransferTestUtil.h"
#include "app/AppCore.h"
#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "directory/DirectoryService.h"
#include "library/LibraryService.h"

#include <gtest/gtest.h>

namespace {

// Two song lines as a peer's file list holds them: path, size, bitrate, frequency, mode.
const QByteArray kLines = "C:\\Music\\one.mp3\t300000\t128\t44100\tStereo\r\n"
                          "C:\\Music\\two.mp3\t400000\t192\t44100\tStereo\r\n";

QByteArray UserLine(const QByteArray& nick, quint16 port) {
    return "x#" + nick + "#r#127.0.0.1#2#1#" + QByteArray::number(port) + "#6";
}

class TransferServiceTest : public ::testing::Test {
protected:
    TransferServiceTest()
        : settings(DataFolder::FilePath("Quaver.ini")),
          directory(settings, library, [](int n) { return QString::number(n); }),
          transfers(settings, directory) {
        transfers.SetUserInterface(&ui);
    }

    // A user online whose file list is known already (no fetch goes out).
    TOnlineUserPtr AddUserWithFiles(const QByteArray& nick) {
        EXPECT_TRUE(directory.OnlineUsers().AddUser(UserLine(nick, peer.Port())));
        const TOnlineUserPtr user = directory.OnlineUsers().FindByNick(nick);
        if (user) user->Files.AppendFileLines(kLines);
        return user;
    }
    int DownloadCount() const {
        const TDownloads* d = transfers.Downloads();
        return d ? d->ActiveDownloads().Count() + d->QueuedDownloads().Count() : 0;
    }

    TempDataFolder data;
    TempFolder saves;
    FakeUploadServer peer; // accepts and never answers: downloads stay under way
    FakeUserInterface ui;
    TIniFile settings;
    LibraryService library;
    DirectoryService directory;
    TransferService transfers;
};

TEST_F(TransferServiceTest, SongsChosenInAFilesViewReachTheDownloadList) {
    ASSERT_TRUE(AddUserWithFiles("kim"));
    transfers.SelectUser("kim", false);
    ASSERT_EQ(transfers.OnlineFilesModel().Count(), 2);
    EXPECT_EQ(transfers.SelectedUserNick(), "kim");
    EXPECT_EQ(transfers.FavoriteFilesModel().Count(), 0);

    // A double click asks for the file name, then the song is under way.
    ui.saveFileAnswers = {saves.File("chosen.mp3")};
    transfers.DownloadFromFileList(false, 1);
    EXPECT_EQ(ui.Count("AskSaveFile"), 1);
    EXPECT_EQ(DownloadCount(), 1);

    // Several rows go into one asked-for folder, each under its own name; the song already
    // under way is not asked for twice.
    ui.folderAnswers = {saves.Path()};
    transfers.DownloadSelectedFiles(false, {1, 0});
    EXPECT_EQ(ui.Count("AskFolder"), 1);
    EXPECT_EQ(DownloadCount(), 2);

    // The Favorites tab's view shows nobody: nothing is downloaded from it.
    transfers.DownloadFromFileList(true, 0);
    EXPECT_EQ(DownloadCount(), 2);
}

TEST_F(TransferServiceTest, TheUploadLimitReachesTheServer) {
    // Set before the server exists, it applies when the server is made; after, at once.
    transfers.SetUploadLimit(7);
    transfers.CreateUploadServer();
    ASSERT_TRUE(transfers.UploadServer());
    EXPECT_EQ(transfers.UploadServer()->MaxUploadsPerPeer(), 7);
    transfers.SetUploadLimit(2);
    EXPECT_EQ(transfers.UploadServer()->MaxUploadsPerPeer(), 2);
    // As stored by the configuration dialog: the box index is one less than the limit.
    settings.WriteInteger("General_Options", "MaxSimUploadsIndex", 4);
    transfers.LoadUploadLimit();
    EXPECT_EQ(transfers.UploadServer()->MaxUploadsPerPeer(), 5);
    EXPECT_EQ(transfers.MaxSimUploads(), 5);
}

// The download slots as the configuration dialog stores them hold at once: with one slot the
// second song waits for ours (not the peer's), and two slots start it.
TEST_F(TransferServiceTest, TheDownloadSlotsApplyAtOnce) {
    FakeUploadServer other(QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(directory.OnlineUsers().AddUser(UserLine("kim", peer.Port())));
    ASSERT_TRUE(directory.OnlineUsers().AddUser("x#lee#r#127.0.0.2#2#1#" +
                                                QByteArray::number(other.Port()) + "#6"));
    for (const QByteArray nick : {"kim", "lee"})
        directory.OnlineUsers().FindByNick(nick)->Files.AppendFileLines(kLines);
    transfers.CreateDownloads();
    transfers.StoreLimits({1, 3});
    EXPECT_EQ(transfers.MaxSimDownloads(), 1);

    ui.saveFileAnswers = {saves.File("a.mp3"), saves.File("b.mp3")};
    transfers.SelectUser("kim", false);
    transfers.DownloadFromFileList(false, 0);
    transfers.SelectUser("lee", false);
    transfers.DownloadFromFileList(false, 0);
    const TDownloads* d = transfers.Downloads();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ActiveDownloads().Count(), 1);
    ASSERT_EQ(d->QueuedDownloads().Count(), 1);
    EXPECT_EQ(d->Model()->Cell(d->QueuedDownloads().Item(0)->ListItem(), TTcpDownload::ColRate),
              "Waiting for a free download slot");

    transfers.StoreLimits({2, 3});
    EXPECT_TRUE(WaitUntil([&] { return d->ActiveDownloads().Count() == 2; }, 5000));
    EXPECT_EQ(d->QueuedDownloads().Count(), 0);
    EXPECT_EQ(settings.ReadInteger("General_Options", "MaxSimDownloadsIndex", -1), 1);
}

TEST(TransferServiceWiring, AFavoriteRemovedTakesItsFilesOutOfTheView) {
    TempDataFolder data;
    FakeUploadServer peer;
    AppCore core;
    ASSERT_TRUE(core.Directory().OnlineUsers().AddUser(UserLine("kim", peer.Port())));
    core.Directory().OnlineUsers().FindByNick("kim")->Files.AppendFileLines(kLines);
    ASSERT_TRUE(core.Directory().AddUserToFavorites("kim"));
    core.Directory().UpdateFavorites();
    TransferService& transfers = core.Transfers();
    transfers.SelectUser("kim", true);
    transfers.SelectUser("kim", false);
    ASSERT_EQ(transfers.FavoriteFilesModel().Count(), 2);

    // Still online, no longer a favourite: only the Favorites tab's view empties.
    core.Directory().RemoveSelectedFavorites({0});
    EXPECT_EQ(transfers.FavoriteFilesModel().Count(), 0);
    EXPECT_TRUE(transfers.SelectedFavoriteNick().isEmpty());
    EXPECT_EQ(transfers.OnlineFilesModel().Count(), 2);
    EXPECT_EQ(transfers.SelectedUserNick(), "kim");
}

} // namespace
