// The Online Users and Favorites tabs driven as a person would, against a real directory server
// and a peer that shares songs.
#include "gui/WindowNetwork.h"

#include "extras/PingService.h"
#include "gui/MessageWindows.h"
#include "gui/SearchPage.h"
#include "gui/UsersPage.h"
#include "search/SearchResults.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

namespace {

// The peer "dj" shares these; the window's own song is "Own Tune.mp3".
const char* const kPeerSongs[] = {"Rain Song.mp3", "Amber Sky.mp3", "Golden Hour.mp3"};

// ASSERT_FALSE inside a void helper only returns from the helper, so each caller wraps it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well. The failure names the song that could not be
// added. All three songs are added before StartPeer runs.
void StartWithPeerSongs(WindowNetwork& net) {
    for (const char* name : kPeerSongs)
        ASSERT_FALSE(net.AddPeerSong(name).isEmpty()) << name;
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    net.ShowWindow();
}

// The names in a files view, top to bottom.
QStringList Files(const QTreeView* view) {
    return WindowNetwork::ColumnTexts(view, 0);
}

// Matches the full action text, ampersand mnemonic included (for example "&Send Message"). Returns
// nullptr when no entry matches, so the caller's ASSERT_NE fails instead of calling trigger on
// null.
QAction* MenuAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Waits for the number of keep-alive answers applied to grow by n.
bool WaitForRefreshes(AppCore& core, int n) {
    // Counts only the OnlineUsersChanged emissions made after this connect.
    int seen = 0;
    auto c = QObject::connect(&core.Directory(), &DirectoryService::OnlineUsersChanged,
                              [&seen] { ++seen; });
    const bool ok = WaitUntil([&] { return seen >= n; }, 20000);
    // The lambda holds a reference to the local seen, so it must be disconnected before returning,
    // or a later emission would write to a dead stack variable.
    QObject::disconnect(c);
    return ok;
}

TEST(WindowUsers, AClickedUserKeepsSelectionAndFilesAcrossListRefreshes) {
    WindowNetwork net("127.0.13.1", "127.0.13.2");
    ASSERT_NO_FATAL_FAILURE(StartWithPeerSongs(net));
    TForm1& w = *net.form;
    TOnlineUsersPage* page = w.TabSheet5;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* users = page->UsersOnlineListView;
    QTreeView* files = page->UsersOnlineFilesListView;
    // The two rows are the peer "dj" and the window's own user "guest".
    ASSERT_TRUE(WaitUntil([&] { return users->model()->rowCount() == 2; }));

    WindowNetwork::ClickRow(users, WindowNetwork::RowOf(users, "dj"));
    // The three rows are dj's three songs from kPeerSongs; this wait allows up to 20000 ms for the
    // list to arrive.
    ASSERT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 3; }, 20000));

    // Every keep-alive answer rebuilds the list; the person's choice stays.
    ASSERT_TRUE(WaitForRefreshes(w.Core(), 2));
    // Two refreshes have rebuilt the model by now, so the selection is read afresh rather than
    // kept from before the refresh.
    const QModelIndexList selected = users->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().data().toString(), "dj");
    // The current index must sit on the selected row, or the arrow keys below would start from
    // somewhere else.
    EXPECT_EQ(users->currentIndex().row(), selected.first().row());
    EXPECT_EQ(files->model()->rowCount(), 3);

    // The keyboard moves the selection as a click does: up to the other user and back.
    const int djRow = WindowNetwork::RowOf(users, "dj");
    users->setFocus();
    // With two users, if dj is on row 0 then guest is below it and Down reaches guest; otherwise
    // guest is above and Up does.
    QTest::keyClick(users, djRow == 0 ? Qt::Key_Down : Qt::Key_Up);
    EXPECT_EQ(users->selectionModel()->selectedRows().value(0).data().toString(), "guest");
    EXPECT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 1; }, 20000))
        << "guest's own list (one song) is shown";
    QTest::keyClick(users, djRow == 0 ? Qt::Key_Up : Qt::Key_Down);
    EXPECT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 3; }));
    QStringList names = Files(files);
    // Sorted before comparing, so the test does not depend on the order the list arrives in.
    names.sort();
    EXPECT_EQ(names, QStringList({"Amber Sky.mp3", "Golden Hour.mp3", "Rain Song.mp3"}));
}

