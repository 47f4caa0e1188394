// The Downloads and Uploads tabs while real transfers run against a headless peer.
#include "gui/WindowNetwork.h"

#include "gui/TransfersPage.h"
#include "search/SearchResults.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>

namespace {

const QColor kBar(0, 0, 200);

bool IsBar(QRgb c) {
    return qBlue(c) > 120 && qBlue(c) > qRed(c) + 60 && qBlue(c) > qGreen(c) + 60;
}

// Columns of a cell, as the view shows it now, that hold some of the bar's fill.
int FilledColumns(const QImage& shown, const QRect& cell) {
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
    const int below = view->visualRect(m->index(m->rowCount() - 1, 0)).bottom() + 1;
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
    const TSearchResultRef result = w.Core().Search().SearchResults().SearchResults().value(0);
    ASSERT_TRUE(result && result->User);

    // A path much wider than the "File" column.
    const QString folder = net.saves.Path() + "a folder with a rather long name/and another one";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString local = folder + "/Long Song.mp3";
    w.PageControl1->setCurrentWidget(w.TabSheet2);
    QTreeView* list = w.TabSheet2->downListView;
    QPalette palette = list->palette();
    palette.setColor(QPalette::Highlight, kBar);
    list->setPalette(palette);
    ASSERT_NE(w.Core().Transfers().Download(*result, local), nullptr);

    // Just started: an empty bar with "0 %", nothing under the rows.
    const int row = net.DownloadRow(local);
    ASSERT_GE(row, 0);
    const QRect cell = list->visualRect(list->model()->index(row, TTcpDownload::ColPercent));
    QImage shown = list->viewport()->grab().toImage();
    EXPECT_EQ(net.DownloadCell(local, TTcpDownload::ColPercent), "0 %");
    EXPECT_LE(FilledColumns(shown, cell), 2);
    EXPECT_EQ(MarksBelowRows(list, shown), 0);

    ASSERT_TRUE(
        WaitUntil([&] { return net.DownloadCell(local, TTcpDownload::ColRate) == "Done"; }, 30000));
    EXPECT_EQ(ReadFileBytes(local), song);
    EXPECT_EQ(net.DownloadCell(local, TTcpDownload::ColPercent), "100 %");
    shown = list->viewport()->grab().toImage();
    EXPECT_GE(FilledColumns(shown, cell), cell.width() - 6) << "the bar of a done row is full";
    EXPECT_EQ(MarksBelowRows(list, shown), 0);

    // The cell keeps the whole path for core and console; the view shortens it, the tool tip
    // gives it whole.
    const QModelIndex file = list->model()->index(row, TTcpDownload::ColFile);
    EXPECT_EQ(file.data().toString(), local);
    EXPECT_EQ(file.data(Qt::ToolTipRole).toString(), local);
}

TEST(WindowTransfers, UploadCountersAreWrittenWhenFinishedUploadsAreDisposedOf) {
    WindowNetwork net("127.0.11.3", "127.0.11.4");
    ASSERT_FALSE(net.AddPeerSong("Anything.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    TTcpServer* server = w.Core().Transfers().UploadServer();
    ASSERT_NE(server, nullptr);
    QLabel* destroyed = w.TabSheet3->UploadsDestroyed;
    QLabel* remaining = w.TabSheet3->UploadsRemaining;
    EXPECT_EQ(destroyed->text(), "0");

    // The peer finds the window's own song and downloads it: a real upload.
    Program& peer = *net.peer.program;
    const QString saved = net.peer.home.File("Own Tune.mp3");
    bool found = false;
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        peer.Send("search\tOwn Tune");
        found = !peer.WaitFor(
                         "result\t",
                         [](const QList<QByteArray>& f) { return f.value(2) == "guest"; }, 3000)
                     .isEmpty();
    }
    ASSERT_TRUE(found) << "the peer did not find the window's song";
    peer.Send("download\t1\t" + saved.toUtf8());
    ASSERT_FALSE(peer.WaitFor("download\tdone").isEmpty());

    // The moment the connection is gone, the labels say so: they are written by the clean-up
    // itself, not some time later.
    ASSERT_TRUE(WaitUntil([&] { return server->UploadsDestroyed() >= 1; }, 30000));
    EXPECT_EQ(destroyed->text(), QString::number(server->UploadsDestroyed()));
    EXPECT_EQ(remaining->text(), "0");
    EXPECT_TRUE(server->FinishedUploads().isEmpty());
    // The upload's row stays, ended, until the user clears it.
    EXPECT_EQ(w.TabSheet3->UploadsListView->model()->rowCount(), 1);
    EXPECT_EQ(server->UploadAt(0).State, "done");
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
    const QList<QPushButton*> commands = {page->Button_Abort, page->Button1, page->Button_Play};
    for (QPushButton* b : commands)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();

    ASSERT_TRUE(net.Search("grey", 1));
    const TSearchResultList results = w.Core().Search().SearchResults().ListView().ResultsAt({0});
    ASSERT_EQ(results.size(), 1);
    const QString file = net.saves.File("Grey Song.mp3");
    ASSERT_TRUE(w.Core().Transfers().Download(*results.first(), file));
    ASSERT_TRUE(WaitUntil([&] { return net.DownloadRow(file) >= 0; }));
    w.PageControl1->setCurrentWidget(page);
    WindowNetwork::ClickRow(page->downListView, net.DownloadRow(file));
    for (QPushButton* b : commands)
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    page->downListView->clearSelection();
    for (QPushButton* b : commands)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
}

} // namespace
