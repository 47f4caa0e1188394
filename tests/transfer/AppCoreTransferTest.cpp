#include "app/AppCore.h"

#include "TransferTestUtil.h"
#include "common/CoreTestUtil.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "library/WirePath.h"
#include "library/ZipService.h"
#include "transfer/GetUserFileList.h"

#include <QFileInfo>

#include <gtest/gtest.h>

// The transfer services as the program wires them: a saved download restarts by itself when its
// owner comes online, and browsing a user fills the files view from the fetched list.
TEST(AppCoreTransfer, ResumeOnArrivalAndBrowseFillTheViews) {
    TempDataFolder data;
    TempFolder peerHome;
    TempFolder saves;
    const QByteArray song = PatternBytes(300000, 3);
    peerHome.Write("Music/song.mp3", song);
    const QByteArray remote = NativeToWire(peerHome.File("Music/song.mp3"));
    const QByteArray lines = remote + "\t300000\t128\t44100\tStereo\r\n" +
                             NativeToWire(peerHome.File("Music/b.mp3")) + "\t5\t\t\t\r\n";
    ASSERT_TRUE(ZipService::WriteMemoryArchive(peerHome.File("SharedDB.zip"),
                                               {{"SharedDB.dat", lines}}, 9));
    TTcpServer peer;
    peer.SetSharedFolder(peerHome.File("Music/"));
    ASSERT_TRUE(peer.Start("0", peerHome.File("SharedDB.zip"), "127.0.0.1"));

    const QString local = saves.File("song.mp3");
    saves.Write("song.mp3", song.left(1000));
    data.Write("Resumes.dat", "kim\t" + QFile::encodeName(local) + "\t" + remote + "\t300000\r\n");

    FakeUserInterface ui;
    AppCore core;
    NeverAskToTellAFriend(core);
    core.SetBindOption("127.0.31.2"); // its own search port, never the one of a test beside it
    core.SetUserInterface(&ui);
    core.Create();
    ASSERT_TRUE(core.Transfers().Downloads());
    QList<QPair<QByteArray, int>> arrived;
    QObject::connect(&core.Transfers(), &TransferService::FilesArrived,
                     [&](const QByteArray& nick, int count) {
                         arrived.append({nick, count});
                     });

    ASSERT_TRUE(core.Directory().OnlineUsers().AddUser("x#kim#r#127.0.0.1#2#1#" +
                                                       peer.BoundPort().toLatin1() + "#6"));
    ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(local) == song; }, 10000));
    EXPECT_TRUE(ReadFileBytes(data.File("Resumes.dat")).isEmpty());
    EXPECT_EQ(ui.Count("AskSaveFile"), 0);

    core.Transfers().SelectUser("kim", false);
    ASSERT_TRUE(WaitUntil([&] { return core.Transfers().OnlineFilesModel().Count() == 2; }));
    EXPECT_EQ(arrived, (QList<QPair<QByteArray, int>>{{"kim", 2}}));
    EXPECT_EQ(core.Transfers().OnlineFilesModel().CellAt(0, 0), "song.mp3");
    EXPECT_EQ(core.Transfers().OnlineFilesModel().CellAt(0, 4), "..\\Music\\");
    // Known lists are shown again without a new fetch; the favourites' view is not touched.
    core.Transfers().SelectUser("kim", false);
    EXPECT_EQ(core.Transfers().OnlineFilesModel().Count(), 2);
    EXPECT_EQ(core.Transfers().FavoriteFilesModel().Count(), 0);
    EXPECT_EQ(arrived.size(), 1);

    // A double click downloads the row's song through the save dialog.
    ui.saveFileAnswers = {saves.File("again.mp3")};
    core.Transfers().DownloadFromFileList(false, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(saves.File("again.mp3")) == song; }, 10000));
}

// A list over the caps is refused with a message for the files view (and the console), and
// selecting the user again shows the message without fetching the list again.
TEST(AppCoreTransfer, AListTooLargeIsToldAndNotFetchedAgain) {
    TempDataFolder data;
    TempFolder peerHome;
    const qint64 lines = TFileListCaps::MaxLines;
    TFileListCaps::MaxLines = 10;
    ASSERT_TRUE(ZipService::WriteMemoryArchive(
        peerHome.File("SharedDB.zip"), {{"SharedDB.dat", QByteArray("x\r\n").repeated(11)}}, 9));
    TTcpServer peer;
    peer.SetSharedFolder(peerHome.Path());
    ASSERT_TRUE(peer.Start("0", peerHome.File("SharedDB.zip"), "127.0.0.1"));

    FakeUserInterface ui;
    AppCore core;
    NeverAskToTellAFriend(core);
    core.SetBindOption("127.0.31.3"); // its own search port, never the one of a test beside it
    core.SetUserInterface(&ui);
    core.Create();
    QStringList refused;
    QObject::connect(&core.Transfers(), &TransferService::FilesRefused,
                     [&](const QByteArray&, const QString& text) { refused << text; });
    ASSERT_TRUE(core.Directory().OnlineUsers().AddUser("x#kim#r#127.0.0.1#2#1#" +
                                                       peer.BoundPort().toLatin1() + "#6"));
    core.Transfers().SelectUser("kim", false);
    ASSERT_TRUE(WaitUntil([&] { return !refused.isEmpty(); }));
    TFileListCaps::MaxLines = lines;
    EXPECT_TRUE(refused[0].contains("kim") && refused[0].contains("too large"))
        << refused[0].toStdString();
    EXPECT_EQ(core.Transfers().OnlineFilesModel().Notice(), refused[0]);
    EXPECT_EQ(core.Transfers().OnlineFilesModel().Count(), 0);
    // A fetch would be refused again within the wait: there is none.
    core.Transfers().SelectUser("kim", false);
    SpinFor(300);
    EXPECT_EQ(refused.size(), 1);
    EXPECT_EQ(core.Transfers().OnlineFilesModel().Notice(), refused[0]);
}