TEST(WindowUsers, HeaderClicksSortUsersAndFilesAndShowTheIndicator) {
    WindowNetwork net("127.0.13.3", "127.0.13.4");
    ASSERT_NO_FATAL_FAILURE(StartWithPeerSongs(net));
    TForm1& w = *net.form;
    TOnlineUsersPage* page = w.TabSheet5;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* users = page->UsersOnlineListView;
    QTreeView* files = page->UsersOnlineFilesListView;
    ASSERT_TRUE(WaitUntil([&] { return users->model()->rowCount() == 2; }));

    // Files reads column 0, so it serves for the user list too. The first header click sorts
    // ascending ("dj" before "guest"), and the second click reverses that order.
    WindowNetwork::ClickHeader(users, 0);
    EXPECT_EQ(Files(users), QStringList({"dj", "guest"}));
    EXPECT_TRUE(users->header()->isSortIndicatorShown());
    EXPECT_EQ(users->header()->sortIndicatorSection(), 0);
    EXPECT_EQ(users->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    WindowNetwork::ClickHeader(users, 0);
    EXPECT_EQ(Files(users), QStringList({"guest", "dj"}));
    EXPECT_EQ(users->header()->sortIndicatorOrder(), Qt::DescendingOrder);

    WindowNetwork::ClickRow(users, WindowNetwork::RowOf(users, "dj"));
    ASSERT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 3; }, 20000));
    WindowNetwork::ClickHeader(files, 0);
    // Ascending by name: Amber, Golden, Rain; the next click gives the reverse.
    EXPECT_EQ(Files(files), QStringList({"Amber Sky.mp3", "Golden Hour.mp3", "Rain Song.mp3"}));
    EXPECT_EQ(files->header()->sortIndicatorSection(), 0);
    WindowNetwork::ClickHeader(files, 0);
    EXPECT_EQ(Files(files), QStringList({"Rain Song.mp3", "Golden Hour.mp3", "Amber Sky.mp3"}));
    EXPECT_EQ(files->header()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST(WindowUsers, ContextMenusSendAMessageAndAddAndRemoveAFavourite) {
    WindowNetwork net("127.0.13.5", "127.0.13.6");
    ASSERT_NO_FATAL_FAILURE(StartWithPeerSongs(net));
    TForm1& w = *net.form;
    TOnlineUsersPage* page = w.TabSheet5;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* users = page->UsersOnlineListView;
    ASSERT_TRUE(WaitUntil([&] { return users->model()->rowCount() == 2; }));
    WindowNetwork::ClickRow(users, WindowNetwork::RowOf(users, "dj"));

    // "&Send Message" opens the message window addressed to the selected user.
    ASSERT_NE(page->UsersPopup, nullptr);
    // The popup is looked up by its text, so the test depends on the exact wording with its
    // ampersand.
    QAction* send = MenuAction(page->UsersPopup, "&Send Message");
    ASSERT_NE(send, nullptr);
    send->trigger();
    TSendMess* message = nullptr;
    // Polls for a TSendMess child of the form and keeps the one found in message, so it can be
    // checked once the wait ends.
    ASSERT_TRUE(WaitUntil([&] { return (message = w.findChild<TSendMess*>()) != nullptr; }));
    EXPECT_EQ(message->Nick_Label->text(), "dj");
    EXPECT_TRUE(message->isVisible());
    message->close();

    // dj is still the selected user from the click above, so the favourite added is dj.
    QAction* add = MenuAction(page->UsersPopup, "&Add To Favorites");
    ASSERT_NE(add, nullptr);
    add->trigger();

    // On the Favorites tab the favourite's files are shown on a click; removing the user also
    // empties the files view that showed them.
    TFavoritesPage* favPage = w.TabSheet6;
    w.PageControl1->setCurrentWidget(favPage);
    QTreeView* favs = favPage->FavoritesListView;
    QTreeView* favFiles = favPage->FavoritesFilesListView;
    ASSERT_TRUE(WaitUntil([&] { return favs->model()->rowCount() == 1; }));
    WindowNetwork::ClickRow(favs, 0);
    ASSERT_TRUE(WaitUntil([&] { return favFiles->model()->rowCount() == 3; }, 20000));
    QAction* remove = MenuAction(favPage->FavoritesPopup, "&Remove User");
    ASSERT_NE(remove, nullptr);
    remove->trigger();
    // No wait here: removing the user is expected to empty both views at once.
    EXPECT_EQ(favs->model()->rowCount(), 0);
    EXPECT_EQ(favFiles->model()->rowCount(), 0);
    // net.ui records dialog calls; no ShowMessage means no error was shown. On failure the
    // recorded messages are printed, joined by "|".
    EXPECT_EQ(net.ui.Count("ShowMessage"), 0) << net.ui.Messages().join("|").toStdString();
}

TEST(WindowUsers, AFilesViewSaysWhyItIsEmptyWhenAListWasRefused) {
    WindowNetwork net("127.0.13.9", "127.0.13.10");
    ASSERT_NO_FATAL_FAILURE(StartWithPeerSongs(net));
    TForm1& w = *net.form;
    w.PageControl1->setCurrentWidget(w.TabSheet5);
    QTreeView* files = w.TabSheet5->UsersOnlineFilesListView;
    // The notice is a QLabel named "FilesNotice" that lives on the files view's viewport, and it
    // starts hidden.
    auto* notice = files->viewport()->findChild<QLabel*>("FilesNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible());
    // What the core sets when a peer's list is over the caps.
    w.Core().Transfers().OnlineFilesModel().SetNotice("dj's file list is too large to show.");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), "dj's file list is too large to show.");
    // Plain text format keeps the user's name in the notice from being read as markup.
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    // The label must lie wholly inside the viewport's visible rectangle.
    EXPECT_TRUE(files->viewport()->rect().contains(notice->geometry()));
    // Another user's list replaces it.
    WindowNetwork::ClickRow(w.TabSheet5->UsersOnlineListView,
                            WindowNetwork::RowOf(w.TabSheet5->UsersOnlineListView, "dj"));
    // Loading dj's three files must hide the notice again.
    EXPECT_TRUE(WaitUntil([&] { return files->model()->rowCount() == 3; }, 20000));
    EXPECT_FALSE(notice->isVisible());
}

