// The Downloads and Uploads tabs while real transfers run against a headless peer.
#include "gui/WindowNetwork.h"

#include "gui/TransfersPage.h"
#include "search/SearchResults.h"
#include "transfer/DownloadTarget.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include "gui/ListViews.h"
#include "gui/SearchPage.h"
#include "gui/TransferDelegates.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTest>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>

namespace {

// This colour is set as the list's Highlight colour below; pixels that IsBar accepts inside the
// Percent cell are then taken as the bar's fill.
const QColor kBar(0, 0, 200);

bool IsBar(QRgb c) {
    // The match has a margin so that smoothed edges of the bar still count while grey and black
    // text does not: (20, 20, 180) passes, but (150, 150, 200) fails because 200 is not above 150
    // + 60.
    return qBlue(c) > 120 && qBlue(c) > qRed(c) + 60 && qBlue(c) > qGreen(c) + 60;
}

// Columns of a cell, as the view shows it now, that hold some of the bar's fill.
int FilledColumns(const QImage& shown, const QRect& cell) {
    // Each x position counts once, as soon as one of its pixels is bar-coloured, so the result is
    // between 0 and the cell's width.
    int filled = 0;
    for (int x = cell.left(); x <= cell.right(); ++x)
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            if (IsBar(shown.pixel(x, y))) {
                ++filled;
                break;
            }
    return filled;
}

// Pixels of the viewport below the last row that are not the list's background.
int MarksBelowRows(const QTreeView* view, const QImage& shown) {
    const QAbstractItemModel* m = view->model();
    // The first y under the last row's rectangle. With no rows the index is invalid and its
    // rectangle is empty (bottom -1), so the count starts at y 0 and covers the whole viewport.
    const int below = view->visualRect(m->index(m->rowCount() - 1, 0)).bottom() + 1;
    // Pixels are compared exactly, so any pixel that differs from the background in the least,
    // smoothed or not, counts as a mark.
    const QRgb base = view->palette().color(QPalette::Base).rgba();
    int marks = 0;
    for (int y = below; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixel(x, y) != base) ++marks;
    return marks;
}

TEST(WindowTransfers, ADownloadFillsItsBarInItsCellAndEndsDoneWithAFullBar) {
    WindowNetwork net("127.0.11.1", "127.0.11.2");
    const QByteArray song = net.AddPeerSong("Long Song.mp3", 128, 44100, 4.0);
    ASSERT_FALSE(song.isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("long", 1));
    // value(0) gives a null reference when the list is empty, hence the check before it is
    // dereferenced.
    const TSearchResultRef result = w.Core().Search().SearchResults().SearchResults().value(0);
    ASSERT_TRUE(result && result->User);

    // A path much wider than the "File" column.
    const QString folder = net.saves.Path() + "a folder with a rather long name/and another one";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString local = folder + "/Long Song.mp3";
    w.PageControl1->setCurrentWidget(w.TabSheet2);
    QTreeView* list = w.TabSheet2->downListView;
    QPalette palette = list->palette();
    // The palette is set before the download starts, so its bar is painted in kBar from the first
    // frame.
    palette.setColor(QPalette::Highlight, kBar);
    list->setPalette(palette);
    // The download is started through the core with a local path of its own, so no save dialog is
    // involved.
    ASSERT_NE(w.Core().Transfers().Download(*result, local), nullptr);

    // Just started: an empty bar with "0 %", nothing under the rows.
    const int row = net.DownloadRow(local);
    ASSERT_GE(row, 0);
    // The cell is measured once; the single row stays in place while the download runs.
    const QRect cell = list->visualRect(list->model()->index(row, TTcpDownload::ColPercent));
    QImage shown = list->viewport()->grab().toImage();
    EXPECT_EQ(net.DownloadCell(local, TTcpDownload::ColPercent), "0 %");
    // Up to two coloured columns are tolerated for a bar at 0 %.
    EXPECT_LE(FilledColumns(shown, cell), 2);
    EXPECT_EQ(MarksBelowRows(list, shown), 0);

    ASSERT_TRUE(
        WaitUntil([&] { return net.DownloadCell(local, TTcpDownload::ColRate) == "Done"; }, 30000));
    EXPECT_EQ(ReadFileBytes(local), song);
    EXPECT_EQ(net.DownloadCell(local, TTcpDownload::ColPercent), "100 %");
    shown = list->viewport()->grab().toImage();
    // A full bar may leave up to six columns of the cell uncovered.
    EXPECT_GE(FilledColumns(shown, cell), cell.width() - 6) << "the bar of a done row is full";
    EXPECT_EQ(MarksBelowRows(list, shown), 0);

    // The cell keeps the whole path for core and console; the view shortens it, the tool tip
    // gives it whole.
    const QModelIndex file = list->model()->index(row, TTcpDownload::ColFile);
    // The display text is the full local path; only the painting shortens it.
    EXPECT_EQ(file.data().toString(), local);
    EXPECT_EQ(file.data(Qt::ToolTipRole).toString(), local);
}

TEST(WindowTransfers, UploadCountersAreWrittenWhenFinishedUploadsAreDisposedOf) {
    WindowNetwork net("127.0.11.3", "127.0.11.4");
    ASSERT_FALSE(net.AddPeerSong("Anything.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    // Finished uploads are counted and disposed of by the upload server that this row belongs to.
    TTcpServer* server = w.Core().Transfers().UploadServer();
    ASSERT_NE(server, nullptr);
    QLabel* destroyed = w.TabSheet3->UploadsDestroyed;
    QLabel* remaining = w.TabSheet3->UploadsRemaining;
    EXPECT_EQ(destroyed->text(), "0");

    // The peer finds the window's own song and downloads it: a real upload.
    Program& peer = *net.peer.program;
    // The peer saves into its own home folder, apart from the window's files.
    const QString saved = net.peer.home.File("Own Tune.mp3");
    bool found = false;
    // The search is sent again, up to 20 times and waiting up to 3000 each time, until a result
    // line arrives whose third field is the user "guest".
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        peer.Send("search\tOwn Tune");
        found = !peer.WaitFor(
                         "result\t",
                         [](const QList<QByteArray>& f) { return f.value(2) == "guest"; }, 3000)
                     .isEmpty();
    }
    ASSERT_TRUE(found) << "the peer did not find the window's song";
    // The peer's command takes the result number and the local path, separated by tabs.
    peer.Send("download\t1\t" + saved.toUtf8());
    ASSERT_FALSE(peer.WaitFor("download\tdone").isEmpty());

    // The moment the connection is gone, the labels say so: they are written by the clean-up
    // itself, not some time later.
    ASSERT_TRUE(WaitUntil([&] { return server->UploadsDestroyed() >= 1; }, 30000));
    EXPECT_EQ(destroyed->text(), QString::number(server->UploadsDestroyed()));
    EXPECT_EQ(remaining->text(), "0");
    // Disposed uploads leave the server's list of finished ones.
    EXPECT_TRUE(server->FinishedUploads().isEmpty());
    // The upload's row stays, ended, until the user clears it.
    EXPECT_EQ(w.TabSheet3->UploadsListView->model()->rowCount(), 1);
    // Row 0 is the only upload, and its state has stayed "done" after the clean-up.
    EXPECT_EQ(server->UploadAt(0).State, "done");
    // The labels are hidden although their text is kept up to date, which is why it was checked
    // above.
    EXPECT_TRUE(destroyed->isHidden());
    EXPECT_TRUE(remaining->isHidden());
}

TEST(WindowTransfers, TheDownloadCommandsAreGreyedUntilARowIsSelected) {
    WindowNetwork net("127.0.11.20", "127.0.11.21");
    ASSERT_FALSE(net.AddPeerSong("Grey Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    TDownloadsPage* page = w.TabSheet2;
    w.PageControl1->setCurrentWidget(page);
    // These three buttons need a selected row, so all are greyed while nothing is selected.
    const QList<QPushButton*> commands = {page->Button_Abort, page->Button1, page->Button_Play};
    for (QPushButton* b : commands)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();

    ASSERT_TRUE(net.Search("grey", 1));
    // The result is taken from the list view's row 0, as the page would hand it to a download.
    const TSearchResultList results = w.Core().Search().SearchResults().ListView().ResultsAt({0});
    ASSERT_EQ(results.size(), 1);
    const QString file = net.saves.File("Grey Song.mp3");
    ASSERT_TRUE(w.Core().Transfers().Download(*results.first(), file));
    ASSERT_TRUE(
        WaitUntil([&] { return net.DownloadCell(file, TTcpDownload::ColRate) == "Done"; }, 30000));
    // The Downloads tab is brought to the front again before its row is clicked.
    w.PageControl1->setCurrentWidget(page);
    WindowNetwork::ClickRow(page->downListView, net.DownloadRow(file));
    // A finished row can be played; there is nothing left to abort or keep for later.
    EXPECT_TRUE(page->Button_Play->isEnabled());
    EXPECT_FALSE(page->Button_Abort->isEnabled());
    EXPECT_FALSE(page->Button1->isEnabled());
    // Clearing the selection greys all three again.
    page->downListView->clearSelection();
    for (QPushButton* b : commands)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
}

// Downloads every result of a search into the saves folder and waits until each row is done;
// the local files in the order of the results.
QStringList DownloadAll(WindowNetwork& net, const QString& query, int count) {
    // The window of this network is needed to reach its core.
    TForm1& w = *net.form;
    // Any failure yields an empty list: a search that does not bring count results, a download the
    // core refuses, or rows not all done within the limit.
    if (!net.Search(query, count)) return {};
    QStringList files;
    for (const TSearchResultRef& result : w.Core().Search().SearchResults().SearchResults()) {
        // Each file is named after its result's name in the saves folder.
        const QString file = net.saves.File(QString::fromUtf8(result->FileName));
        if (!w.Core().Transfers().Download(*result, file)) return {};
        files << file;
    }
    const bool done = WaitUntil(
        [&] {
            for (const QString& f : files)
                if (!net.DownloadCell(f, TTcpDownload::ColRate).startsWith("Done")) return false;
            return true;
        },
        30000);
    return done ? files : QStringList();
}

TEST(WindowTransfers, AHeaderClickSortsTheListsNumbersAsNumbers) {
    WindowNetwork net("127.0.11.40", "127.0.11.41");
    // About 9.6 kB, 32 kB and 112 kB: as text "112..." would come first and "96..." last.
    ASSERT_FALSE(net.AddPeerSong("Sortme Mid.mp3", 128, 44100, 2.0).isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Sortme Big.mp3", 128, 44100, 7.0).isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Sortme Small.mp3", 128, 44100, 0.6).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    const QStringList files = DownloadAll(net, "sortme", 3);
    ASSERT_EQ(files.size(), 3);
    w.PageControl1->setCurrentWidget(w.TabSheet2);
    QTreeView* list = w.TabSheet2->downListView;

    auto sizes = [&] {
        QList<qint64> out;
        for (const QString& text : WindowNetwork::ColumnTexts(list, TTcpDownload::ColSize))
            out << text.toLongLong();
        return out;
    };
    auto names = [&] {
        QStringList out;
        for (const QString& path : WindowNetwork::ColumnTexts(list, TTcpDownload::ColFile))
            out << QFileInfo(path).completeBaseName();
        return out;
    };
    WindowNetwork::ClickHeader(list, TTcpDownload::ColSize);
    EXPECT_EQ(names(), QStringList({"Sortme Small", "Sortme Mid", "Sortme Big"}));
    QList<qint64> shown = sizes();
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << names().join(", ").toStdString();
    EXPECT_TRUE(list->header()->isSortIndicatorShown());
    EXPECT_EQ(list->header()->sortIndicatorSection(), TTcpDownload::ColSize);
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);

    // The same header again: the other way round.
    WindowNetwork::ClickHeader(list, TTcpDownload::ColSize);
    EXPECT_EQ(names(), QStringList({"Sortme Big", "Sortme Mid", "Sortme Small"}));
    EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::DescendingOrder);

    // The selection moves with its row, and a command acts on the row the person chose.
    WindowNetwork::ClickRow(list, 2);
    WindowNetwork::ClickHeader(list, TTcpDownload::ColFile);
    EXPECT_EQ(names(), QStringList({"Sortme Big", "Sortme Mid", "Sortme Small"}));
    WindowNetwork::ClickHeader(list, TTcpDownload::ColSize);
    ASSERT_EQ(SelectedRows(list), QList<int>({0}));
    // The recorded calls are cleared, so Files() below lists only what Play opens.
    net.ui.Clear();
    QTest::mouseClick(w.TabSheet2->Button_Play, Qt::LeftButton);
    EXPECT_EQ(net.ui.Files(), QStringList({net.saves.File("Sortme Small.mp3")}));

    // The Uploads list sorts in its model as well.
    w.PageControl1->setCurrentWidget(w.TabSheet3);
    QTreeView* uploads = w.TabSheet3->UploadsListView;
    WindowNetwork::ClickHeader(uploads, TTcpServer::ColBytesDone);
    // The upload model itself holds the sort column.
    EXPECT_EQ(w.Core().Transfers().UploadServer()->Model()->SortColumn(), TTcpServer::ColBytesDone);
    EXPECT_EQ(uploads->header()->sortIndicatorSection(), TTcpServer::ColBytesDone);
}

TEST(WindowTransfers, ADamagedSongIsMarkedAndItsStateIsNotCutShort) {
    WindowNetwork net("127.0.11.42", "127.0.11.43");
    // The song is written with damage directly into the peer's shared folder.
    const QByteArray broken =
        WindowNetwork::WriteBrokenSong(net.peer.shared.File("Broken Song.mp3"), 43);
    ASSERT_FALSE(broken.isEmpty());
    // The song is not added through AddPeerSong, so its bytes are recorded here by hand.
    net.peerSongs.insert("Broken Song.mp3", broken);
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    // A fixed window size gives the list a known width to widen the state column in.
    w.resize(800, 600);
    ASSERT_TRUE(net.Search("broken", 1));
    const TSearchResultRef result = w.Core().Search().SearchResults().SearchResults().value(0);
    ASSERT_TRUE(result && result->User);
    const QString local = net.saves.File("Broken Song.mp3");
    w.PageControl1->setCurrentWidget(w.TabSheet2);
    ASSERT_NE(w.Core().Transfers().Download(*result, local), nullptr);
    // Only this exact text counts; the row must end Done with its damage at 50 %.
    ASSERT_TRUE(WaitUntil(
        [&] { return net.DownloadCell(local, TTcpDownload::ColRate) == "Done, damaged at 50 %"; },
        30000));

    QTreeView* list = w.TabSheet2->downListView;
    const QModelIndex state = list->model()->index(net.DownloadRow(local), TTcpDownload::ColRate);
    // The state column draws through TStateDelegate; null would mean a different delegate draws
    // this cell.
    auto* delegate = qobject_cast<TStateDelegate*>(list->itemDelegateForIndex(state));
    ASSERT_NE(delegate, nullptr);
    // The complaint is the tool tip's text as well, as checked at the end.
    EXPECT_EQ(delegate->ComplaintAt(state), "broken frames from 50 %");

    // The column is as wide as the marked text asks, so nothing of it is cut.
    QStyleOptionViewItem option;
    // The option is built from the viewport and the list, as the view prepares it, so the size
    // hint matches what the view asks for.
    option.initFrom(list->viewport());
    option.widget = list;
    const int needed = delegate->sizeHint(option, state).width();
    const int icon = list->style()->pixelMetric(QStyle::PM_SmallIconSize);
    // The marked cell needs room for its text plus a small icon.
    EXPECT_GE(needed, list->fontMetrics().horizontalAdvance("Done, damaged at 50 %") + icon);
    // The column may widen after the row changes, so its width is waited for rather than read
    // once.
    EXPECT_TRUE(WaitUntil([&] { return list->columnWidth(TTcpDownload::ColRate) >= needed; }))
        << list->columnWidth(TTcpDownload::ColRate) << " < " << needed;

    // The cell shows the mark's colour, and hovering it says where the damage lies.
    const QRect cell = list->visualRect(state);
    const QImage shown = list->viewport()->grab().toImage();
    const QColor mark = TStateDelegate::MarkColour(list->palette());
    // A pixel counts when each channel lies within 40 of the mark colour; more than ten such
    // pixels must be found.
    int marked = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            if (qAbs(c.red() - mark.red()) < 40 && qAbs(c.green() - mark.green()) < 40 &&
                qAbs(c.blue() - mark.blue()) < 40)
                ++marked;
        }
    EXPECT_GT(marked, 10);
    const QPoint at = cell.center();
    // The tool tip event is delivered at once to the viewport at the cell's centre, and
    // QToolTip::text reads what the tool tip then shows.
    QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), "broken frames from 50 %");
    // The tool tip is hidden so it does not stay on show for the tests that follow.
    QToolTip::hideText();
}

