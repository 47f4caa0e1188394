#include "common/TestUtil.h"

#include "directory/OnlineUsers.h"
#include "search/SearchResults.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// A directory of three users, as the server lists them: nick, address, port, connection type.
class ResultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(users.AddUser("#anna##10.0.0.1#12#300#5001#7"));
        ASSERT_TRUE(users.AddUser("#bob##10.0.0.2#3#40#5002#0"));
        ASSERT_TRUE(users.AddUser("#Carl##10.0.0.3#3#40#5003#9"));
        users.FindByNick("bob")->Ping = 87;
        results.SetOnlineUsers(&users);
    }
    static QByteArray Payload(const QByteArray& name, const QList<QByteArray>& lines) {
        QByteArray p = name + '\r';
        for (const QByteArray& l : lines)
            p += l + '\r';
        return p;
    }

    TempDataFolder data;
    TOnlineUsers users;
    TSearchResults results;
};

TEST_F(ResultsTest, APeerHitBecomesARow) {
    results.AddSearchResult(
        Payload("anna", {"C:\\Mp3\\Beatles\\Help.mp3\t3000000\t128\t44100\tStereo"}));
    ASSERT_EQ(results.SearchResults().size(), 1);
    ASSERT_EQ(results.ListView().Count(), 1);
    EXPECT_EQ(results.ListView().RowCells(0),
              (QStringList{"Help.mp3", "3000000", "128", "44", "anna", "DSL", "", "Beatles"}));
    EXPECT_EQ(results.ListView().ResultAt(0), results.SearchResults()[0]);
    EXPECT_EQ(results.SearchResults()[0]->User, users.FindByNick("anna"));

    // kHz rounds to nearest; the ping shows once measured.
    results.AddSearchResult(
        Payload("bob", {"\\x\\y.mp3\t1\t64\t22050\tMono", "\\x\\z.mp3\t1\t64\t11025\tMono"}));
    EXPECT_EQ(results.ListView().RowCells(1),
              (QStringList{"y.mp3", "1", "64", "22", "bob", "Don't Know", "87", "x"}));
    EXPECT_EQ(results.ListView().Cell(2, TResultListModel::KHz), "11");
}

TEST_F(ResultsTest, TheLimitAndUnknownSendersDecideWhatIsKept) {
    results.SetMaxSearchResults(3);
    QSignalSpy rows(&results.ListView(), &TResultListModel::RowAdded);
    // The sender's name matches without case; one LF after the name is allowed.
    results.AddSearchResult("CARL\r\nC:\\a.mp3\t1\t1\t1\tMono\rC:\\b.mp3\t1\t1\t1\tMono\r");
    ASSERT_EQ(results.SearchResults().size(), 2);
    EXPECT_EQ(results.SearchResults()[0]->User, users.FindByNick("Carl"));
    // A user not online: the result counts but gets no row.
    results.AddSearchResult(Payload("zed", {"C:\\c.mp3\t1\t1\t1\tMono"}));
    EXPECT_EQ(results.SearchResults().size(), 3);
    EXPECT_EQ(results.SearchResults()[2]->User, nullptr);
    EXPECT_EQ(rows.size(), 2);
    // Full: what comes now is dropped.
    results.AddSearchResult(Payload("anna", {"C:\\d.mp3\t1\t1\t1\tMono"}));
    EXPECT_EQ(results.SearchResults().size(), 3);
    EXPECT_EQ(results.ListView().Count(), 2);
}

TEST_F(ResultsTest, PayloadShapes) {
    const struct {
        const char* payload;
        int results;
    } cases[] = {
        {"anna\rC:\\a.mp3\rC:\\b.mp3\r", 2},
        {"anna\rC:\\a.mp3\rC:\\b.mp3", 1}, // the last line has no CR
        {"anna", 0},                       // no CR at all
        {"anna\r", 0},                     // a name only
        // What is left must hold at least three bytes: a line of one byte at the end is no
        // song line.
        {"anna\rab\rc\r", 1},
        {"anna\r\r\rxy\r", 3}, // empty lines are still lines
        {"\rC:\\a.mp3\r", 1},  // no name: no user
    };
    for (const auto& c : cases) {
        results.Clear();
        results.AddSearchResult(QByteArray(c.payload));
        EXPECT_EQ(results.SearchResults().size(), c.results) << c.payload;
    }
}

TEST_F(ResultsTest, ALineTheSameUserOfferedAlreadyIsOneRow) {
    // A peer answers every request that reaches it: a wish of the same words brings its lines a
    // second time. Another user's copy, or another file of the user, is still a row of its own.
    const QByteArray help = "C:\\Mp3\\Help.mp3\t3000000\t128\t44100\tStereo";
    const QByteArray yesterday = "C:\\Mp3\\Yesterday.mp3\t2000000\t128\t44100\tStereo";
    results.AddSearchResult(Payload("anna", {help, yesterday}));
    results.AddSearchResult(Payload("anna", {help, yesterday}));
    results.AddSearchResult(Payload("ANNA", {help}));
    EXPECT_EQ(results.ListView().Count(), 2);
    results.AddSearchResult(Payload("bob", {help}));
    results.AddSearchResult(Payload("anna", {help + "x"}));
    EXPECT_EQ(results.SearchResults().size(), 4);
    EXPECT_EQ(results.ListView().Count(), 4);
    // A new search shows the same lines again.
    results.Clear();
    results.AddSearchResult(Payload("anna", {help}));
    EXPECT_EQ(results.ListView().Count(), 1);
}

