#pragma once
// A report-style list view's rows as a table model: a caption and sub-item texts per row, as the
// transfer tabs define them. Rows are addressed by a stable id, since transfers delete their own
// rows while others stay.
#include <QAbstractTableModel>
#include <QList>
#include <QSet>
#include <QStringList>

class TTransferListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TTransferListModel(const QStringList& captions, QObject* parent = nullptr);

    // Appends a row (missing cells are empty); returns its id (never 0).
    quint64 AddRow(const QStringList& cells);
    void RemoveRowById(quint64 id);
    void Clear();
    // Replaces every row at once (a list of thousands fills in one go).
    void ReplaceRows(const QList<QStringList>& rows);
    // -1 when the row is gone.
    int IndexOf(quint64 id) const;
    bool HasRow(quint64 id) const { return IndexOf(id) >= 0; }
    quint64 IdAt(int row) const;
    void SetCell(quint64 id, int column, const QString& text);
    QString Cell(quint64 id, int column) const;
    QString CellAt(int row, int column) const;
    QStringList RowAt(int row) const;
    int Count() const { return int(m_rows.size()); }
    QStringList Captions() const { return m_captions; }

    // Columns sorted as numbers by Sort, and shown right-aligned.
    void SetNumericColumns(const QSet<int>& columns) { m_numeric = columns; }
    void SetRightAligned(const QSet<int>& columns) { m_right = columns; }
    // Columns whose whole text is also the cell's tool tip (a path a view may shorten).
    void SetToolTipColumns(const QSet<int>& columns) { m_toolTip = columns; }
    // Sorts the rows by a column; a second sort by the same column reverses the order.
    void SortByColumn(int column);
    // Forgets the remembered sort column (the next sort is ascending).
    void ResetSortColumn() { m_sortColumn = -1; }
    int SortColumn() const { return m_sortColumn; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

private:
    struct Row {
        quint64 Id;
        QStringList Cells;
    };
    QStringList m_captions;
    QList<Row> m_rows;
    quint64 m_nextId = 1;
    QSet<int> m_numeric;
    QSet<int> m_right;
    QSet<int> m_toolTip;
    int m_sortColumn = -1;
    bool m_descending = false;
};
