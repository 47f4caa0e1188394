// The Search page driven as a person would, against a real directory server and a peer.
#include "common/PageServer.h"
#include "gui/ModalDriver.h"
#include "gui/WindowNetwork.h"

#include "gui/GuiUserInterface.h"
#include "gui/SearchPage.h"
#include "gui/TransfersPage.h"
#include "gui/UsersPage.h"
#include "search/SearchResults.h"
#include "transfer/Downloads.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

// Waits until the Downloads row of a local file reads "Done".
bool WaitDone(WindowNetwork& net, const QString& localFile) {
    return WaitUntil([&] { return net.DownloadCell(localFile, TTcpDownload::ColRate) == "Done"; },
                     30000);
}

// Right-clicks a row of a list as a mouse would: the row is selected and the list's menu opens.
QMenu* OpenContextMenu(QTreeView* view, int row) {
    // The row is clicked first so it is already the selection when the menu opens, as a real right
    // click would leave it; the menu's actions then act on that row.
    WindowNetwork::ClickRow(view, row);
    const QPoint at = WindowNetwork::CellCentre(view, row);
    // The event carries the point both in viewport coordinates and mapped to the screen, and is
    // delivered at once to the viewport, where item views receive their mouse events.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    // The menu is looked up afterwards among the window's children: the first visible one is
    // taken, and null comes back when the click opened none.
    for (QMenu* menu : view->window()->findChildren<QMenu*>())
        if (menu->isVisible()) return menu;
    return nullptr;
}

// Matching is on the exact text, mnemonic ampersand included, so callers pass "&Download" rather
// than "Download"; null when no action has that text.
QAction* ActionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

QString SelectedFile(const QTreeView* view) {
    // Only the File column is asked for, so there is one index per selected row whatever the
    // number of columns.
    const QModelIndexList rows = view->selectionModel()->selectedRows(TResultListModel::File);
    // An empty string when no row or several rows are selected; the sort test relies on exactly
    // one.
    return rows.size() == 1 ? rows.first().data().toString() : QString();
}

// The names a file dialog lists in the folder it shows.
QStringList ListedNames(QFileDialog* dialog) {
    QStringList names;
    // The dialog's own list view is found by its object name; a dialog without one, or one whose
    // model is not set yet, yields an empty list and the caller simply asks again later.
    auto* list = dialog->findChild<QListView*>("listView");
    if (!list || !list->model()) return names;
    // Only the entries directly under the root index are read, which are the files of the folder
    // on show, not those of any other folder the model has loaded.
    const QModelIndex root = list->rootIndex();
    for (int r = 0; r < list->model()->rowCount(root); ++r)
        names << list->model()->index(r, 0, root).data().toString();
    return names;
}

TEST(WindowSearch, AQueryTypedAndEnterShowsThePeersMatchingSongs) {
    // The window and the peer use this address pair, which no other test in these files uses.
    WindowNetwork net("127.0.10.1", "127.0.10.2");
    // An empty result from AddPeerSong means the song could not be written to the peer's shared
    // folder.
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Golden Hour.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();

    // The second argument of Search is the number of results the search must bring: one here,
    // since only "Rain Song.mp3" contains "rain".
    ASSERT_TRUE(net.Search("rain", 1));
    QTreeView* results = w.TabSheet1->ResultListView;
    EXPECT_EQ(WindowNetwork::ColumnTexts(results, TResultListModel::File),
              QStringList({"Rain Song.mp3"}));
    // "dj" is the nick the peer shows in the directory; the window's own shared songs never appear
    // among the results.
    EXPECT_EQ(WindowNetwork::ColumnTexts(results, TResultListModel::User), QStringList({"dj"}));
}

