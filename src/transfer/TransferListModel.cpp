#include "transfer/TransferListModel.h"

#include <algorithm>

TTransferListModel::TTransferListModel(const QStringList& captions, QObject* parent)
    : QAbstractTableModel(parent), m_captions(captions) {}

quint64 TTransferListModel::AddRow(const QStringList& cells) {
    Row r{m_nextId++, cells};
    while (r.Cells.size() < m_captions.size())
        r.Cells.append(QString());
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
    if (m_rows.isEmpty()) return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TTransferListModel::ReplaceRows(const QList<QStringList>& rows) {
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(rows.size());
    for (const QStringList& cells : rows) {
        Row r{m_nextId++, cells};
        while (r.Cells.size() < m_captions.size())
            r.Cells.append(QString());
        m_rows.append(r);
    }
    endResetModel();
}

int TTransferListModel::IndexOf(quint64 id) const {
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

void TTransferListModel::SortByColumn(int column) {
    if (column < 0 || column >= m_captions.size()) return;
    m_descending = (m_sortColumn == column) ? !m_descending : false;
    m_sortColumn = column;
    const bool numeric = m_numeric.contains(column);
    const bool desc = m_descending;
    emit layoutAboutToBeChanged();
    std::stable_sort(m_rows.begin(), m_rows.end(), [&](const Row& a, const Row& b) {
        const QString& x = a.Cells[column];
        const QString& y = b.Cells[column];
        int c;
        if (numeric) {
            const double dx = x.toDouble(), dy = y.toDouble();
            c = dx < dy ? -1 : (dx > dy ? 1 : 0);
        } else {
            c = QString::compare(x, y, Qt::CaseInsensitive);
        }
        return desc ? c > 0 : c < 0;
    });
    emit layoutChanged();
}

int TTransferListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TTransferListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_captions.size());
}

QVariant TTransferListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return QVariant();
    if (role == Qt::DisplayRole) return m_rows[index.row()].Cells.value(index.column());
    if (role == Qt::TextAlignmentRole && m_right.contains(index.column()))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::ToolTipRole && m_toolTip.contains(index.column())) {
        const QString text = m_rows[index.row()].Cells.value(index.column());
        if (!text.isEmpty()) return text;
    }
    return QVariant();
}

QVariant TTransferListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_captions.size())
        return QVariant();
    if (role == Qt::DisplayRole) return m_captions[section];
    if (role == Qt::TextAlignmentRole && m_right.contains(section))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return QVariant();
}

bool TTransferListModel::setHeaderData(int section, Qt::Orientation orientation,
                                       const QVariant& value, int role) {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_captions.size() ||
        role != Qt::EditRole && role != Qt::DisplayRole)
        return false;
    m_captions[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}
