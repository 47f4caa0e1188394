#pragma once
// A report-style list view's rows as a table model: a caption and sub-item texts per row, as the
// transfer tabs define them. Rows are addressed by a stable id, since transfers delete their own
// rows while others stay.
#include "base/TableModel.h"

#include <QList>
#include <QStringList>

// The transfers write their rows as texts (a progress, a rate); a second click on the column
// sorted last sorts it the other way. Numeric columns sort by the number their texts show.
class TTransferListModel : public TTableModel {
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
    int Count() const override { return int(m_rows.size()); }

    // The number a transfer cell shows: a count of bytes ("3840626"), a share ("63 %"), a rate
    // ("123.45 kb/s") or a time ("01:02:03", in seconds). A state word ("Done", "Queued...") or
    // an empty cell is none, which sorts before every number.
    static Number NumberOf(const QString& text);

protected:
    QString CellText(int row, int column) const override;
    // A numeric column's text as a number (NumberOf).
    Number NumberAt(int row, int column) const override;
    void ReorderRows(const QList<int>& order) override;

private:
    struct Row {
        quint64 Id;
        QStringList Cells;
    };
    // Every row gets a cell per column.
    Row MakeRow(const QStringList& cells);
    QList<Row> m_rows;
    quint64 m_nextId = 1;
};