TEST(WindowSearch, ADoubleClickDownloadsTheRowToTheFileNamedInTheSaveDialog) {
    WindowNetwork net("127.0.10.3", "127.0.10.4");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Golden Hour.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("rain", 1));

    // The answer differs from the song's name, so the byte comparison below proves the file was
    // written under the name the dialog returned.
    const QString target = net.saves.File("my rain.mp3");
    // The fake interface hands out the queued answers in turn; queuing before the double-click is
    // needed because the dialog is asked during it.
    net.ui.saveFileAnswers << target;
    WindowNetwork::DoubleClickRow(w.TabSheet1->ResultListView, 0);
    ASSERT_TRUE(WaitDone(net, target));
    EXPECT_EQ(ReadFileBytes(target), net.peerSongs["Rain Song.mp3"]);

    // The dialog proposed the song's name in the folder saved last, and lists MP3 files.
    ASSERT_EQ(net.ui.Count("AskSaveFile"), 1);
    // The call's arguments are read by position: start folder, proposed name, filter.
    const QStringList asked = net.ui.calls.first().args;
    EXPECT_EQ(asked.value(1), net.saves.Path());
    EXPECT_EQ(asked.value(2), "Rain Song.mp3");
    EXPECT_EQ(asked.value(3), "MP3 Files (*.mp3)");
}

TEST(WindowSearch, TheButtonDownloadsTheOneSelectedRowThroughTheSaveDialog) {
    WindowNetwork net("127.0.10.5", "127.0.10.6");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Other Song.mp3", 128, 44100, 1.5).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("song", 2));
    QTreeView* results = w.TabSheet1->ResultListView;

    // RowOf gives a negative row when no row shows that file, hence the check before it is used.
    const int row = WindowNetwork::RowOf(results, "Other Song.mp3");
    ASSERT_GE(row, 0);
    // Greyed until a row is chosen.
    EXPECT_FALSE(w.TabSheet1->Button_Download->isEnabled());
    WindowNetwork::ClickRow(results, row);
    EXPECT_TRUE(w.TabSheet1->Button_Download->isEnabled());
    const QString target = net.saves.File("Other Song.mp3");
    net.ui.saveFileAnswers << target;
    // With one row selected the button asks for a file name, not for a folder, and adds exactly
    // one row to the Downloads list.
    QTest::mouseClick(w.TabSheet1->Button_Download, Qt::LeftButton);
    ASSERT_TRUE(WaitDone(net, target));
    EXPECT_EQ(ReadFileBytes(target), net.peerSongs["Other Song.mp3"]);
    EXPECT_EQ(net.ui.Count("AskSaveFile"), 1);
    EXPECT_EQ(net.ui.Count("AskFolder"), 0);
    EXPECT_EQ(w.TabSheet2->downListView->model()->rowCount(), 1);
}

