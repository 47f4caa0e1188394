// A header click on the Downloads and Uploads lists: numbers sort as numbers, whatever unit
// their cells show, and state words stand before them.
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include <gtest/gtest.h>

namespace {

struct SortCase {
    const char* name;
    bool uploads; // the Uploads list, else Downloads
    int column;
    QStringList cells;      // the column's cells, top to bottom
    QStringList ascending;  // after one click
    QStringList descending; // after a second click
};

QStringList Column(const TTransferListModel& m, int column) {
    QStringList out;
    for (int r = 0; r < m.Count(); ++r)
        out << m.CellAt(r, column);
    return out;
}

TEST(TransferListSort, AClickSortsEveryNumberColumnByItsNumberAndASecondClickTurnsItRound) {
    const SortCase cases[] = {
        {"download sizes",
         false,
         TTcpDownload::ColSize,
         {"900", "3840626", "12000", "3840625"},
         {"900", "12000", "3840625", "3840626"},
         {"3840626", "3840625", "12000", "900"}},
        {"download shares",
         false,
         TTcpDownload::ColPercent,
         {"9 %", "100 %", "63 %", "0 %"},
         {"0 %", "9 %", "63 %", "100 %"},
         {"100 %", "63 %", "9 %", "0 %"}},
        // A state word holds no number: the rows without one come first, in their order.
        {"download rates",
         false,
         TTcpDownload::ColRate,
         {"1523.58 kb/s", "Done", "9.50 kb/s", "Queued...", "123.45 kb/s", "Done, damaged at 5 %"},
         {"Done", "Queued...", "Done, damaged at 5 %", "9.50 kb/s", "123.45 kb/s", "1523.58 kb/s"},
         {"1523.58 kb/s", "123.45 kb/s", "9.50 kb/s", "Done", "Queued...", "Done, damaged at 5 %"}},
        {"download times left",
         false,
         TTcpDownload::ColTimeLeft,
         {"00:10:00", "100:00:00", "", "00:09:59", "99:59:59", "01:00:00"},
         {"", "00:09:59", "00:10:00", "01:00:00", "99:59:59", "100:00:00"},
         {"100:00:00", "99:59:59", "01:00:00", "00:10:00", "00:09:59", ""}},
        {"download files by name",
         false,
         TTcpDownload::ColFile,
         {"/m/b.mp3", "/m/A.mp3", "/m/10.mp3", "/m/9.mp3"},
         {"/m/10.mp3", "/m/9.mp3", "/m/A.mp3", "/m/b.mp3"},
         {"/m/b.mp3", "/m/A.mp3", "/m/9.mp3", "/m/10.mp3"}},
        {"upload shares",
         true,
         TTcpServer::ColPercent,
         {"50 %", "5 %", "100 %"},
         {"5 %", "50 %", "100 %"},
         {"100 %", "50 %", "5 %"}},
        {"upload rates",
         true,
         TTcpServer::ColRate,
         {"10.00 kb/s", "0.0 kb/s", "9.99 kb/s"},
         {"0.0 kb/s", "9.99 kb/s", "10.00 kb/s"},
         {"10.00 kb/s", "9.99 kb/s", "0.0 kb/s"}},
        {"upload sizes",
         true,
         TTcpServer::ColSize,
         {"5000", "40000", "700"},
         {"700", "5000", "40000"},
         {"40000", "5000", "700"}},
        {"upload bytes done",
         true,
         TTcpServer::ColBytesDone,
         {"2048", "10240", "0"},
         {"0", "2048", "10240"},
         {"10240", "2048", "0"}},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.name);
        TDownloads downloads;
        TTcpServer server;
        TTransferListModel& m = c.uploads ? *server.Model() : *downloads.Model();
        for (const QString& cell : c.cells) {
            QStringList row(m.columnCount());
            row[c.column] = cell;
            m.AddRow(row);
        }
        m.SortByColumn(c.column);
        EXPECT_EQ(Column(m, c.column), c.ascending);
        EXPECT_EQ(m.SortColumn(), c.column);

        // The second click sorts the other way; rows without a number go last then.
        m.SortByColumn(c.column);
        EXPECT_EQ(Column(m, c.column), c.descending);
    }
}

TEST(TransferListSort, TheRowsKeepTheirIdsAndCellsWhenSorted) {
    TDownloads downloads;
    TTransferListModel& m = *downloads.Model();
    const quint64 big = m.AddRow({"/m/big.mp3", "9000000", "10 %"});
    const quint64 small = m.AddRow({"/m/small.mp3", "1000", "90 %"});
    m.SortByColumn(TTcpDownload::ColSize);
    EXPECT_EQ(m.IndexOf(small), 0);
    EXPECT_EQ(m.IndexOf(big), 1);
    // A transfer writes to its row by id after the sort: the cell lands in its own row.
    m.SetCell(big, TTcpDownload::ColPercent, "11 %");
    EXPECT_EQ(m.CellAt(1, TTcpDownload::ColFile), "/m/big.mp3");
    EXPECT_EQ(m.CellAt(1, TTcpDownload::ColPercent), "11 %");
    EXPECT_EQ(m.CellAt(0, TTcpDownload::ColPercent), "90 %");
}

} // namespace