TEST_F(ResultsTest, EachRowKeepsItsOwnResult) {
    // Two users offer a file of the same name: each row leads to its own user, also after a
    // sort has moved the rows.
    results.AddSearchResult(Payload("anna", {"C:\\a\\Same.mp3\t100\t128\t44100\tStereo"}));
    results.AddSearchResult(Payload("bob", {"D:\\b\\Same.mp3\t200\t128\t44100\tStereo"}));
    SortListViewByColumn(results.ListView(), TResultListModel::Size, true);
    SortListViewByColumn(results.ListView(), TResultListModel::Size, true); // reversed: bob first
    EXPECT_EQ(results.ListView().Cell(0, TResultListModel::User), "bob");
    EXPECT_EQ(results.ListView().ResultAt(0)->User, users.FindByNick("bob"));
    EXPECT_EQ(results.ListView().ResultAt(0)->FullName(), QByteArray("D:\\b\\Same.mp3"));
    const TSearchResultList picked = results.ListView().ResultsAt({1, 0, 7});
    ASSERT_EQ(picked.size(), 2);
    EXPECT_EQ(picked[0]->User, users.FindByNick("anna"));
    EXPECT_EQ(picked[1]->User, users.FindByNick("bob"));
    // A web row has no peer result.
    results.ListView().AddRow({"web.mp3", "", "", "", "The Web"});
    EXPECT_EQ(results.ListView().ResultAt(2), nullptr);
    EXPECT_EQ(results.ListView().RowCells(2).size(), TResultListModel::ColumnCount);
}

QStringList Column(const TResultListModel& m, int column) {
    QStringList cells;
    for (int r = 0; r < m.Count(); ++r)
        cells << m.Cell(r, column);
    return cells;
}

TEST(ResultSort, TextAndNumbersEmptyCellsLowest) {
    TResultListModel m;
    const QList<QStringList> rows = {
        {"beta", "300", "", "", "", "", "12"},
        {"Alpha", "20", "", "", "", "", ""},
        {"gamma", "1000", "", "", "", "", "5"},
        {"alpha", "4000000000", "", "", "", "", "n/a"},
    };
    for (const QStringList& r : rows)
        m.AddRow(r);

    SortListViewByColumn(m, TResultListModel::Size, true);
    EXPECT_EQ(Column(m, 1), (QStringList{"20", "300", "1000", "4000000000"}));
    EXPECT_EQ(m.Tag(), TResultListModel::Size);
    SortListViewByColumn(m, TResultListModel::Size, true);
    EXPECT_EQ(Column(m, 1), (QStringList{"4000000000", "1000", "300", "20"}));

    // Cells that are no number (no ping yet) come before every number.
    SortListViewByColumn(m, TResultListModel::Ping, true);
    const QStringList pings = Column(m, 6);
    EXPECT_EQ(pings.mid(2), (QStringList{"5", "12"}));
    EXPECT_TRUE(QStringList(pings.mid(0, 2)).contains(""));
    EXPECT_TRUE(QStringList(pings.mid(0, 2)).contains("n/a"));

    // Text ignores case; equal cells keep the order they had.
    SortListViewByColumn(m, TResultListModel::File, false);
    EXPECT_EQ(Column(m, 0), (QStringList{"alpha", "Alpha", "beta", "gamma"}));
}

