/*
 * Keeps the transfer rows as lists of cell texts, each tagged with an id that only grows, and
 * tells attached views of every change through the model's begin/end insert, remove and reset
 * calls. Methods that take an id find the row's current position with a linear search. Ids
 * therefore stay valid while positions shift as rows are removed or reordered. Numeric sorting
 * reads each cell's shown text back into a number through NumberOf.
 */
#include "transfer/TransferListModel.h"

#include <QRegularExpression>

#include <limits>

TTransferListModel::TTransferListModel(const QStringList& captions, QObject* parent)
    : TTableModel(captions, RepeatClick::Descend, parent) {}

// Ids start at 1 and only grow, so 0 is free to mean "no row". Short rows are padded to one cell
// per caption so that SetCell's column bound covers every column; extra cells are kept.
TTransferListModel::Row TTransferListModel::MakeRow(const QStringList& cells) {
    Row r{m_nextId++, cells};
    while (r.Cells.size() < Captions().size())
        r.Cells.append(QString());
    return r;
}

quint64 TTransferListModel::AddRow(const QStringList& cells) {
    Row r = MakeRow(cells);
    // The new row always goes at the end, so the insert is announced at index size().
    const int at = int(m_rows.size());
    beginInsertRows(QModelIndex(), at, at);
    m_rows.append(r);
    endInsertRows();
    return r.Id;
}

void TTransferListModel::RemoveRowById(quint64 id) {
    const int at = IndexOf(id);
    if (at < 0) return;
    beginRemoveRows(QModelIndex(), at, at);
    m_rows.removeAt(at);
    endRemoveRows();
}

void TTransferListModel::Clear() {
    // An empty model returns early, so views get no reset for nothing.
    if (m_rows.isEmpty()) return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TTransferListModel::ReplaceRows(const QList<QStringList>& rows) {
    // One reset for the whole list, instead of one insert notification per row.
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(rows.size());
    for (const QStringList& cells : rows)
        m_rows.append(MakeRow(cells));
    endResetModel();
}

int TTransferListModel::IndexOf(quint64 id) const {
    // Id 0 never matches, so IdAt's 0 for an out-of-range row can never find a row.
    if (id == 0) return -1;
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].Id == id) return i;
    return -1;
}

quint64 TTransferListModel::IdAt(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows[row].Id : 0;
}

void TTransferListModel::SetCell(quint64 id, int column, const QString& text) {
    const int at = IndexOf(id);
    if (at < 0 || column < 0 || column >= m_rows[at].Cells.size()) return;
    // Setting the same text emits nothing; an unknown id or a column past the row's cells is
    // ignored.
    if (m_rows[at].Cells[column] == text) return;
    m_rows[at].Cells[column] = text;
    const QModelIndex i = index(at, column);
    emit dataChanged(i, i);
}

QString TTransferListModel::Cell(quint64 id, int column) const {
    return CellAt(IndexOf(id), column);
}

QString TTransferListModel::CellAt(int row, int column) const {
    if (row < 0 || row >= m_rows.size()) return QString();
    return m_rows[row].Cells.value(column);
}

QStringList TTransferListModel::RowAt(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows[row].Cells : QStringList();
}

// Only the column is range-checked here; the row must be valid.
QString TTransferListModel::CellText(int row, int column) const {
    return m_rows[row].Cells.value(column);
}

TTableModel::Number TTransferListModel::NumberOf(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return Number();
    // Hours may pass 99 on a slow line: any number of them, then minutes and seconds.
    static const QRegularExpression kTime(QStringLiteral("^(\\d+):(\\d{1,2}):(\\d{1,2})$"));
    if (const QRegularExpressionMatch m = kTime.match(t); m.hasMatch()) {
        bool ok = false;
        const qint64 hours = m.captured(1).toLongLong(&ok);
        // Caps hours so that hours * 3600 cannot overflow qint64; minutes and seconds may each be
        // up to two digits, not limited to 59. "100:05:07" gives 360000 + 300 + 7 = 360307.
        if (!ok || hours > (std::numeric_limits<qint64>::max() / 3600) - 1) return Number();
        return Number(hours * 3600 + m.captured(2).toLongLong() * 60 + m.captured(3).toLongLong());
    }
    // A unit after the number; what the number is counted in does not change within a column.
    static const QRegularExpression kNumber(QStringLiteral("^(-?\\d+)(\\.\\d+)?\\s*(%|kb/s)?$"));
    const QRegularExpressionMatch m = kNumber.match(t);
    if (!m.hasMatch()) return Number();
    bool ok = false;
    // Without a fraction the text is an exact integer: "63 %" gives 63 and "3840626" gives
    // 3840626. With one it becomes a double: "123.45 kb/s" gives 123.45. The unit is matched but
    // ignored.
    if (m.captured(2).isEmpty()) {
        const qint64 whole = m.captured(1).toLongLong(&ok);
        return ok ? Number(whole) : Number();
    }
    const double value = (m.captured(1) + m.captured(2)).toDouble(&ok);
    return ok ? Number(value) : Number();
}

TTableModel::Number TTransferListModel::NumberAt(int row, int column) const {
    return NumberOf(CellText(row, column));
}

void TTransferListModel::ReorderRows(const QList<int>& order) {
    // Reorder moves whole Row entries, so each id stays with its cells.
    Reorder(m_rows, order);
}