TEST(WindowSearch, SeveralRowsAskOnceForAFolderAndEachFileGetsAFreeNameThere) {
    WindowNetwork net("127.0.10.7", "127.0.10.8");
    // Two subfolders let the peer share two different files that are both called "Song.mp3".
    ASSERT_TRUE(QDir().mkpath(net.peer.shared.File("one")));
    ASSERT_TRUE(QDir().mkpath(net.peer.shared.File("two")));
    ASSERT_FALSE(net.AddPeerSong("A.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("one/Song.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("two/Song.mp3", 128, 44100, 1.5).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    // ".mp3" matches all three songs, so three results are expected.
    ASSERT_TRUE(net.Search(".mp3", 3));
    QTreeView* results = w.TabSheet1->ResultListView;

    // The folder must exist before it is given as the answer, because the downloads are written
    // into it right away.
    const QString folder = net.saves.File("batch");
    ASSERT_TRUE(QDir().mkpath(folder));
    net.ui.folderAnswers << folder;
    // The focus goes to the list first so that Ctrl+A reaches the view's select-all and not
    // another widget.
    results->setFocus();
    QTest::keyClick(results, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(results->selectionModel()->selectedRows().size(), 3);
    QTest::mouseClick(w.TabSheet1->Button_Download, Qt::LeftButton);

    // One folder question, starting where the last download was saved; no save dialog.
    ASSERT_EQ(net.ui.Count("AskFolder"), 1);
    // The first argument after the call's name is the folder the question starts in.
    EXPECT_EQ(net.ui.calls.first().args.value(1), net.saves.Path());
    EXPECT_EQ(net.ui.Count("AskSaveFile"), 0);

    // The second "Song.mp3" is being written already: its twin gets a number before ".mp3". The
    // bytes go to each song's partial file until it is whole.
    QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (QString& f : files)
        if (f.endsWith(".part")) f.chop(5);
    ASSERT_EQ(files.size(), 3) << files.join(", ").toStdString();
    EXPECT_TRUE(files.contains("A.mp3"));
    EXPECT_TRUE(files.contains("Song.mp3"));
    // One to three digits between "Song" and ".mp3", for instance "Song1.mp3"; exactly one file
    // may carry such a name.
    const QStringList numbered = files.filter(QRegularExpression("^Song\\d{1,3}\\.mp3$"));
    ASSERT_EQ(numbered.size(), 1) << files.join(", ").toStdString();

    const QString dir = folder + "/";
    for (const QString& f : files)
        ASSERT_TRUE(WaitDone(net, dir + f)) << f.toStdString();
    EXPECT_EQ(ReadFileBytes(dir + "A.mp3"), net.peerSongs["A.mp3"]);
    // Which of the two peer files got the plain name and which the numbered one is not fixed, so
    // the contents are compared as sets.
    const QSet<QByteArray> songs{ReadFileBytes(dir + "Song.mp3"),
                                 ReadFileBytes(dir + numbered.first())};
    EXPECT_EQ(songs,
              (QSet<QByteArray>{net.peerSongs["one/Song.mp3"], net.peerSongs["two/Song.mp3"]}));
}

TEST(WindowSearch, TheResultMenuDownloadsAndAddsTheUserWhileOnline) {
    WindowNetwork net("127.0.10.9", "127.0.10.10");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("rain", 1));
    QTreeView* results = w.TabSheet1->ResultListView;

    QMenu* menu = OpenContextMenu(results, 0);
    // The menu is kept, together with its actions, for use after it is hidden, and it is checked
    // again below after the user goes away.
    ASSERT_NE(menu, nullptr) << "no menu on a right click";
    QAction* download = ActionNamed(menu, "&Download");
    QAction* favorite = ActionNamed(menu, "&Add To Favorites");
    ASSERT_TRUE(download && favorite);
    // Hidden before the action is triggered, so the download does not run while a popup is still
    // open.
    menu->hide();

    const QString target = net.saves.File("Rain Song.mp3");
    net.ui.saveFileAnswers << target;
    download->trigger();
    ASSERT_TRUE(WaitDone(net, target));
    EXPECT_EQ(ReadFileBytes(target), net.peerSongs["Rain Song.mp3"]);

    // The user has left: the row stays, but nobody is added.
    ASSERT_EQ(net.peer.program->Quit(), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return !w.Core().Directory().OnlineUsers().FindByNick("dj"); }, 30000));
    ASSERT_EQ(results->model()->rowCount(), 1);
    // Reopening gives back the same menu object, so the action pointers saved above are still
    // valid.
    ASSERT_EQ(OpenContextMenu(results, 0), menu);
    favorite->trigger();
    menu->hide();
    EXPECT_FALSE(w.Core().Directory().Favorites().IsFavorite("dj"));

    // Back online: the same row adds the user, and the Favorites tab lists it.
    ASSERT_NO_FATAL_FAILURE(net.peer.Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return w.Core().Directory().OnlineUsers().FindByNick("dj") != nullptr; }, 30000));
    ASSERT_EQ(OpenContextMenu(results, 0), menu);
    favorite->trigger();
    menu->hide();
    EXPECT_TRUE(w.Core().Directory().Favorites().IsFavorite("dj"));
    // The Favorites tab is brought to the front before its list is read.
    w.PageControl1->setCurrentWidget(w.TabSheet6);
    EXPECT_EQ(WindowNetwork::ColumnTexts(w.TabSheet6->FavoritesListView, 0), QStringList({"dj"}));
}