TEST_F(ResultsTest, PeerRowsSortByTheirResultsValues) {
    // Sizes past 32 bits, kHz as shown (44100 and 44000 both show 44 and keep their order), a
    // size that is no number and pings measured later, with "none yet" before every number.
    results.AddSearchResult(Payload("anna", {"C:\\a.mp3\t4000000000\t128\t44100\tStereo",
                                             "C:\\b.mp3\t300\t64\t48000\tStereo"}));
    results.AddSearchResult(Payload("bob", {"C:\\c.mp3\tbig\t320\t44000\tStereo"}));
    results.AddSearchResult(Payload("Carl", {"C:\\d.mp3\t20\t96\t22050\tMono"}));
    results.ListView().SetPingByAddress("10.0.0.1", 900);
    results.ListView().SetPingByAddress("10.0.0.3", 5);
    results.ListView().SetPingByAddress("10.0.0.2", 0); // no answer: bob's 87 goes
    const auto files = [this] {
        QStringList out;
        for (int r = 0; r < results.ListView().Count(); ++r)
            out << results.ListView().Cell(r, TResultListModel::File);
        return out;
    };
    const struct {
        int column;
        QStringList order;
    } cases[] = {
        {TResultListModel::Size, {"c.mp3", "d.mp3", "b.mp3", "a.mp3"}},
        {TResultListModel::Kbps, {"b.mp3", "d.mp3", "a.mp3", "c.mp3"}},
        {TResultListModel::KHz, {"d.mp3", "a.mp3", "c.mp3", "b.mp3"}},
        {TResultListModel::Ping, {"c.mp3", "d.mp3", "a.mp3", "b.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        SortListViewByColumn(results.ListView(), TResultListModel::File, false);
        SortListViewByColumn(results.ListView(), c.column, true);
        EXPECT_EQ(files(), c.order);
    }
    EXPECT_EQ(results.ListView().RowCells(0),
              (QStringList{"c.mp3", "big", "320", "44", "bob", "Don't Know", "", "C:"}));
    EXPECT_EQ(results.ListView().Cell(2, TResultListModel::Ping), "900");
    EXPECT_EQ(results.ListView()
                  .data(results.ListView().index(0, TResultListModel::Size), Qt::TextAlignmentRole)
                  .toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
}

TEST_F(ResultsTest, ANewSearchResetsTheSortColumn) {
    results.AddSearchResult(
        Payload("anna", {"C:\\b.mp3\t2\t1\t1\tMono", "C:\\a.mp3\t1\t1\t1\tMono"}));
    SortListViewByColumn(results.ListView(), TResultListModel::Size, true);
    EXPECT_EQ(results.ListView().Cell(0, TResultListModel::Size), "1");
    QSignalSpy count(&results.ListView(), &TResultListModel::CountChanged);
    results.Clear();
    EXPECT_EQ(results.ListView().Count(), 0);
    EXPECT_EQ(count.last()[0].toInt(), 0);
    results.AddSearchResult(
        Payload("anna", {"C:\\b.mp3\t2\t1\t1\tMono", "C:\\a.mp3\t1\t1\t1\tMono"}));
    // The same column sorts ascending again instead of reversing.
    SortListViewByColumn(results.ListView(), TResultListModel::Size, true);
    EXPECT_EQ(results.ListView().Cell(0, TResultListModel::Size), "1");
}

TEST(ResultSort, SelectedRowsMoveWithTheSortAndItsDirectionIsReported) {
    TResultListModel rows;
    rows.AddRow({"b.mp3", "20"});
    rows.AddRow({"a.mp3", "100"});
    rows.AddRow({"c.mp3", "3"});
    // What a view's selection holds on to.
    const QPersistentModelIndex chosen(rows.index(1, TResultListModel::File));
    QSignalSpy order(&rows, &TResultListModel::SortChanged);

    SortListViewByColumn(rows, TResultListModel::Size, true);
    EXPECT_EQ(chosen.row(), 2);
    EXPECT_EQ(chosen.data().toString(), "a.mp3");
    SortListViewByColumn(rows, TResultListModel::Size, true);
    EXPECT_EQ(chosen.row(), 0);
    EXPECT_EQ(chosen.data().toString(), "a.mp3");
    SortListViewByColumn(rows, TResultListModel::File, false);
    EXPECT_EQ(chosen.row(), 0);
    rows.SetTag(-1); // a new search
    rows.SetTag(-1);

    QList<QPair<int, bool>> reported;
    for (const QList<QVariant>& args : order)
        reported.append({args[0].toInt(), args[1].toBool()});
    EXPECT_EQ(reported, (QList<QPair<int, bool>>{{TResultListModel::Size, false},
                                                 {TResultListModel::Size, true},
                                                 {TResultListModel::File, false},
                                                 {-1, false}}));
}

TEST(SearchChoices, IndexesMapToValues) {
    EXPECT_EQ(SearchChoices::MinBitrateItems().size(), 13);
    EXPECT_EQ(SearchChoices::MinFrequencyItems().size(), 10);
    EXPECT_EQ(SearchChoices::MinSpeedItems(),
              (QStringList{"(any)", "14.4k", "28.8k", "56.6k", "ISDN 56k", "ISDN 128k", "Cable",
                           "DSL", "T1", "T3"}));
    EXPECT_EQ(SearchChoices::MaxResultsItems().size(), 7);
    const struct {
        int index, kbps, kHz, max;
    } cases[] = {
        {-1, 0, 0, 100},   {0, 0, 0, 25},     {2, 24, 11, 100},  {6, 64, 24, 500},
        {8, 112, 44, 100}, {9, 128, 48, 100}, {12, 256, 0, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SearchChoices::MinBitrate(c.index), c.kbps) << c.index;
        EXPECT_EQ(SearchChoices::MinFrequencyKHz(c.index), c.kHz) << c.index;
        EXPECT_EQ(SearchChoices::MaxResults(c.index), c.max) << c.index;
    }
    // Every item's text names its value.
    for (int i = 1; i < 13; ++i)
        EXPECT_TRUE(SearchChoices::MinBitrateItems()[i].startsWith(
            QString::number(SearchChoices::MinBitrate(i)) + " "));
}

} // namespace
