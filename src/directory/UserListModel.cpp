#include "directory/UserListModel.h"

#include "app/TextCodec.h"

#include <algorithm>

namespace {

// A cell of a numeric column as a sort key: cells that are not numbers come first.
struct NumericKey {
    bool number = false;
    qint64 value = 0;
};

NumericKey KeyOf(const QString& cell) {
    NumericKey k;
    k.value = cell.toLongLong(&k.number);
    return k;
}

bool Less(const NumericKey& a, const NumericKey& b) {
    if (a.number != b.number) return !a.number;
    return a.number && a.value < b.value;
}

} // namespace

TUserListModel::TUserListModel(Kind kind, QObject* parent)
    : QAbstractTableModel(parent), m_kind(kind), m_captions(ColumnCaptions()) {}

const QStringList& TUserListModel::ColumnCaptions() {
    static const QStringList captions = {"Nick Name", "Connection Type", "Shared Files",
                                         "Shared Mb", "Ping [msec]"};
    return captions;
}

void TUserListModel::Rebuild(const QList<TOnlineUserPtr>& users) {
    beginResetModel();
    m_sortColumn = -1;
    m_rows.clear();
    m_rows.reserve(users.size());
    for (const TOnlineUserPtr& u : users) {
        Row r;
        r.user = u;
        r.cells[0] = DecodeFileText(u->Nick);
        r.cells[1] = ConnectionTypeName(u->ConnType);
        r.cells[2] = QString::number(u->SongCount);
        r.cells[3] = QString::number(u->SharedMB);
        // A ping not measured yet shows nothing.
        r.cells[4] = u->Ping == 0 ? QString() : QString::number(u->Ping);
        m_rows.append(std::move(r));
    }
    endResetModel();
}

bool TUserListModel::IsNumericColumn(int column) const {
    return m_kind == OnlineUsers && column >= 2 && column <= 4;
}

void TUserListModel::SortByColumn(int column) {
    if (column < 0 || column >= ColumnCount) return;
    emit layoutAboutToBeChanged();
    if (column == m_sortColumn) {
        std::reverse(m_rows.begin(), m_rows.end());
    } else {
        m_sortColumn = column;
        if (IsNumericColumn(column)) {
            QList<QPair<NumericKey, qsizetype>> keys;
            keys.reserve(m_rows.size());
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                keys.append({KeyOf(m_rows[i].cells[column]), i});
            std::stable_sort(keys.begin(), keys.end(),
                             [](const auto& a, const auto& b) { return Less(a.first, b.first); });
            QList<Row> sorted;
            sorted.reserve(m_rows.size());
            for (const auto& k : keys)
                sorted.append(std::move(m_rows[k.second]));
            m_rows = std::move(sorted);
        } else {
            std::stable_sort(m_rows.begin(), m_rows.end(), [column](const Row& a, const Row& b) {
                return a.cells[column].compare(b.cells[column], Qt::CaseInsensitive) < 0;
            });
        }
    }
    emit layoutChanged();
}

TOnlineUserPtr TUserListModel::User(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows[row].user : TOnlineUserPtr();
}

QString TUserListModel::Cell(int row, int column) const {
    if (row < 0 || row >= m_rows.size() || column < 0 || column >= ColumnCount) return {};
    return m_rows[row].cells[column];
}

void TUserListModel::SetPingByAddress(const QString& address, const QString& text) {
    constexpr int pingColumn = ColumnCount - 1;
    for (int row = 0; row < m_rows.size(); ++row) {
        Row& r = m_rows[row];
        if (!r.user || r.user->IP != address || r.cells[pingColumn] == text) continue;
        r.cells[pingColumn] = text;
        const QModelIndex cell = index(row, pingColumn);
        emit dataChanged(cell, cell, {Qt::DisplayRole});
    }
}

int TUserListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TUserListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TUserListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return Cell(index.row(), index.column());
    // The three number columns are right-aligned.
    if (role == Qt::TextAlignmentRole && index.column() >= 2)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant TUserListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
    if (role == Qt::DisplayRole) return m_captions[section];
    if (role == Qt::TextAlignmentRole && section >= 2)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

bool TUserListModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                                   int role) {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return false;
    if (role != Qt::EditRole && role != Qt::DisplayRole) return false;
    m_captions[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}