TEST(WindowSearch, HeaderClicksSortReverseShowTheIndicatorAndANewSearchResets) {
    WindowNetwork net("127.0.10.11", "127.0.10.12");
    // Names and sizes in different orders; sizes of 4 and 5 digits tell numbers from text.
    ASSERT_FALSE(net.AddPeerSong("a.mp3", 128, 44100, 2.0).isEmpty());
    ASSERT_FALSE(net.AddPeerSong("b.mp3", 128, 44100, 0.5).isEmpty());
    ASSERT_FALSE(net.AddPeerSong("c.mp3", 128, 44100, 1.0).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search(".mp3", 3));
    QTreeView* results = w.TabSheet1->ResultListView;
    QHeaderView* header = results->header();
    auto files = [&] {
        return WindowNetwork::ColumnTexts(results, TResultListModel::File).join(' ').toStdString();
    };
    auto indicator = [&] {
        // A negative section means no indicator is set; otherwise the text is the column and its
        // direction, for instance "1 down" for Size descending.
        return header->sortIndicatorSection() < 0
                   ? QString("none")
                   : QString::number(header->sortIndicatorSection()) +
                         (header->sortIndicatorOrder() == Qt::AscendingOrder ? " up" : " down");
    };
    EXPECT_EQ(indicator().toStdString(), "none");
    EXPECT_TRUE(header->isSortIndicatorShown());
    // "a.mp3" is selected before any sort, so each click below can show that the selection follows
    // the file, not the row number.
    WindowNetwork::ClickRow(results, WindowNetwork::RowOf(results, "a.mp3"));

    // Each entry is one header click and what must follow it: File is column 0 and Size column 1,
    // as the indicator strings show, and each further click on the same column flips its
    // direction.
    const struct {
        int column;
        const char* order;
        const char* indicator;
    } clicks[] = {
        {TResultListModel::File, "a.mp3 b.mp3 c.mp3", "0 up"},
        {TResultListModel::Size, "b.mp3 c.mp3 a.mp3", "1 up"},
        {TResultListModel::Size, "a.mp3 c.mp3 b.mp3", "1 down"},
        {TResultListModel::Size, "b.mp3 c.mp3 a.mp3", "1 up"},
    };
    for (const auto& c : clicks) {
        WindowNetwork::ClickHeader(results, c.column);
        EXPECT_EQ(files(), c.order) << c.indicator;
        EXPECT_EQ(indicator().toStdString(), c.indicator);
        // The selection stays on the file chosen, wherever its row went.
        EXPECT_EQ(SelectedFile(results).toStdString(), "a.mp3") << c.indicator;
    }
    // A fifth click leaves Size descending, so the reset below starts from a state that is not the
    // default.
    WindowNetwork::ClickHeader(results, TResultListModel::Size);
    ASSERT_EQ(indicator().toStdString(), "1 down");

    // A new search forgets the order: the same column sorts ascending again.
    ASSERT_TRUE(net.Search(".mp3", 3));
    // The new search clears the indicator; a leftover order would make the next click sort
    // descending.
    EXPECT_EQ(indicator().toStdString(), "none");
    WindowNetwork::ClickHeader(results, TResultListModel::Size);
    EXPECT_EQ(files(), "b.mp3 c.mp3 a.mp3");
    EXPECT_EQ(indicator().toStdString(), "1 up");
}

TEST(WindowSearch, TheSearchButtonReturnsWhenTheSearchEndsAndTheCountSaysNothingFound) {
    WindowNetwork net("127.0.10.13", "127.0.10.14");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    TSearchPage* page = w.TabSheet1;
    // The search has ended once Search is visible again and Stop is hidden.
    auto ended = [&] { return !page->Button_Search->isHidden() && page->Button_Stop->isHidden(); };

    // Zero results are expected, so the search can only end by running out, not by reaching a
    // count.
    ASSERT_TRUE(net.Search("no such tune", 0));
    EXPECT_FALSE(ended());
    // While the search runs the count has no suffix; " - nothing found" is added only once it has
    // ended with no results.
    EXPECT_EQ(page->LabelSongsFound->text(), "(0)");
    ASSERT_TRUE(WaitUntil(ended, 30000));
    EXPECT_EQ(page->LabelSongsFound->text(), "(0) - nothing found");
    EXPECT_FALSE(w.Core().Search().Searching());

    ASSERT_TRUE(net.Search("rain", 1));
    EXPECT_EQ(page->LabelSongsFound->text(), "(1)");
    ASSERT_TRUE(WaitUntil(ended, 30000));
    // A search that found something keeps its bare count after it ends.
    EXPECT_EQ(page->LabelSongsFound->text(), "(1)");
}

