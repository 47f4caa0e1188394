// The list frame shared by the report views: captions, alignment, and the column-click sort with
// its two repeat rules.
#include "base/TableModel.h"

#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Rows of two cells: a name and a value text; column 1 sorts as numbers.
class TTwoColumns : public TTableModel {
public:
    explicit TTwoColumns(RepeatClick repeat) : TTableModel({"Name", "Value"}, repeat) {
        SetNumericColumns({1});
        SetRightAligned({1});
    }
    void Add(const QString& name, const QString& value) {
        beginInsertRows(QModelIndex(), Count(), Count());
        m_rows.append({name, value});
        endInsertRows();
    }
    int Count() const override { return int(m_rows.size()); }
    QStringList Names() const {
        QStringList out;
        for (const auto& r : m_rows)
            out << r[0];
        return out;
    }

protected:
    QString CellText(int row, int column) const override { return m_rows[row][column]; }
    void ReorderRows(const QList<int>& order) override {
        QList<QStringList> sorted;
        for (int old : order)
            sorted << m_rows[old];
        m_rows = sorted;
    }

private:
    QList<QStringList> m_rows;
};

void Fill(TTwoColumns& m) {
    // b and B tie by name; "x" and "" are no numbers.
    m.Add("b", "20");
    m.Add("a", "x");
    m.Add("B", "5");
    m.Add("c", "");
    m.Add("d", " 5 ");
}

TEST(TableModel, ClicksSortAndTheSameColumnAgainFollowsTheRepeatRule) {
    using R = TTableModel::RepeatClick;
    const struct {
        R repeat;
        int column;
        QStringList first, second, afterReset;
    } cases[] = {
        // Numbers: cells without one first; equal values keep their order.
        {R::Reverse,
         1,
         {"a", "c", "B", "d", "b"},
         {"b", "d", "B", "c", "a"},
         {"c", "a", "d", "B", "b"}},
        {R::Descend,
         1,
         {"a", "c", "B", "d", "b"},
         {"b", "B", "d", "a", "c"},
         {"a", "c", "B", "d", "b"}},
        // Text without regard to case; ties keep their order.
        {R::Reverse,
         0,
         {"a", "b", "B", "c", "d"},
         {"d", "c", "B", "b", "a"},
         {"a", "B", "b", "c", "d"}},
        {R::Descend,
         0,
         {"a", "b", "B", "c", "d"},
         {"d", "c", "b", "B", "a"},
         {"a", "b", "B", "c", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        TTwoColumns m(c.repeat);
        Fill(m);
        m.SortByColumn(c.column);
        EXPECT_EQ(m.Names(), c.first);
        EXPECT_FALSE(m.SortReversed());
        m.SortByColumn(c.column);
        EXPECT_EQ(m.Names(), c.second);
        EXPECT_TRUE(m.SortReversed());
        // After a reset the same column sorts ascending again, ties in the order they stand.
        m.ResetSortColumn();
        m.SortByColumn(c.column);
        EXPECT_EQ(m.Names(), c.afterReset);
        EXPECT_FALSE(m.SortReversed());
        EXPECT_EQ(m.SortColumn(), c.column);
    }
}

TEST(TableModel, NumbersCompareByValueWhateverTheirKind) {
    using N = TTableModel::Number;
    EXPECT_LT(TTableModel::CompareNumbers(N(), N(qint64(-5))), 0);
    EXPECT_EQ(TTableModel::CompareNumbers(N(), N()), 0);
    EXPECT_GT(TTableModel::CompareNumbers(N(0.5), N(qint64(0))), 0);
    EXPECT_EQ(TTableModel::CompareNumbers(N(2.0), N(qint64(2))), 0);
    // Integers beyond what a double tells apart still compare exactly.
    EXPECT_LT(TTableModel::CompareNumbers(N(qint64(9007199254740992)), N(qint64(9007199254740993))),
              0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(TTableModel::IntegerOf("12a")));
    EXPECT_EQ(std::get<qint64>(TTableModel::IntegerOf(" 4000000000 ")), 4000000000);
}

TEST(TableModel, SelectedRowsMoveWithTheSortAndTheOrderIsReported) {
    TTwoColumns m(TTableModel::RepeatClick::Descend);
    Fill(m);
    const QPersistentModelIndex chosen(m.index(0, 1)); // b, 20
    QSignalSpy sorts(&m, &TTableModel::SortChanged);
    m.SortByColumn(1);
    EXPECT_EQ(chosen.row(), 4);
    EXPECT_EQ(chosen.data().toString(), "20");
    m.SortByColumn(1);
    EXPECT_EQ(chosen.row(), 0);
    m.ResetSortColumn();
    m.ResetSortColumn();
    ASSERT_EQ(sorts.count(), 3);
    EXPECT_EQ(sorts[1][0].toInt(), 1);
    EXPECT_TRUE(sorts[1][1].toBool());
    EXPECT_EQ(sorts[2][0].toInt(), -1);
}

TEST(TableModel, CaptionsAlignmentAndColumnsOutOfRange) {
    TTwoColumns m(TTableModel::RepeatClick::Reverse);
    Fill(m);
    EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString(), "Value");
    EXPECT_TRUE(m.setHeaderData(1, Qt::Horizontal, "Wert"));
    EXPECT_EQ(m.Captions(), (QStringList{"Name", "Wert"}));
    EXPECT_FALSE(m.setHeaderData(2, Qt::Horizontal, "x"));
    EXPECT_EQ(m.data(m.index(0, 1), Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_FALSE(m.data(m.index(0, 0), Qt::TextAlignmentRole).isValid());
    EXPECT_FALSE(m.data(m.index(9, 0)).isValid());
    // A click outside the columns changes nothing.
    m.SortByColumn(5);
    m.SortByColumn(-1);
    EXPECT_EQ(m.SortColumn(), -1);
    EXPECT_EQ(m.Names(), (QStringList{"b", "a", "B", "c", "d"}));
}

} // namespace
