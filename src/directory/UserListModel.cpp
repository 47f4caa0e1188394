#include "directory/UserListModel.h"

#include "base/TextCodec.h"

#include <QElapsedTimer>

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
    : QAbstractTableModel(parent), m_kind(kind), m_captions(ColumnCaptions()) {
    m_sliceTimer.setSingleShot(true);
    m_sliceTimer.setInterval(0);
    connect(&m_sliceTimer, &QTimer::timeout, this, &TUserListModel::AddSlice);
}

const QStringList& TUserListModel::ColumnCaptions() {
    static const QStringList captions = {"Nick Name", "Connection Type", "Shared Files",
                                         "Shared Mb", "Ping [msec]"};
    return captions;
}

void TUserListModel::Rebuild(const QList<TOnlineUserPtr>& users) {
    m_sliceTimer.stop();
    beginResetModel();
    m_sortColumn = -1;
    if (m_rows.size() > SliceRows) m_discarded.append(std::move(m_rows));
    m_rows.clear();
    m_rows.reserve(users.size());
    m_pending = users;
    m_next = 0;
    QElapsedTimer clock;
    clock.start();
    TakePending(qMax(1, SliceRows), clock);
    endResetModel();
    if (Filling() || !m_discarded.isEmpty()) m_sliceTimer.start();
    if (!Filling()) emit Filled();
}

void TUserListModel::TakePending(qsizetype count, const QElapsedTimer& clock) {
    const qsizetype end = qMin(m_pending.size(), m_next + count);
    while (m_next < end) {
        const TOnlineUser& u = *m_pending[m_next];
        Row r;
        r.user = m_pending[m_next];
        r.nick = DecodeFileText(u.Nick);
        // A ping not measured yet shows nothing.
        if (u.Ping != 0) r.ping = QString::number(u.Ping);
        m_rows.append(std::move(r));
        if ((++m_next & 127) == 0 && clock.isValid() && clock.elapsed() >= SliceMs) break;
    }
    // The records are held by the rows from here on.
    if (m_next == m_pending.size()) {
        m_pending.clear();
        m_next = 0;
    }
}

void TUserListModel::AddSlice() {
    QElapsedTimer clock;
    clock.start();
    if (Filling()) {
        // As many rows as the last slice managed in SliceMs; an insert is announced before its
        // rows are made.
        const qsizetype count = qMin<qsizetype>(
            qMin<qsizetype>(qMax(1, SliceRows), m_sliceEstimate), m_pending.size() - m_next);
        const int first = int(m_rows.size());
        beginInsertRows(QModelIndex(), first, first + int(count) - 1);
        TakePending(count, QElapsedTimer());
        endInsertRows();
        const double ms = qMax(0.05, clock.nsecsElapsed() / 1e6);
        m_sliceEstimate =
            qBound(qsizetype(64), qsizetype(double(count) * SliceMs / ms), qsizetype(100000));
        if (!Filling()) emit Filled();
    } else {
        // Freed from the end, a few at a time, until the slice's time is up.
        while (!m_discarded.isEmpty()) {
            QList<Row>& old = m_discarded.last();
            old.resize(qMax<qsizetype>(0, old.size() - 64));
            if (old.isEmpty()) m_discarded.removeLast();
            if (clock.elapsed() >= SliceMs) break;
        }
    }
    if (Filling() || !m_discarded.isEmpty()) m_sliceTimer.start();
}

void TUserListModel::FinishFilling() {
    if (!Filling()) return;
    const int first = int(m_rows.size());
    beginInsertRows(QModelIndex(), first, first + int(m_pending.size() - m_next) - 1);
    TakePending(m_pending.size() - m_next, QElapsedTimer());
    endInsertRows();
    emit Filled();
}

bool TUserListModel::IsNumericColumn(int column) const {
    return m_kind == OnlineUsers && column >= 2 && column <= 4;
}

void TUserListModel::SortByColumn(int column) {
    if (column < 0 || column >= ColumnCount) return;
    // Rows added after the sort would land out of order.
    FinishFilling();
    emit layoutAboutToBeChanged();
    if (column == m_sortColumn) {
        std::reverse(m_rows.begin(), m_rows.end());
    } else {
        m_sortColumn = column;
        // Keys are made once per row, then the rows are put in the order of their keys.
        auto reorder = [this](auto& keys) {
            QList<Row> sorted;
            sorted.reserve(m_rows.size());
            for (const auto& k : keys)
                sorted.append(std::move(m_rows[k.second]));
            m_rows = std::move(sorted);
        };
        if (IsNumericColumn(column)) {
            QList<QPair<NumericKey, qsizetype>> keys;
            keys.reserve(m_rows.size());
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                keys.append({KeyOf(Cell(int(i), column)), i});
            std::stable_sort(keys.begin(), keys.end(),
                             [](const auto& a, const auto& b) { return Less(a.first, b.first); });
            reorder(keys);
        } else {
            QList<QPair<QString, qsizetype>> keys;
            keys.reserve(m_rows.size());
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                keys.append({Cell(int(i), column), i});
            std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
                return a.first.compare(b.first, Qt::CaseInsensitive) < 0;
            });
            reorder(keys);
        }
    }
    emit layoutChanged();
}

TOnlineUserPtr TUserListModel::User(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows[row].user : TOnlineUserPtr();
}

QString TUserListModel::Cell(int row, int column) const {
    if (row < 0 || row >= m_rows.size()) return {};
    const Row& r = m_rows[row];
    switch (column) {
    case 0:
        return r.nick;
    case 1:
        return r.user ? ConnectionTypeName(r.user->ConnType) : QString();
    case 2:
        return r.user ? QString::number(r.user->SongCount) : QString();
    case 3:
        return r.user ? QString::number(r.user->SharedMB) : QString();
    case 4:
        return r.ping;
    default:
        return {};
    }
}

void TUserListModel::SetPingByAddress(const QString& address, const QString& text) {
    constexpr int pingColumn = ColumnCount - 1;
    for (int row = 0; row < m_rows.size(); ++row) {
        Row& r = m_rows[row];
        if (!r.user || r.user->IP != address || r.ping == text) continue;
        r.ping = text;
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