TEST(WindowSearch, TheFilterBoxesShowTheirStoredChoice) {
    WindowNetwork net("127.0.10.15", "127.0.10.16");
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    // Index 0 is "no minimum"; indexes out of range stand for no minimum and for the default
    // result count.
    TForm1& w = net.ShowWindow("[General_Options]\r\nMinBitrate=0\r\nMinFrequency=8\r\n"
                               "MinSpeed=42\r\nMaxSearchResultsIndex=-3\r\n");
    TSearchPage* page = w.TabSheet1;
    EXPECT_EQ(page->MinBitrateCombo->currentText(), "(any)");
    EXPECT_EQ(page->MinFreqCombo->currentText(), "44100 Hz");
    EXPECT_EQ(page->MinSpeedCombo->currentText(), "(any)");
    // "100" is shown for an index below zero.
    EXPECT_EQ(page->MaxResultsCombo->currentText(), "100");
}

TEST(WindowSearch, APartlyDownloadedFileIsListedInTheSaveDialogAndContinued) {
    WindowNetwork net("127.0.10.17", "127.0.10.18");
    // The peer's song is kept so that its first half can be written as the partial file.
    const QByteArray song = net.AddPeerSong("Rain Song.mp3", 128, 44100, 2.0);
    ASSERT_FALSE(song.isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    // The real dialogs this time.
    GuiUserInterface gui(&w);
    // The core asks this interface from now on, so the save question opens a real QFileDialog.
    w.Core().SetUserInterface(&gui);
    // Saved under a name of the person's own, beside a file that is no song. (The dialog shows
    // the name it proposes whatever the filter.)
    const QString partial = net.saves.Write("Rain, first half.mp3", song.left(song.size() / 2));
    net.saves.Write("notes.txt", "not a song");
    ASSERT_TRUE(net.Search("rain", 1));

    // Both variables are shared with the callback, which runs while the dialog is open.
    bool listed = false;
    int ticks = 0;
    // The callback looks at the modal widget on show; it returns true only right after it has
    // closed that widget itself.
    ModalDriver driver([&](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            // The property marks a dialog whose answer is already on its way, so later calls do
            // not queue a second one.
            if (dialog->property("quaverAccepted").toBool()) return false;
            const QStringList names = ListedNames(dialog);
            if (names.contains("Rain, first half.mp3")) {
                listed = true;
                EXPECT_FALSE(names.contains("notes.txt"));
                dialog->setProperty("quaverAccepted", true);
                // The name typed and accepted in one go: the dialog puts its proposed name
                // back by itself once the folder is read.
                QTimer::singleShot(0, dialog, [dialog] {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    ASSERT_NE(name, nullptr);
                    name->setText("Rain, first half.mp3");
                    // Return in the name box accepts the dialog.
                    QTest::keyClick(name, Qt::Key_Return);
                });
            } else if (++ticks > 1000) {
                dialog->reject(); // not listed within ten seconds
                return true;
            }
            return false;
        }
        // Replacing it means continuing it: the download appends.
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // Yes is clicked rather than the box being accepted, so the answer given is known to
            // be Yes.
            box->button(QMessageBox::Yes)->click();
            return true;
        }
        return false;
    });
    // The double-click opens the modal dialogs, and the driver works them, before the checks below
    // read listed.
    WindowNetwork::DoubleClickRow(w.TabSheet1->ResultListView, 0);
    ASSERT_TRUE(listed) << "the partly downloaded file was not offered";
    // The download goes to the partial file itself, and after resuming it must hold the whole
    // song.
    ASSERT_TRUE(WaitDone(net, partial));
    EXPECT_EQ(ReadFileBytes(partial), song);
    // The core is handed back the fake interface before gui, a local, is destroyed at the end of
    // the test.
    w.Core().SetUserInterface(&net.ui);
}

