// The lists driven from the keyboard and by the right mouse button, as a person would, against a
// real directory server and a peer: Enter downloads, Delete removes what the list's menu removes
// (asking where the menu asks), and moving between the tabs never leaves the focus on a button.
#include "gui/WindowNetwork.h"

#include "gui/ListViews.h"
#include "gui/SearchPage.h"
#include "gui/TransfersPage.h"
#include "gui/UsersPage.h"
#include "gui/WishlistPage.h"
#include "search/WishlistService.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTest>
#include <QTreeView>

namespace {

// Drives the window's lists through keys and the right mouse button as a person would, with
// WindowNetwork supplying a directory server, a peer "dj" and the logged-in window on a fresh pair
// of loopback addresses per test. Each test fills the peer's share, shows the window and brings
// the right page forward. It selects a row with a real click, then sends the key and checks both
// the list's model and what the scripted user interface was asked. net.ui.Clear() resets the
// recorded calls before the step that is being counted. Transfers run over real sockets, so their
// states are awaited with WaitUntil.
TEST(WindowKeys, EnterDownloadsTheSelectedResultAndDeleteLeavesTheResultsAlone) {
    WindowNetwork net("127.0.91.1", "127.0.91.2");
    ASSERT_FALSE(net.AddPeerSong("Enter Song.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Enter Other.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("enter", 2));
    QTreeView* results = w.TabSheet1->ResultListView;
    // RowOf looks only at the first column and gives -1 when no row shows the text, hence the
    // assertion before the click.
    const int row = WindowNetwork::RowOf(results, "Enter Song.mp3");
    ASSERT_GE(row, 0);
    // A real click selects the row, so the keys below act on this result and not on the other one.
    WindowNetwork::ClickRow(results, row);

    // Delete is no command of the result list: nothing is asked and nothing goes.
    net.ui.Clear();
    QTest::keyClick(results, Qt::Key_Delete);
    // Both songs match "enter", so two rows were there before Delete and must still be there.
    EXPECT_EQ(results->model()->rowCount(), 2);
    EXPECT_TRUE(net.ui.calls.isEmpty());

    const QString target = net.saves.File("entered.mp3");
    // The save dialog's answer is queued before Enter, so the single AskSaveFile call takes target
    // as the download's path.
    net.ui.saveFileAnswers << target;
    QTest::keyClick(results, Qt::Key_Return);
    EXPECT_EQ(net.ui.Count("AskSaveFile"), 1);
    // Polls the rate column of the Downloads row for target for up to 30 s; "Done" is the finished
    // state.
    ASSERT_TRUE(WaitUntil([&] { return net.DownloadCell(target, TTcpDownload::ColRate) == "Done"; },
                          30000));
    // Equal to the bytes AddPeerSong encoded for the peer, which proves that the selected result
    // was the one downloaded.
    EXPECT_EQ(ReadFileBytes(target), net.peerSongs["Enter Song.mp3"]);
}

TEST(WindowKeys, CtrlTabToDownloadsFocusesTheListSoASpaceAbortsNothing) {
    WindowNetwork net("127.0.91.3", "127.0.91.4");
    // A 3-second song at 128 kbps and 44100 Hz.
    ASSERT_FALSE(net.AddPeerSong("Tab Song.mp3", 128, 44100, 3.0).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("tab", 1));
    const QString file = net.saves.File("Tab Song.mp3");
    TDownloads& downloads = *w.Core().Transfers().Downloads();
    // Started through the core rather than the result list, so no save dialog is involved.
    ASSERT_TRUE(
        w.Core().Transfers().Download(*w.Core().Search().SearchResults().SearchResults()[0], file));
    // Aborted at once so the row settles in "Resume Later"; any second abort by Space would show
    // up as a change of that text.
    downloads.AbortDownload(file, true);
    ASSERT_TRUE(
        WaitUntil([&] { return net.DownloadCell(file, TTcpDownload::ColRate) == "Resume Later"; }));
    TDownloadsPage* page = w.TabSheet2;
    w.PageControl1->setCurrentWidget(page);
    // Selecting the row is what enables the Abort button asserted next.
    WindowNetwork::ClickRow(page->downListView, net.DownloadRow(file));
    ASSERT_TRUE(page->Button_Abort->isEnabled());

    // Round the tabs with Ctrl+Tab, as a person would, from the one before Downloads.
    w.PageControl1->setCurrentWidget(w.TabSheet6);
    w.TabSheet6->FavoritesListView->setFocus();
    // Cleared so the AskYesNo count below holds only what the Space key caused.
    net.ui.Clear();
    QTest::keyClick(w.TabSheet6->FavoritesListView, Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_EQ(w.PageControl1->currentWidget(), page);
    QWidget* focused = w.focusWidget();
    ASSERT_NE(focused, nullptr);
    // On failure, the object name tells which widget took the focus instead.
    EXPECT_EQ(focused, page->downListView) << focused->objectName().toStdString();
    // Space on a focused push button would press it; on the list it must leave the download
    // untouched.
    QTest::keyClick(focused, Qt::Key_Space);
    EXPECT_EQ(net.DownloadCell(file, TTcpDownload::ColRate), "Resume Later");
    EXPECT_EQ(net.ui.Count("AskYesNo"), 0);

    // The button itself still asks before it aborts.
    net.ui.yesNoAnswers = {false};
    QTest::mouseClick(page->Button_Abort, Qt::LeftButton);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 1);
    EXPECT_EQ(net.DownloadCell(file, TTcpDownload::ColRate), "Resume Later");
}

TEST(WindowKeys, DeleteRemovesAWishAndAFavourite) {
    WindowNetwork net("127.0.91.5", "127.0.91.6");
    ASSERT_FALSE(net.AddPeerSong("Fav Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();

    // Two wishes; Delete takes the selected one only.
    TSearchPage* search = w.TabSheet1;
    w.PageControl1->setCurrentWidget(search);
    // Each query is typed into the search field and added with the wishlist button, one wish per
    // click.
    for (const char* query : {"first wish", "second wish"}) {
        search->editSearch->setText(query);
        QTest::mouseClick(search->AddToWishlist_Button, Qt::LeftButton);
    }
    TWishlistPage* wishPage = w.TabSheetWishlist;
    w.PageControl1->setCurrentWidget(wishPage);
    QTreeView* wishes = wishPage->WishListView;
    ASSERT_EQ(wishes->model()->rowCount(), 2);
    // Row 0 is the first wish here, so only "second wish" may remain after Delete.
    WindowNetwork::ClickRow(wishes, 0);
    QTest::keyClick(wishes, Qt::Key_Delete);
    EXPECT_EQ(WindowNetwork::ColumnTexts(wishes, TWishListModel::Query),
              QStringList{"second wish"});
    // Checks the core's wishlist as well, so the row did not merely vanish from the view.
    EXPECT_EQ(w.Core().Wishlist().Count(), 1);

    // A favourite goes as with "Remove User(s)".
    ASSERT_TRUE(w.Core().Directory().AddOnlineUserToFavorites("dj"));
    TFavoritesPage* favPage = w.TabSheet6;
    w.PageControl1->setCurrentWidget(favPage);
    QTreeView* favs = favPage->FavoritesListView;
    ASSERT_TRUE(WaitUntil([&] { return favs->model()->rowCount() == 1; }));
    WindowNetwork::ClickRow(favs, 0);
    QTest::keyClick(favs, Qt::Key_Delete);
    EXPECT_EQ(favs->model()->rowCount(), 0);
    EXPECT_FALSE(w.Core().Directory().Favorites().IsFavorite("dj"));
}

TEST(WindowKeys, DeleteStopsARunningUploadAfterAskingAndItsRateReadsInKilobytes) {
    WindowNetwork net("127.0.91.7", "127.0.91.8");
    // Large enough that the limit keeps it running while the test looks at it.
    const QString song = net.AddLongSharedSong("Held Upload.mp3");
    ASSERT_FALSE(song.isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow("UploadLimit=16\r\n");
    TUploadsPage* page = w.TabSheet3;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* list = page->UploadsListView;
    TTcpServer* server = w.Core().Transfers().UploadServer();
    ASSERT_NE(server, nullptr);

    // Stands for the downloading peer and must stay in scope so that the upload keeps running.
    QTcpSocket peer;
    ASSERT_TRUE(net.RequestUpload(peer, song));
    ASSERT_EQ(list->model()->rowCount(), 1);

    // The model and the console keep "kb/s"; the person reads kilobytes as kB.
    const QModelIndex rate = list->model()->index(0, TTcpServer::ColRate);
    // The list's delegate changes only the text shown, not the model's data, which the next two
    // checks compare.
    auto* delegate = qobject_cast<QStyledItemDelegate*>(list->itemDelegateForIndex(rate));
    ASSERT_NE(delegate, nullptr);
    EXPECT_TRUE(rate.data().toString().endsWith(" kb/s")) << rate.data().toString().toStdString();
    EXPECT_TRUE(delegate->displayText(rate.data(), QLocale()).endsWith(" kB/s"))
        << delegate->displayText(rate.data(), QLocale()).toStdString();

    WindowNetwork::ClickRow(list, 0);
    net.ui.Clear();
    // The answers are used in order: the first Delete gets "no", the second gets "yes".
    net.ui.yesNoAnswers = {false, true};
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 1);
    // After the "no", upload 0 still runs.
    EXPECT_TRUE(server->IsUploadRunning(0));
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 2);
    // Only the confirmed second Delete stops the upload; its state changes later, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return server->UploadAt(0).State == "stopped"; }));
}

TEST(WindowKeys, ARightClickedUserShowsItsOwnFiles) {
    WindowNetwork net("127.0.91.9", "127.0.91.10");
    for (const char* name : {"Right One.mp3", "Right Two.mp3", "Right Three.mp3"})
        ASSERT_FALSE(net.AddPeerSong(name).isEmpty()) << name;
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    TOnlineUsersPage* page = w.TabSheet5;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* users = page->UsersOnlineListView;
    QTreeView* files = page->UsersOnlineFilesListView;
    // Two users: the peer dj and this window's guest.
    ASSERT_TRUE(WaitUntil([&] { return users->model()->rowCount() == 2; }));
    WindowNetwork::ClickRow(users, WindowNetwork::RowOf(users, "guest"));
    // Guest shares only the one song ShowWindowAs writes, so its file list has a single row.
    ASSERT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 1; }, 20000));

    // The right button selects dj for the menu: the files shown are dj's, not guest's.
    const int dj = WindowNetwork::RowOf(users, "dj");
    // Right-clicks at the centre of dj's cell, which selects dj and opens the context menu.
    QTest::mouseClick(users->viewport(), Qt::RightButton, {}, WindowNetwork::CellCentre(users, dj));
    // Lets the menu appear so that it can be found and closed before the waits below.
    QApplication::processEvents();
    for (QWidget* menu : QApplication::topLevelWidgets())
        if (menu->inherits("QMenu") && menu->isVisible()) menu->close();
    EXPECT_EQ(users->selectionModel()->selectedRows().value(0).data().toString(), "dj");
    // dj shares three songs, so three rows mean that the files are dj's.
    EXPECT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 3; }, 20000))
        << files->model()->rowCount();
}

} // namespace
