// Damaged songs over a real network: the window downloads one from the headless peer and its
// Downloads row says where the damage lies; the peer downloads one from the window and its
// console's done line says the same.
#include "gui/WindowNetwork.h"

#include "gui/TransfersPage.h"
#include "search/SearchResults.h"
#include "transfer/Downloads.h"

#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QTreeView>

namespace {

TEST(WindowCheck, ADamagedSongIsMarkedInTheRowAndInTheConsolesDoneLine) {
    if (QStandardPaths::findExecutable("lame").isEmpty()) GTEST_SKIP() << "no lame";
    WindowNetwork net("127.0.11.30", "127.0.11.31");
    const QByteArray peerSong =
        WindowNetwork::WriteBrokenSong(net.peer.shared.File("Broken Song.mp3"), 41);
    ASSERT_FALSE(peerSong.isEmpty());
    net.peerSongs.insert("Broken Song.mp3", peerSong);
    ASSERT_FALSE(WindowNetwork::WriteBrokenSong(net.shared.File("Cut Tune.mp3"), 42).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();

    // The window downloads the peer's song.
    ASSERT_TRUE(net.Search("broken", 1));
    const TSearchResultRef result = w.Core().Search().SearchResults().SearchResults().value(0);
    ASSERT_TRUE(result && result->User);
    const QString local = net.saves.File("Broken Song.mp3");
    w.PageControl1->setCurrentWidget(w.TabSheet2);
    ASSERT_NE(w.Core().Transfers().Download(*result, local), nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] { return net.DownloadCell(local, TTcpDownload::ColRate) == "Done, damaged at 50 %"; },
        30000))
        << net.DownloadCell(local, TTcpDownload::ColRate).toStdString();
    EXPECT_EQ(ReadFileBytes(local), peerSong);
    EXPECT_EQ(net.DownloadCell(local, TTcpDownload::ColPercent), "100 %");
    // The view shows the cell through the state words' delegate.
    QTreeView* list = w.TabSheet2->downListView;
    auto* shown =
        qobject_cast<QStyledItemDelegate*>(list->itemDelegateForColumn(TTcpDownload::ColRate));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->displayText("Done, damaged at 50 %", QLocale()), "Done, damaged at 50 %");

    // The peer downloads the window's song.
    Program& peer = *net.peer.program;
    bool found = false;
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        peer.Send("search\tCut Tune");
        found = !peer.WaitFor(
                         "result\t",
                         [](const QList<QByteArray>& f) { return f.value(2) == "guest"; }, 3000)
                     .isEmpty();
    }
    ASSERT_TRUE(found) << "the peer did not find the window's song";
    const QByteArray saved = net.peer.home.File("Cut Tune.mp3").toUtf8();
    peer.Send("download\t1\t" + saved);
    const QList<QByteArray> done = peer.WaitFor(
        "download\t", [&](const QList<QByteArray>& f) { return f.value(1) == "done"; }, 30000);
    ASSERT_FALSE(done.isEmpty());
    EXPECT_EQ(done, QList<QByteArray>({"download", "done", saved, "100 %", "Done, damaged at 50 %",
                                       "damaged 50"}));
    // The listing ends the song's line with the same field.
    EXPECT_EQ(peer.List("downloads", "downloads").value(0), done);
}

} // namespace