// The save and folder dialogs show a folder whose files block when read (/proc's kmsg): they
// list it and stay usable, since a file's type is told by its name, never by its first bytes.
TEST(WindowSearch, TheFileDialogsShowAFolderOfFilesThatBlockWhenRead) {
    // The test skips itself where /proc/kmsg does not exist.
    if (!QFileInfo::exists("/proc/kmsg")) GTEST_SKIP() << "no /proc/kmsg here";
    // No parent window is given here; the dialogs are opened on their own.
    GuiUserInterface gui;
    // The same check runs once for the save dialog and once for the folder dialog.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "save");
        bool listed = false;
        int ticks = 0;
        ModalDriver driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog) return false;
            const QStringList names = ListedNames(dialog);
            // "self" and "kmsg" are both entries of /proc, so either one shows the folder was
            // listed.
            listed = names.contains("self") || names.contains("kmsg");
            // The dialog is rejected in both cases, so the call returns; after 500 calls without a
            // listing it gives up.
            if (listed || ++ticks > 500) {
                dialog->reject();
                return true;
            }
            return false;
        });
        const QString chosen =
            folder ? gui.AskFolder("Download Folder", "/proc")
                   : gui.AskSaveFile("Save As", "/proc", "song.mp3", "MP3 Files (*.mp3)");
        // A rejected dialog gives back an empty choice.
        EXPECT_TRUE(chosen.isEmpty());
        EXPECT_TRUE(listed) << "the dialog did not list /proc";
    }
}

TEST(WindowSearch, ADoubleClickOnAWebRowDownloadsItsSong) {
    WindowNetwork net("127.0.47.1", "127.0.47.2");
    // A web server on its own loopback address: one engine's result page and the song it links.
    PageServer web("127.0.47.3");
    const QByteArray song = ReadFileBytes(FixturePath("transfer/fixtures/web-song.mp3"));
    // The fixture's size is checked first, because the Size cell is later expected to show exactly
    // that number.
    ASSERT_EQ(song.size(), 48900);
    web.pages["/music/rain.mp3"] = song;
    // The page has a header row and one row whose link points at the song on the same server; the
    // link text becomes the result's file name.
    web.pages["/board?search=rain"] = "<table><tr><td bgcolor=\"#A40000\">Song</td></tr>\r\n"
                                      "<tr><td><a href=\"" +
                                      web.Base() +
                                      "/music/rain.mp3\">Rain From The Web.mp3</a></td></tr>\r\n"
                                      "</table>\r\n";
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    // All three engines point at the local server; the board base ends in "?search=", so the query
    // "rain" asks for the page stored above.
    TForm1& w = net.ShowWindow("SearchTheWeb=1\r\nMp3BotHost=" + web.Base() +
                               "\r\nAudioFindHost=" + web.Base() +
                               "\r\nMp3BoardBase=" + web.Base() + "/board?search=\r\n");
    // The peer's row and the web's row side by side.
    ASSERT_TRUE(net.Search("rain", 2));
    QTreeView* results = w.TabSheet1->ResultListView;
    // The row is looked up by its User column, which reads "The Web" for a web result.
    const int row = WindowNetwork::RowOf(results, "The Web", TResultListModel::User);
    ASSERT_GE(row, 0);
    EXPECT_EQ(results->model()->index(row, 0).data().toString(), "Rain From The Web.mp3");

    // Chosen alone it can be downloaded, but its user cannot become a favourite.
    WindowNetwork::ClickRow(results, row);
    EXPECT_TRUE(w.TabSheet1->Button_Download->isEnabled());
    EXPECT_TRUE(w.TabSheet1->Download1->isEnabled());
    // Download stays allowed while Add To Favorites is greyed for this row.
    EXPECT_FALSE(w.TabSheet1->AddToFavorites2->isEnabled());

    const QString target = net.saves.File("rain from the web.mp3");
    net.ui.saveFileAnswers << target;
    WindowNetwork::DoubleClickRow(results, row);
    ASSERT_TRUE(WaitDone(net, target));
    EXPECT_EQ(ReadFileBytes(target), song);
    // The last call is the save question, whose proposed name is the link text, not the name of
    // the file in the URL.
    EXPECT_EQ(net.ui.calls.last().args.value(2), "Rain From The Web.mp3");
    EXPECT_EQ(net.DownloadCell(target, TTcpDownload::ColSize), "48900");
    EXPECT_EQ(net.DownloadCell(target, TTcpDownload::ColPercent), "100 %");
    // Once the row reads Done, no partial file is left beside the song.
    EXPECT_FALSE(QFileInfo::exists(target + ".part"));
}

} // namespace
