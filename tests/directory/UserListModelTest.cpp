// The Online Users and Favorites lists: their rows, their sorting, and which favourites show.
#include "directory/UserListModel.h"
#include "directory/Favorites.h"

#include "base/IniFile.h"
#include "common/TestUtil.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Fills a directory with four users whose song counts hold a tie (bob and dan both at 20) and a
// nick with a capital letter. It returns the same object so that a call can feed Rebuild directly.
TOnlineUsers& Directory(TOnlineUsers& users) {
    for (const char* line : {"+#ann#-#10.0.0.1#100#5#6000#7", "+#bob#-#10.0.0.2#20#1#6001#9",
                             "+#Cy#-#10.0.0.3#3#0#6002#0", "+#dan#-#10.0.0.4#20#2#6003#3"})
        EXPECT_TRUE(users.AddUser(line));
    // Pings are set after the lines are added because a parsed record always starts with ping 0;
    // bob and dan keep 0, which shows as an empty cell.
    users.FindByNick("ann")->Ping = 120;
    users.FindByNick("Cy")->Ping = 7;
    return users;
}

// Reads one column top to bottom through Cell, i.e. in the model's current row order after any
// sort.
QStringList Column(const TUserListModel& model, int column) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.Cell(row, column);
    return out;
}

TEST(UserListModelTest, RowsShowTheRecords) {
    TOnlineUsers users;
    TUserListModel model(TUserListModel::OnlineUsers);
    model.Rebuild(Directory(users).Users());
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(Column(model, 0), QStringList({"ann", "bob", "Cy", "dan"}));
    // The names come from each line's last field: 7 gives DSL, 9 gives T3, 0 gives Don't Know and
    // 3 gives 56.6k.
    EXPECT_EQ(Column(model, 1), QStringList({"DSL", "T3", "Don't Know", "56.6k"}));
    // A ping of 0 shows as an empty cell, not as "0".
    EXPECT_EQ(Column(model, 4), QStringList({"120", "", "7", ""}));
    EXPECT_EQ(model.data(model.index(0, 2), Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(model.headerData(4, Qt::Horizontal).toString(), "Ping [msec]");
}

// Each case clicks a column twice to get ascending and then fully reversed order, then rebuilds
// and clicks once more.
TEST(UserListModelTest, ColumnClicksSortAndReverse) {
    TOnlineUsers users;
    Directory(users);
    const struct {
        TUserListModel::Kind kind;
        int column;
        QStringList firstClick; // nicks in order
    } cases[] = {
        {TUserListModel::OnlineUsers, 0, {"ann", "bob", "Cy", "dan"}}, // text, without case
        {TUserListModel::OnlineUsers, 2, {"Cy", "bob", "dan", "ann"}}, // numbers; ties keep order
        // Empty pings sort below every number.
        {TUserListModel::OnlineUsers, 4, {"bob", "dan", "Cy", "ann"}},
        {TUserListModel::Favorites, 2, {"ann", "bob", "dan", "Cy"}}, // text: "100" before "20"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        TUserListModel model(c.kind);
        model.Rebuild(users.Users());
        model.SortByColumn(c.column);
        EXPECT_EQ(Column(model, 0), c.firstClick);
        model.SortByColumn(c.column);
        // The reverse flips the whole list, ties included, so dan comes before bob.
        QStringList reversed(c.firstClick.rbegin(), c.firstClick.rend());
        EXPECT_EQ(Column(model, 0), reversed);
        // A rebuild forgets the sort: the same column sorts ascending again.
        model.Rebuild(users.Users());
        model.SortByColumn(c.column);
        EXPECT_EQ(Column(model, 0), c.firstClick);
    }
}

TEST(FavoritesTest, MarksInSettingsAndShowsOnlyThoseOnline) {
    TempDataFolder data;
    TIniFile ini(data.File("Quaver.ini"));
    TFavorites favorites(ini);
    TOnlineUsers users;
    Directory(users);

    // Marking writes "1" under the nick in the Favorites section of the settings file.
    EXPECT_TRUE(favorites.AddUserToFavorites("bob"));
    EXPECT_TRUE(favorites.AddUserToFavorites("dan"));
    EXPECT_TRUE(favorites.AddUserToFavorites("zed")); // offline: stored, not listed
    // Unmarking a marked nick writes "0" rather than deleting the key.
    favorites.RemoveFavorite("dan");
    EXPECT_EQ(ini.ReadString("Favorites", "dan", ""), "0");
    EXPECT_EQ(ini.ReadString("Favorites", "bob", ""), "1");
    favorites.RemoveFavorite("ann"); // never marked: nothing written
    EXPECT_EQ(ini.ReadString("Favorites", "ann", "absent"), "absent");

    // A value written by hand: "2" reads as marked, "0" as not.
    ini.WriteString("Favorites", "Cy", "2");
    ini.WriteString("Favorites", "ann", "0");
    QStringList online;
    // Online walks the directory in order and keeps users whose stored mark reads as set: bob
    // ("1") and Cy ("2") are kept, while dan and ann ("0") and offline zed are dropped.
    for (const TOnlineUserPtr& u : favorites.Online(users))
        online << QString::fromUtf8(u->Nick);
    EXPECT_EQ(online, QStringList({"bob", "Cy"}));

    EXPECT_TRUE(favorites.AddUserToFavorites("dan"));
    EXPECT_EQ(ini.ReadString("Favorites", "dan", ""), "1");
    // A nick that would read back as another key is refused.
    EXPECT_FALSE(favorites.AddUserToFavorites("a=b"));
    EXPECT_FALSE(favorites.IsFavorite("a=b"));
    EXPECT_FALSE(favorites.IsFavorite("a"));
}

// Every cell of every row, row by row.
QList<QStringList> Rows(const TUserListModel& model) {
    QList<QStringList> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        QStringList cells;
        for (int c = 0; c < TUserListModel::ColumnCount; ++c)
            cells << model.Cell(row, c);
        out << cells;
    }
    return out;
}

TOnlineUsers& LongDirectory(TOnlineUsers& users, int count, const QByteArray& prefix) {
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(users.AddUser(
            "+#" + prefix + QByteArray::number(i) + "#-#10.0." + QByteArray::number(i / 200) + "." +
            QByteArray::number(i % 200) + "#" + QByteArray::number(i * 7) + "#" +
            QByteArray::number(i % 13) + "#6000#" + QByteArray::number(i % 10)));
    users.FindByNick(prefix + "3")->Ping = 45;
    return users;
}

TEST(UserListModelTest, ALongListArrivesInSlicesWithTheRowsOfOnePiece) {
    TOnlineUsers users;
    LongDirectory(users, 23, "n");
    TUserListModel whole(TUserListModel::OnlineUsers);
    whole.SetSliceRows(1000);
    whole.Rebuild(users.Users());
    ASSERT_EQ(whole.rowCount(), 23);
    ASSERT_FALSE(whole.Filling());

    TUserListModel sliced(TUserListModel::OnlineUsers);
    // With slices of 5 rows, 23 rows arrive as one reset holding 5 rows, then appends of 5, 5, 5
    // and 3.
    sliced.SetSliceRows(5);
    QSignalSpy resets(&sliced, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&sliced, &QAbstractItemModel::rowsInserted);
    QSignalSpy filled(&sliced, &TUserListModel::Filled);
    sliced.Rebuild(users.Users());
    // The first slice at once, the rest on later turns of the event loop.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(sliced.rowCount(), 5);
    EXPECT_TRUE(sliced.Filling());
    // Waiting runs the event loop, which delivers the remaining slices.
    ASSERT_TRUE(filled.wait(5000));
    EXPECT_FALSE(sliced.Filling());
    EXPECT_EQ(Rows(sliced), Rows(whole));
    // Standard row inserts, each appended after the rows before it: 5 + 5 + 5 + 5 + 3.
    ASSERT_EQ(inserts.count(), 4);
    int next = 5;
    // The second and third arguments of rowsInserted are the first and last new row. Each insert
    // must start one past the previous last row, beginning at 5.
    for (const QList<QVariant>& insert : inserts) {
        EXPECT_EQ(insert.at(1).toInt(), next);
        next = insert.at(2).toInt() + 1;
    }
    EXPECT_EQ(next, 23);
    EXPECT_EQ(filled.count(), 1);
    EXPECT_EQ(sliced.User(22)->Nick, "n22");
}

TEST(UserListModelTest, ANewListOrASortWhileSlicesArriveLeavesNoStaleOrUnsortedRow) {
    TOnlineUsers first, second;
    LongDirectory(first, 30, "a");
    LongDirectory(second, 12, "b");

    // A new list replaces the rows still waiting from the old one.
    TUserListModel model(TUserListModel::OnlineUsers);
    model.SetSliceRows(4);
    QSignalSpy filled(&model, &TUserListModel::Filled);
    model.Rebuild(first.Users());
    ASSERT_TRUE(model.Filling());
    // Rebuilding while 26 rows of the first list are still pending must drop them.
    model.Rebuild(second.Users());
    ASSERT_TRUE(filled.wait(5000));
    // Runs the event loop a little longer so that any slice still queued from the first list would
    // show up in the comparison.
    SpinFor(50);
    TUserListModel whole(TUserListModel::OnlineUsers);
    whole.SetSliceRows(1000);
    whole.Rebuild(second.Users());
    EXPECT_EQ(Rows(model), Rows(whole));

    // A column click while rows are still waiting sorts them all.
    model.Rebuild(first.Users());
    ASSERT_TRUE(model.Filling());
    // Sorting while filling completes the fill at once, so all 30 rows are present and ordered by
    // song count (i * 7) right away.
    model.SortByColumn(2);
    EXPECT_FALSE(model.Filling());
    ASSERT_EQ(model.rowCount(), 30);
    for (int row = 1; row < model.rowCount(); ++row)
        EXPECT_LE(model.Cell(row - 1, 2).toInt(), model.Cell(row, 2).toInt());
    // No late slice may append rows after the sort.
    SpinFor(50);
    EXPECT_EQ(model.rowCount(), 30);
}

} // namespace
