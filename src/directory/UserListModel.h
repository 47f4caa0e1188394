#pragma once
// The rows of the "Online Users" and "Favorites" lists: nick, connection type, shared files,
// shared megabytes and ping, as they were when the list was last rebuilt. Column clicks sort;
// the same column again reverses the order.
#include "directory/UserDB.h"

#include <QAbstractTableModel>
#include <QList>
#include <QString>

class TUserListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // OnlineUsers sorts "Shared Files", "Shared Mb" and "Ping [msec]" as numbers; Favorites
    // sorts every column as text.
    enum Kind { OnlineUsers, Favorites };
    static constexpr int ColumnCount = 5;

    explicit TUserListModel(Kind kind, QObject* parent = nullptr);

    // Drops every row and adds one per record, in the given order; the sort memory is reset.
    void Rebuild(const QList<TOnlineUserPtr>& users);
    void Clear() { Rebuild({}); }

    // A column click: ascending by the column, or the rows reversed when it was the column
    // sorted last. Numeric columns put empty and non-numeric cells before every number.
    void SortByColumn(int column);
    // The next click sorts ascending whatever column it hits.
    void ResetSortColumn() { m_sortColumn = -1; }
    int SortColumn() const { return m_sortColumn; }
    bool IsNumericColumn(int column) const;

    // The record behind a row (kept alive by the row), the row's caption and its cell texts.
    TOnlineUserPtr User(int row) const;
    QString Caption(int row) const { return Cell(row, 0); }
    QString Cell(int row, int column) const;
    // A round trip was measured for this address: every row whose record is at that address
    // gets the text in its "Ping [msec]" cell.
    void SetPingByAddress(const QString& address, const QString& text);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // The view sets translated column captions.
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

    static const QStringList& ColumnCaptions();

private:
    struct Row {
        TOnlineUserPtr user;
        QString cells[ColumnCount];
    };
    Kind m_kind;
    QList<Row> m_rows;
    int m_sortColumn = -1;
    QStringList m_captions;
};
