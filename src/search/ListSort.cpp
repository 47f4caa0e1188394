/*
 * Computes a permutation of row indexes rather than moving cells; the caller reorders its rows by
 * it.
 */
#include "search/ListSort.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

QList<int> ListSortOrder(const QList<QString>& cells, bool numeric) {
    QList<int> order(cells.size());
    std::iota(order.begin(), order.end(), 0);
    if (numeric) {
        // Each cell is trimmed and parsed once before sorting, not on every comparison.
        std::vector<std::optional<qint64>> values;
        values.reserve(size_t(cells.size()));
        for (const QString& c : cells) {
            bool ok = false;
            const qint64 v = c.trimmed().toLongLong(&ok);
            values.push_back(ok ? std::optional<qint64>(v) : std::nullopt);
        }
        std::stable_sort(order.begin(), order.end(), [&values](int a, int b) {
            const auto& va = values[size_t(a)];
            const auto& vb = values[size_t(b)];
            // Non-numbers come first and keep their order among themselves: the cells "12", "",
            // "3" give the order 1, 2, 0.
            if (!vb) return false;
            if (!va) return true;
            return *va < *vb;
        });
    } else {
        std::stable_sort(order.begin(), order.end(), [&cells](int a, int b) {
            return cells[a].compare(cells[b], Qt::CaseInsensitive) < 0;
        });
    }
    return order;
}