TEST(WindowTransfers, EnterPlaysAFinishedRowAndDeleteAndAbortAskFirst) {
    WindowNetwork net("127.0.11.44", "127.0.11.45");
    ASSERT_FALSE(net.AddPeerSong("Keys Done.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Keys Later.mp3", 128, 44100, 3.0).isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("keys", 2));
    TSearchResultRef done, later;
    for (const TSearchResultRef& r : w.Core().Search().SearchResults().SearchResults())
        (r->FileName.startsWith("Keys Done") ? done : later) = r;
    ASSERT_TRUE(done && later);
    const QString doneFile = net.saves.File("Keys Done.mp3");
    const QString laterFile = net.saves.File("Keys Later.mp3");
    TDownloads& downloads = *w.Core().Transfers().Downloads();
    ASSERT_TRUE(w.Core().Transfers().Download(*done, doneFile));
    ASSERT_TRUE(WaitUntil(
        [&] { return net.DownloadCell(doneFile, TTcpDownload::ColRate) == "Done"; }, 30000));
    // Kept for later before a byte came: a row that is not finished and stays so.
    ASSERT_TRUE(w.Core().Transfers().Download(*later, laterFile));
    // With true the row ends as "Resume Later" rather than aborted, as the wait below checks.
    downloads.AbortDownload(laterFile, true);
    ASSERT_TRUE(WaitUntil(
        [&] { return net.DownloadCell(laterFile, TTcpDownload::ColRate) == "Resume Later"; }));

    // Entering the tab puts the focus on the list, not on a button a stray key would press.
    TDownloadsPage* page = w.TabSheet2;
    // Switching to another tab and back enters the Downloads tab again, which is what moves the
    // focus.
    w.PageControl1->setCurrentWidget(w.TabSheet1);
    w.PageControl1->setCurrentWidget(page);
    EXPECT_EQ(page->focusWidget(), page->downListView);
    QTreeView* list = page->downListView;

    // Enter plays a finished row; on a row under way it plays nothing.
    net.ui.Clear();
    WindowNetwork::ClickRow(list, net.DownloadRow(laterFile));
    QTest::keyClick(list, Qt::Key_Return);
    // Return on the unfinished row opens nothing.
    EXPECT_TRUE(net.ui.Files().isEmpty());
    WindowNetwork::ClickRow(list, net.DownloadRow(doneFile));
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(net.ui.Files(), QStringList({doneFile}));

    // Delete and Abort ask; No keeps the row as it was.
    for (const bool viaKey : {true, false}) {
        SCOPED_TRACE(viaKey ? "Delete" : "Abort");
        net.ui.Clear();
        // A single No is queued for the one question each pass asks.
        net.ui.yesNoAnswers = {false};
        WindowNetwork::ClickRow(list, net.DownloadRow(laterFile));
        if (viaKey)
            QTest::keyClick(list, Qt::Key_Delete);
        else
            QTest::mouseClick(page->Button_Abort, Qt::LeftButton);
        ASSERT_EQ(net.ui.Count("AskYesNo"), 1);
        EXPECT_TRUE(net.ui.calls.first().args.value(1).contains("Keys Later.mp3"))
            << net.ui.calls.first().args.value(1).toStdString();
        // Pending events run first, so a row changed despite the No would show in the cell read
        // next.
        QCoreApplication::processEvents();
        EXPECT_EQ(net.DownloadCell(laterFile, TTcpDownload::ColRate), "Resume Later");
        // The finished song is left alone by a question about the other row.
        EXPECT_TRUE(QFileInfo::exists(doneFile));
    }
}

