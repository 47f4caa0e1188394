#pragma once
// The frame every report-style list of the program shares: the column captions (which the window
// replaces by their translations), which columns hold numbers and which stand right-aligned, and
// the column-click sort with its memory of the column sorted last. A list supplies its rows: the
// text a cell shows, a cell's value for sorting, and how to put its rows into a new order.
#include <QAbstractTableModel>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>
#include <variant>

class TTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // What a click on the column sorted last does. Reverse turns the rows round as they stand;
    // Descend sorts them again the other way, so equal cells keep their order both ways and
    // rows added since the first click fall into place.
    enum class RepeatClick { Reverse, Descend };

    // A cell's value when its column sorts as numbers. None (an empty cell, or a text that is no
    // number) comes before every number; an integer and a fraction compare by their values.
    using Number = std::variant<std::monostate, qint64, double>;
    static int CompareNumbers(const Number& a, const Number& b);
    // The integer a text holds (spaces around it allowed); none when it holds no integer.
    static Number IntegerOf(const QString& text);

    TTableModel(const QStringList& captions, RepeatClick repeat, QObject* parent = nullptr);

    virtual int Count() const = 0;
    QStringList Captions() const { return m_captions; }

    // Columns that sort as numbers by SortByColumn(column).
    void SetNumericColumns(const QSet<int>& columns) { m_numeric = columns; }
    bool IsNumericColumn(int column) const { return m_numeric.contains(column); }
    // Columns whose cells and caption stand right-aligned.
    void SetRightAligned(const QSet<int>& columns) { m_right = columns; }
    // Columns whose whole text is also the cell's tool tip (a text a view may shorten).
    void SetToolTipColumns(const QSet<int>& columns) { m_toolTip = columns; }

    // A column click: ascending by the column (as numbers when it is numeric, else as text
    // without regard to case; equal cells keep their order), or the repeat rule when it is the
    // column sorted last. Selected rows move with the sort.
    void SortByColumn(int column) { SortByColumn(column, IsNumericColumn(column)); }
    void SortByColumn(int column, bool numeric);
    // The column sorted last, -1 for none.
    int SortColumn() const { return m_sortColumn; }
    // Whether the last click was a repeat that turned the order round (the view's indicator).
    bool SortReversed() const { return m_reversed; }
    // The next click sorts ascending whatever column it hits.
    void ResetSortColumn() { RememberSort(-1); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

signals:
    // The remembered sort column (-1: none) or its direction changed.
    void SortChanged(int column, bool reversed);

protected:
    // The text of a cell of a row in range.
    virtual QString CellText(int row, int column) const = 0;
    // The value a numeric column sorts a row by; by default the integer of its text.
    virtual Number NumberAt(int row, int column) const;
    // Puts the rows into a new order: order[new row] = old row, every row once.
    virtual void ReorderRows(const QList<int>& order) = 0;
    // ReorderRows for a list that keeps its rows in one QList.
    template <class Row> static void Reorder(QList<Row>& rows, const QList<int>& order) {
        QList<Row> sorted;
        sorted.reserve(rows.size());
        for (int old : order)
            sorted.append(std::move(rows[old]));
        rows = std::move(sorted);
    }
    // Called before a sort looks at the rows (a list still filling adds the rest first).
    virtual void PrepareSort() {}
    // Any other role of a cell in range.
    virtual QVariant CellData(int row, int column, int role) const;
    // Sets the remembered column, not reversed.
    void RememberSort(int column);

private:
    QStringList m_captions;
    RepeatClick m_repeat;
    QSet<int> m_numeric;
    QSet<int> m_right;
    QSet<int> m_toolTip;
    int m_sortColumn = -1;
    bool m_reversed = false;
};
