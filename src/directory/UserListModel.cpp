/*
 * Fills the user table in slices so that a large list does not block the event loop. Rebuild
 * resets the model with a first slice, then a zero-interval single-shot timer runs AddSlice once
 * per loop turn. AddSlice inserts further rows and, once filling is done, frees rows of earlier
 * lists in small steps. TakePending builds rows from the pending records, and FinishFilling adds
 * all remaining rows at once before a sort. The cell readers take the counts from the shared
 * record but the nick and ping from the row.
 */
#include "directory/UserListModel.h"

#include "base/TextCodec.h"

#include <QElapsedTimer>

TUserListModel::TUserListModel(Kind kind, QObject* parent)
    : TTableModel(ColumnCaptions(), RepeatClick::Reverse, parent) {
    // The three number columns are right-aligned; Favorites sorts them as text.
    SetRightAligned({2, 3, 4});
    if (kind == OnlineUsers) SetNumericColumns({2, 3, 4});
    m_sliceTimer.setSingleShot(true);
    // With interval 0, the next slice runs once the event loop has handled what is already
    // waiting.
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
    ResetSortColumn();
    // A short list is freed here at once; a longer one goes to m_discarded for AddSlice to free.
    // Example with the default SliceRows of 5000: 3000 old rows are freed now, while 100,000 are
    // freed later.
    if (m_rows.size() > m_sliceRows) m_discarded.append(std::move(m_rows));
    m_rows.clear();
    m_rows.reserve(users.size());
    m_pending = users;
    m_next = 0;
    QElapsedTimer clock;
    clock.start();
    // qMax(1, ...) makes a SliceRows of 0 or less still add a row.
    TakePending(qMax(1, m_sliceRows), clock);
    endResetModel();
    if (Filling() || !m_discarded.isEmpty()) m_sliceTimer.start();
    // When the first slice took everything, Filled comes now, after the reset has ended.
    if (!Filling()) emit Filled();
}

void TUserListModel::TakePending(qsizetype count, const QElapsedTimer& clock) {
    const qsizetype end = qMin(m_pending.size(), m_next + count);
    while (m_next < end) {
        const TOnlineUser& u = *m_pending[m_next];
        Row r;
        r.user = m_pending[m_next];
        r.nick = DecodeFileText(u.Nick);
        r.ping = u.Ping;
        m_rows.append(std::move(r));
        // The clock is read only once every 128 rows. An invalid clock never stops the loop early,
        // because AddSlice and FinishFilling have already announced exactly count rows.
        if ((++m_next & 127) == 0 && clock.isValid() && clock.elapsed() >= m_sliceMs) break;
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
            qMin<qsizetype>(qMax(1, m_sliceRows), m_sliceEstimate), m_pending.size() - m_next);
        const int first = int(m_rows.size());
        beginInsertRows(QModelIndex(), first, first + int(count) - 1);
        // An invalid clock, because every row the insert above announced must be made.
        TakePending(count, QElapsedTimer());
        endInsertRows();
        // The 0.05 ms floor keeps a very fast slice from dividing by zero. Example: 1000 rows in 2
        // ms with SliceMs 4 give an estimate of 2000, kept within 64..100,000.
        const double ms = qMax(0.05, clock.nsecsElapsed() / 1e6);
        m_sliceEstimate =
            qBound(qsizetype(64), qsizetype(double(count) * m_sliceMs / ms), qsizetype(100000));
        if (!Filling()) emit Filled();
    } else {
        // Freed from the end, a few at a time, until the slice's time is up.
        while (!m_discarded.isEmpty()) {
            QList<Row>& old = m_discarded.last();
            // Shrinking 64 rows at a time, with the clock read after each step, bounds the time
            // one slice spends freeing.
            old.resize(qMax<qsizetype>(0, old.size() - 64));
            if (old.isEmpty()) m_discarded.removeLast();
            if (clock.elapsed() >= m_sliceMs) break;
        }
    }
    // The timer is no longer restarted once nothing is waiting and nothing is left to free.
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

TOnlineUserPtr TUserListModel::User(int row) const {
    // A row out of range gives a null pointer.
    return row >= 0 && row < m_rows.size() ? m_rows[row].user : TOnlineUserPtr();
}

QString TUserListModel::Cell(int row, int column) const {
    // Cell checks the row; CellText indexes m_rows directly.
    if (row < 0 || row >= m_rows.size()) return {};
    return CellText(row, column);
}

QString TUserListModel::CellText(int row, int column) const {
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
        // A ping not measured yet shows nothing.
        return PingText(r.ping);
    default:
        return {};
    }
}

TTableModel::Number TUserListModel::NumberAt(int row, int column) const {
    const Row& r = m_rows[row];
    // A ping of 0 gives an empty Number. PingUnderOneMs becomes 0, so it sorts before 1 ms and not
    // after every measured ping.
    if (column == 4) return r.ping == 0 ? Number() : Number(qint64(PingMs(r.ping)));
    if (!r.user) return Number();
    if (column == 2) return qint64(r.user->SongCount);
    if (column == 3) return qint64(r.user->SharedMB);
    return Number();
}

void TUserListModel::ReorderRows(const QList<int>& order) {
    Reorder(m_rows, order);
}

void TUserListModel::SetPingByAddress(const QString& address, quint32 ms) {
    constexpr int pingColumn = ColumnCount - 1;
    // Every row is scanned, since several records can share an address. Each row keeps its own
    // copy of the ping, not the record's Ping, so only this call changes what it shows.
    for (int row = 0; row < m_rows.size(); ++row) {
        Row& r = m_rows[row];
        // Rows without a record, at another address, or already showing this ping emit nothing.
        if (!r.user || r.user->IP != address || r.ping == ms) continue;
        r.ping = ms;
        const QModelIndex cell = index(row, pingColumn);
        emit dataChanged(cell, cell, {Qt::DisplayRole});
    }
}
