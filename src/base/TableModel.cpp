/*
 * A base for flat, report-style table models, where a subclass supplies the row count, the cell
 * text and the reordering of its rows. SortByColumn builds one key per row and stable-sorts a
 * permutation of row numbers. It hands that permutation to ReorderRows and then moves the
 * persistent indexes, so selections follow their rows. data answers display, alignment and tool
 * tip from the captions and the column sets, and passes any other role to CellData. The remembered
 * column and direction are reported through SortChanged after every change.
 */
#include "base/TableModel.h"

#include <algorithm>
#include <numeric>
#include <vector>

int TTableModel::CompareNumbers(const Number& a, const Number& b) {
    const bool noA = std::holds_alternative<std::monostate>(a);
    const bool noB = std::holds_alternative<std::monostate>(b);
    // Two missing values are equal, and a missing value sorts before any number.
    if (noA || noB) return noA == noB ? 0 : (noA ? -1 : 1);
    // Two integers are compared directly, with no conversion.
    if (const auto* x = std::get_if<qint64>(&a))
        if (const auto* y = std::get_if<qint64>(&b)) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    // Mixed or fractional: long double holds every qint64 exactly.
    const auto value = [](const Number& n) -> long double {
        if (const auto* i = std::get_if<qint64>(&n)) return static_cast<long double>(*i);
        return static_cast<long double>(std::get<double>(n));
    };
    // For 3 against 2.5, 3.0L > 2.5L gives 1.
    const long double x = value(a), y = value(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

TTableModel::Number TTableModel::IntegerOf(const QString& text) {
    bool ok = false;
    // " 42 " gives 42; "4.2", "abc" or "" fail to parse and give none.
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? Number(value) : Number();
}

TTableModel::TTableModel(const QStringList& captions, RepeatClick repeat, QObject* parent)
    : QAbstractTableModel(parent), m_captions(captions), m_repeat(repeat) {}

TTableModel::Number TTableModel::NumberAt(int row, int column) const {
    return IntegerOf(CellText(row, column));
}

QVariant TTableModel::CellData(int, int, int) const {
    return QVariant();
}

void TTableModel::RememberSort(int column) {
    // Nothing changes, so no signal is sent.
    if (m_sortColumn == column && !m_reversed) return;
    m_sortColumn = column;
    m_reversed = false;
    emit SortChanged(m_sortColumn, m_reversed);
}

void TTableModel::SortByColumn(int column, bool numeric) {
    if (column < 0 || column >= m_captions.size()) return;
    // Rows added after the sort would land out of order.
    PrepareSort();
    const bool again = column == m_sortColumn;
    // Repeat clicks toggle the direction, and a new column resets it: a first click on column 2
    // gives false, a second gives true, a third gives false again.
    m_reversed = again && !m_reversed;
    m_sortColumn = column;
    const int n = Count();
    QList<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Reverse only flips the rows as they stand and does not look at cell values.
    if (again && m_repeat == RepeatClick::Reverse) {
        std::reverse(order.begin(), order.end());
    } else {
        const bool descending = m_reversed;
        // The keys are made once per row; a sort of thousands of rows compares them many times.
        if (numeric) {
            std::vector<Number> keys;
            keys.reserve(size_t(n));
            for (int row = 0; row < n; ++row)
                keys.push_back(NumberAt(row, column));
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                const int c = CompareNumbers(keys[size_t(a)], keys[size_t(b)]);
                // Comparing with c > 0 instead of swapping the arguments keeps equal rows in their
                // old order in both directions.
                return descending ? c > 0 : c < 0;
            });
        } else {
            std::vector<QString> keys;
            keys.reserve(size_t(n));
            for (int row = 0; row < n; ++row)
                keys.push_back(CellText(row, column));
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                const int c = keys[size_t(a)].compare(keys[size_t(b)], Qt::CaseInsensitive);
                return descending ? c > 0 : c < 0;
            });
        }
    }
    // With no rows there is nothing to move, but the new sort state is still reported below.
    if (n > 0) {
        // Views must hear this before ReorderRows changes what CellText returns.
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        ReorderRows(order);
        // The selection and the current row move with their rows: an action on the selection
        // after a sort takes the rows the person chose.
        QList<int> newRowOf(n);
        for (int i = 0; i < n; ++i)
            newRowOf[order[i]] = i;
        const QModelIndexList before = persistentIndexList();
        QModelIndexList after;
        after.reserve(before.size());
        for (const QModelIndex& at : before)
            after << (at.row() >= 0 && at.row() < n ? index(newRowOf[at.row()], at.column())
                                                    : QModelIndex());
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }
    emit SortChanged(m_sortColumn, m_reversed);
}

int TTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no children.
    return parent.isValid() ? 0 : Count();
}

int TTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_captions.size());
}

QVariant TTableModel::data(const QModelIndex& index, int role) const {
    // Out-of-range indexes are stopped here, so CellText and CellData only see cells in range.
    if (!index.isValid() || index.row() >= Count() || index.column() >= m_captions.size())
        return QVariant();
    const int row = index.row(), column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return CellText(row, column);
    case Qt::TextAlignmentRole:
        if (m_right.contains(column)) return QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
        break;
    case Qt::ToolTipRole:
        if (m_toolTip.contains(column)) {
            const QString text = CellText(row, column);
            // An empty cell gives no tool tip and falls through to CellData.
            if (!text.isEmpty()) return text;
        }
        break;
    default:
        break;
    }
    // Roles not answered above reach the subclass, including alignment for columns that are not
    // right-aligned.
    return CellData(row, column, role);
}

QVariant TTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_captions.size())
        return QVariant();
    if (role == Qt::DisplayRole) return m_captions[section];
    if (role == Qt::TextAlignmentRole && m_right.contains(section))
        return QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    return QVariant();
}

bool TTableModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                                int role) {
    // Only the edit and display roles can replace a caption; headerDataChanged then lets views
    // repaint that section.
    if (orientation != Qt::Horizontal || section < 0 || section >= m_captions.size() ||
        (role != Qt::EditRole && role != Qt::DisplayRole))
        return false;
    m_captions[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}
