/*
 * Checks that TTransferProgress, watching a downloads list and an uploads list, gathers cell
 * changes and, once its interval is over, tells one line per moving row with that row's latest
 * texts. Lists builds the two models with their column headers, plus a watcher whose callback
 * records each told line in Told, and connects them. The test then changes rows, runs the event
 * loop until the lines come, and calls Flush to see that an unchanged state tells nothing.
 */
#include "headless/TransferProgress.h"

#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

struct Lists {
    TTransferListModel Downloads{
        {"File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]"}};
    TTransferListModel Uploads{{"User", "%", "Rate", "Size", "Bytes", "File"}};
    QList<QStringList> Told;
    // The 20 passed here is the interval; changes made within it wait for its end.
    TTransferProgress Progress{[this](const QStringList& f) { Told << f; }, 20};
    Lists() { Progress.Watch(&Downloads, &Uploads); }
};

} // namespace

TEST(TransferProgress, TellsEachMovingRowOnceAndOnlyWhileItMoves) {
    Lists l;
    const quint64 moving = l.Downloads.AddRow({"/save/a.mp3", "1000", "0 %", "DSL"});
    const quint64 queued = l.Downloads.AddRow({"/save/b.mp3", "2000", "0 %", "ISDN"});
    const quint64 done = l.Downloads.AddRow({"/save/c.mp3", "3000", "0 %", "T1"});
    const quint64 gone = l.Downloads.AddRow({"/save/d.mp3", "4000", "0 %", "T1"});
    // Several changes of one row within an interval are told once, with the last texts.
    for (const char* p : {"10 %", "20 %", "42 %"}) {
        l.Downloads.SetCell(moving, TTcpDownload::ColPercent, p);
        l.Downloads.SetCell(moving, TTcpDownload::ColRate, "12.34 kb/s");
        l.Downloads.SetCell(moving, TTcpDownload::ColTimeLeft, "00:00:07");
    }
    // A queued row, a finished row and a removed row also change cells here, yet none of them is
    // told.
    l.Downloads.SetCell(queued, TTcpDownload::ColRate, "Queued...");
    l.Downloads.SetCell(done, TTcpDownload::ColPercent, "100 %");
    l.Downloads.SetCell(done, TTcpDownload::ColRate, "Done, damaged at 63 %");
    l.Downloads.SetCell(gone, TTcpDownload::ColRate, "1.00 kb/s");
    l.Downloads.RemoveRowById(gone);
    const quint64 upload = l.Uploads.AddRow({"bob", "0 %", "0.0 kb/s", "5000", "0", "x\\y.mp3"});
    l.Uploads.SetCell(upload, TTcpServer::ColBytesDone, "2500");
    l.Uploads.SetCell(upload, TTcpServer::ColPercent, "50 %");
    EXPECT_TRUE(l.Told.isEmpty()) << "nothing is told before the interval is over";

    QElapsedTimer clock;
    clock.start();
    // Waits up to 5 s for the two lines, pumping events in 10 ms slices.
    while (l.Told.size() < 2 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // One more pass lets any third line arrive, so the count check below would catch it.
    QCoreApplication::processEvents();
    ASSERT_EQ(l.Told.size(), 2) << l.Told.value(2).join(' ').toStdString();
    // The download line gives file, size, percent, speed, then the last rate and time left. The
    // upload line puts user and file first, then bytes done, size, percent and rate.
    EXPECT_EQ(l.Told[0], (QStringList{"progress", "/save/a.mp3", "1000", "42 %", "DSL",
                                      "12.34 kb/s", "00:00:07"}));
    EXPECT_EQ(l.Told[1],
              (QStringList{"uploadprogress", "bob", "x\\y.mp3", "2500", "5000", "50 %", "0.0 kb/s"}));

    // Nothing moved: nothing more is told.
    l.Told.clear();
    l.Progress.Flush();
    EXPECT_TRUE(l.Told.isEmpty());
}