TEST(WindowTransfers, EveryStateEnablesTheActionsItAllows) {
    using A = TDownloadsPage::Actions;
    // Resume, Abort, ResumeLater, Remove, OpenFolder, Play.
    const struct {
        QStringList states;
        A allowed;
    } cases[] = {
        {{"queued"}, A{false, true, true, false, true, false}},
        {{"connecting"}, A{false, true, true, false, true, false}},
        {{"receiving"}, A{false, true, true, false, true, false}},
        {{"waiting"}, A{true, true, true, true, true, false}},
        {{"resumelater"}, A{true, true, false, true, true, false}},
        {{"done"}, A{false, false, false, true, true, true}},
        {{"aborted"}, A{false, false, false, true, true, false}},
        {{}, A{}},
        // A selection allows what any of its rows allows; each command takes the rows it fits.
        {{"done", "receiving"}, A{false, true, true, true, true, true}},
        {{"aborted", "resumelater"}, A{true, true, false, true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.states.join(",").toStdString());
        // ActionsFor is asked directly, without a window, so each state's rule is checked on its
        // own.
        const A got = TDownloadsPage::ActionsFor(c.states);
        EXPECT_EQ(got.Resume, c.allowed.Resume);
        EXPECT_EQ(got.Abort, c.allowed.Abort);
        EXPECT_EQ(got.ResumeLater, c.allowed.ResumeLater);
        EXPECT_EQ(got.Remove, c.allowed.Remove);
        EXPECT_EQ(got.OpenFolder, c.allowed.OpenFolder);
        EXPECT_EQ(got.Play, c.allowed.Play);
    }
}

// The buttons of the Downloads tab as the actions they stand for.
TDownloadsPage::Actions ButtonsShown(const TDownloadsPage* page) {
    // The buttons are listed in the field order of TDownloadsPage::Actions, so the result can be
    // compared with ActionsFor.
    return {page->Button_Resume->isEnabled(),     page->Button_Abort->isEnabled(),
            page->Button1->isEnabled(),           page->Button_Remove->isEnabled(),
            page->Button_OpenFolder->isEnabled(), page->Button_Play->isEnabled()};
}

TEST(WindowTransfers, ResumeAbortRemoveAndClearActOnTheRowsTheirStatesAllow) {
    WindowNetwork net("127.0.11.46", "127.0.11.47");
    ASSERT_FALSE(net.AddPeerSong("Act Resume.mp3", 128, 44100, 2.0).isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Act Abort.mp3", 128, 44100, 2.0).isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Act Keep.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("act", 3));
    QMap<QString, TSearchResultRef> results;
    for (const TSearchResultRef& r : w.Core().Search().SearchResults().SearchResults())
        results.insert(QString::fromUtf8(r->FileName), r);
    ASSERT_EQ(results.size(), 3);
    TDownloads& downloads = *w.Core().Transfers().Downloads();
    TDownloadsPage* page = w.TabSheet2;
    QTreeView* list = page->downListView;
    w.PageControl1->setCurrentWidget(page);
    auto file = [&](const char* name) { return net.saves.File(name); };
    // state reads the download's state by the row its local file is shown in.
    auto state = [&](const char* name) { return downloads.StateAt(net.DownloadRow(file(name))); };

    // Two rows kept for later before a byte came, one song downloaded whole.
    for (const char* name : {"Act Resume.mp3", "Act Abort.mp3"}) {
        ASSERT_TRUE(w.Core().Transfers().Download(*results.value(name), file(name)));
        downloads.AbortDownload(file(name), true);
        // Each row is waited on before the next one is started.
        ASSERT_TRUE(WaitUntil([&] { return state(name) == "resumelater"; })) << name;
    }
    ASSERT_TRUE(
        w.Core().Transfers().Download(*results.value("Act Keep.mp3"), file("Act Keep.mp3")));
    ASSERT_TRUE(WaitUntil([&] { return state("Act Keep.mp3") == "done"; }, 30000));

    // The buttons follow the selected row's state.
    WindowNetwork::ClickRow(list, net.DownloadRow(file("Act Resume.mp3")));
    // Actions are compared as a whole with ==, so any single button out of line fails the check.
    EXPECT_TRUE(ButtonsShown(page) == TDownloadsPage::ActionsFor({"resumelater"}));
    EXPECT_TRUE(page->ResumeNow1->isEnabled());
    // Clear Finished depends on the whole list, not on the selected row.
    EXPECT_TRUE(page->Button_Clear->isEnabled()) << "a done row is there to clear";

    // Resume Now continues a row kept for later, to the whole song.
    QTest::mouseClick(page->Button_Resume, Qt::LeftButton);
    // Resume Now continues the download over the network, so the wait is long.
    ASSERT_TRUE(WaitUntil([&] { return state("Act Resume.mp3") == "done"; }, 30000))
        << state("Act Resume.mp3").toStdString();
    EXPECT_EQ(ReadFileBytes(file("Act Resume.mp3")), net.peerSongs.value("Act Resume.mp3"));

    // Abort on a row kept for later asks; Yes ends it and deletes its partial file.
    const QString part = DownloadTarget::PartFileOf(file("Act Abort.mp3"));
    ASSERT_TRUE(QFileInfo::exists(part));
    WindowNetwork::ClickRow(list, net.DownloadRow(file("Act Abort.mp3")));
    net.ui.Clear();
    net.ui.yesNoAnswers = {true};
    QTest::mouseClick(page->Button_Abort, Qt::LeftButton);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 1);
    ASSERT_TRUE(WaitUntil([&] { return state("Act Abort.mp3") == "aborted"; }));
    EXPECT_FALSE(QFileInfo::exists(part));
    // Neither the partial file nor a whole song is left under the name.
    EXPECT_FALSE(QFileInfo::exists(file("Act Abort.mp3")));
    EXPECT_TRUE(ButtonsShown(page) == TDownloadsPage::ActionsFor({"aborted"}));

    // Open Folder shows where a row's file lies.
    net.ui.Clear();
    // Open Folder acts on the row still selected, the aborted one.
    QTest::mouseClick(page->Button_OpenFolder, Qt::LeftButton);
    ASSERT_EQ(net.ui.Files().size(), 1);
    // The paths are compared in canonical form, so different spellings of the same folder compare
    // equal.
    EXPECT_EQ(QFileInfo(net.ui.Files().first()).canonicalFilePath(),
              QFileInfo(net.saves.Path()).canonicalFilePath());

    // Remove takes a done row off the list after asking; its file stays.
    WindowNetwork::ClickRow(list, net.DownloadRow(file("Act Keep.mp3")));
    net.ui.Clear();
    net.ui.yesNoAnswers = {true};
    QTest::mouseClick(page->Button_Remove, Qt::LeftButton);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 1);
    // DownloadRow gives -1 once no row shows the file.
    EXPECT_EQ(net.DownloadRow(file("Act Keep.mp3")), -1);
    EXPECT_EQ(ReadFileBytes(file("Act Keep.mp3")), net.peerSongs.value("Act Keep.mp3"));

    // Clear Finished takes the done and aborted rows, selected or not; the files stay.
    list->clearSelection();
    ASSERT_TRUE(page->Button_Clear->isEnabled());
    QTest::mouseClick(page->Button_Clear, Qt::LeftButton);
    // The aborted "Act Abort" and the done "Act Resume" rows are taken, which empties the list, as
    // "Act Keep" was removed above.
    EXPECT_EQ(list->model()->rowCount(), 0);
    // Once no finished row is left, Clear greys itself.
    EXPECT_FALSE(page->Button_Clear->isEnabled());
    EXPECT_EQ(ReadFileBytes(file("Act Resume.mp3")), net.peerSongs.value("Act Resume.mp3"));
}