TEST(WindowUsers, ARoundTripUnderOneMillisecondIsShownAsLessThanOne) {
    WindowNetwork net("127.0.91.15", "127.0.91.16");
    ASSERT_FALSE(net.AddPeerSong("Ping Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    // A peer next door answers within the millisecond; another one does not answer at all.
    w.Core().Ping().SetEchoFunction([&net](const QByteArray& address, int) {
        EchoResult r;
        r.Status = address == net.peer.bind.toLatin1() ? EchoStatus::Reply : EchoStatus::TimedOut;
        r.RoundTripUs = 250;
        return r;
    });
    w.Core().Ping().Apply({true});
    // The search makes dj known, so dj appears both in the user list and in the results.
    ASSERT_TRUE(net.Search("ping song", 1));

    TOnlineUsersPage* page = w.TabSheet5;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* users = page->UsersOnlineListView;
    // The ping time is read from the users model's last column.
    const int pingColumn = users->model()->columnCount() - 1;
    ASSERT_TRUE(WaitUntil([&] {
        // The row is looked up again on every poll, and dj >= 0 covers the time before dj is
        // listed.
        const int dj = WindowNetwork::RowOf(users, "dj");
        return dj >= 0 && users->model()->index(dj, pingColumn).data().toString() == "<1";
    })) << WindowNetwork::ColumnTexts(users, pingColumn).join("|").toStdString();
    // The window itself timed out: no time, as before.
    EXPECT_EQ(
        users->model()->index(WindowNetwork::RowOf(users, "guest"), pingColumn).data().toString(),
        QString());
    QTreeView* results = w.TabSheet1->ResultListView;
    // The single search result shows the same "<1" in its Ping column.
    EXPECT_EQ(WindowNetwork::ColumnTexts(results, TResultListModel::Ping), QStringList{"<1"});
}

} // namespace
