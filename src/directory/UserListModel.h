#pragma once
// The rows of the "Online Users" and "Favorites" lists: nick, connection type, shared files,
// shared megabytes and ping, as they were when the list was last rebuilt. Column clicks sort;
// the same column again reverses the order.
#include "base/TableModel.h"
#include "directory/OnlineUsers.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>

class TUserListModel : public TTableModel {
    Q_OBJECT
public:
    // OnlineUsers sorts "Shared Files", "Shared Mb" and "Ping [msec]" as numbers; Favorites
    // sorts every column as text.
    enum Kind { OnlineUsers, Favorites };
    static constexpr int ColumnCount = 5;

    explicit TUserListModel(Kind kind, QObject* parent = nullptr);

    // Drops every row and adds one per record, in the given order; the sort memory is reset.
    // The first slice of rows comes at once (a model reset); the rest follow a slice per turn of
    // the event loop (row inserts), so that a list of 100,000 users does not hold up the window
    // in one piece. A slice is at most SliceRows rows and about SliceMs milliseconds of work.
    // Filled() follows the last slice.
    void Rebuild(const QList<TOnlineUserPtr>& users);
    void Clear() { Rebuild({}); }
    // Rows still waiting for their slice.
    bool Filling() const { return m_next < m_pending.size(); }
    // Adds every waiting row now.
    void FinishFilling();
    void SetSliceRows(int rows) { m_sliceRows = rows; }
    int SliceRows() const { return m_sliceRows; }
    void SetSliceMs(int ms) { m_sliceMs = ms; }
    int SliceMs() const { return m_sliceMs; }

    // A column click (SortByColumn) sorts ascending by the column, or reverses the rows when
    // it was the column sorted last. The numbers of the records sort as numbers, a ping not
    // measured before every number.

    int Count() const override { return int(m_rows.size()); }
    // The record behind a row (kept alive by the row), the row's caption and its cell texts.
    TOnlineUserPtr User(int row) const;
    QString Caption(int row) const { return Cell(row, 0); }
    QString Cell(int row, int column) const;
    // A round trip was measured for this address (0: no answer): every row whose record is at
    // that address shows it in its "Ping [msec]" cell.
    void SetPingByAddress(const QString& address, quint32 ms);

    static const QStringList& ColumnCaptions();

signals:
    // Every row of the last Rebuild is in the model.
    void Filled();

protected:
    QString CellText(int row, int column) const override;
    Number NumberAt(int row, int column) const override;
    void ReorderRows(const QList<int>& order) override;
    // Rows added after the sort would land out of order.
    void PrepareSort() override { FinishFilling(); }

private:
    // The counts and the connection type are read from the record when shown: a list of
    // 100,000 rows is made and freed much faster with one text a row than with five.
    struct Row {
        TOnlineUserPtr user;
        QString nick;
        quint32 ping = 0; // 0: not measured, shown empty
    };
    // Appends up to count waiting rows, without any model signal; with a valid clock it stops
    // early once SliceMs have passed.
    void TakePending(qsizetype count, const QElapsedTimer& clock);
    void AddSlice();
    int m_sliceRows = 5000;
    int m_sliceMs = 4;
    QList<TOnlineUserPtr> m_pending; // the records of the last Rebuild
    // Rows of earlier lists, freed a slice at a time: they hold the last references to the
    // records of an old list, and freeing 100,000 of them takes as long as building them.
    QList<QList<Row>> m_discarded;
    qsizetype m_next = 0;             // the first of them without a row
    qsizetype m_sliceEstimate = 1000; // rows that fit in SliceMs, learnt slice by slice
    QTimer m_sliceTimer;
    QList<Row> m_rows;
};