TEST(WindowTransfers, DeleteOnAFinishedRowAsksToRemoveIt) {
    WindowNetwork net("127.0.11.48", "127.0.11.49");
    ASSERT_FALSE(net.AddPeerSong("Del Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    const QStringList files = DownloadAll(net, "del", 1);
    ASSERT_EQ(files.size(), 1);
    TDownloadsPage* page = w.TabSheet2;
    w.PageControl1->setCurrentWidget(page);
    // No comes first, so the same row is still there for the Yes pass.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        net.ui.Clear();
        net.ui.yesNoAnswers = {yes};
        WindowNetwork::ClickRow(page->downListView, net.DownloadRow(files[0]));
        QTest::keyClick(page->downListView, Qt::Key_Delete);
        ASSERT_EQ(net.ui.Count("AskYesNo"), 1);
        // The question names the file by its name alone, in quotes, not by its full path.
        EXPECT_TRUE(net.ui.calls.first().args.value(1).startsWith("Remove \"Del Song.mp3\""))
            << net.ui.calls.first().args.value(1).toStdString();
        // The row stays after No and is gone after Yes.
        EXPECT_EQ(net.DownloadRow(files[0]) >= 0, !yes);
        // Removing never deletes the downloaded file.
        EXPECT_TRUE(QFileInfo::exists(files[0]));
    }
}

TEST(WindowTransfers, AnUploadIsStoppedAfterAskingThenGreyedAndCleared) {
    WindowNetwork net("127.0.11.50", "127.0.11.51");
    // Large enough that the limit keeps it running while the test looks at it.
    const QString song = net.AddLongSharedSong("Long Upload.mp3");
    ASSERT_FALSE(song.isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    // UploadLimit is given to the window's stored options.
    TForm1& w = net.ShowWindow("UploadLimit=16\r\n");
    TUploadsPage* page = w.TabSheet3;
    w.PageControl1->setCurrentWidget(page);
    QTreeView* list = page->UploadsListView;
    TTcpServer* server = w.Core().Transfers().UploadServer();
    ASSERT_NE(server, nullptr);
    // Before any upload the totals read as zero bytes in zero files.
    EXPECT_EQ(page->LabelTotals->text(), TUploadsPage::TotalsText(0, 0));
    EXPECT_FALSE(page->Button_StopUpload->isEnabled());
    EXPECT_FALSE(page->Button_ClearUploads->isEnabled());

    QTcpSocket peer;
    // A raw socket asks the window for the song as a peer would, which creates the upload's row.
    ASSERT_TRUE(net.RequestUpload(peer, song));
    ASSERT_EQ(list->model()->rowCount(), 1);
    WindowNetwork::ClickRow(list, 0);
    EXPECT_TRUE(page->Button_StopUpload->isEnabled());

    // No keeps it running.
    net.ui.Clear();
    // Two answers are queued for the two clicks below: No first, then Yes.
    net.ui.yesNoAnswers = {false, true};
    QTest::mouseClick(page->Button_StopUpload, Qt::LeftButton);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 1);
    // After No the upload still runs.
    EXPECT_TRUE(server->IsUploadRunning(0));
    // Yes stops it; the row stays, ended and greyed.
    QTest::mouseClick(page->Button_StopUpload, Qt::LeftButton);
    EXPECT_EQ(net.ui.Count("AskYesNo"), 2);
    ASSERT_TRUE(WaitUntil([&] { return server->UploadAt(0).State == "stopped"; }));
    EXPECT_FALSE(server->IsUploadRunning(0));
    // The socket may be closed already; otherwise it is waited for.
    EXPECT_TRUE(peer.state() == QAbstractSocket::UnconnectedState ||
                WaitUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_FALSE(page->Button_StopUpload->isEnabled());
    EXPECT_TRUE(page->Button_ClearUploads->isEnabled());

    // The ended row is drawn in the palette's disabled text colour.
    const QColor greyed(0, 170, 0);
    QPalette palette = list->palette();
    palette.setColor(QPalette::Disabled, QPalette::Text, greyed);
    palette.setColor(QPalette::Active, QPalette::Text, Qt::black);
    palette.setColor(QPalette::Inactive, QPalette::Text, Qt::black);
    list->setPalette(palette);
    // The selection is cleared so the highlight does not paint over the row's text colour.
    list->clearSelection();
    const QRect cell = list->visualRect(list->model()->index(0, TTcpServer::ColBytesDone));
    const QImage shown = list->viewport()->grab().toImage();
    int grey = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x) {
            const QColor c = shown.pixelColor(x, y);
            // A pixel counts when it is strongly green with little red and blue, which is near the
            // disabled colour (0, 170, 0) but not black.
            if (c.green() > 120 && c.red() < 90 && c.blue() < 90) ++grey;
        }
    EXPECT_GT(grey, 5) << "the ended row's text is not greyed";

    // The totals say what was sent; Clear Finished takes the ended row.
    EXPECT_TRUE(WaitUntil([&] { return server->Totals().Bytes > 0; }));
    // The label is built by the same TotalsText function from the server's totals, so only the
    // numbers are checked.
    EXPECT_EQ(page->LabelTotals->text(),
              TUploadsPage::TotalsText(server->Totals().Bytes, server->Totals().Files));
    QTest::mouseClick(page->Button_ClearUploads, Qt::LeftButton);
    EXPECT_EQ(list->model()->rowCount(), 0);
    // With no ended row left, Clear Finished greys itself.
    EXPECT_FALSE(page->Button_ClearUploads->isEnabled());
}

} // namespace
