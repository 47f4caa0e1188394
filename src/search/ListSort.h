#pragma once
// The column sort of the report list views: the order of the rows after a click on a column.
#include <QList>
#include <QString>

// Indexes of the rows in their sorted order, given the cells of the sorted column. Text compares
// without case; numbers compare by their integer value, and a cell that is not a number (an
// empty ping, say) sorts lower than every number. Equal cells keep their order.
QList<int> ListSortOrder(const QList<QString>& cells, bool numeric);

// What a click on column does to the remembered column (the view's "tag", -1 for none): the
// same column again reverses the rows, another column sorts by it and is remembered.
struct ListSortStep {
    bool Reverse = false;
    int NewTag = -1;
};
inline ListSortStep NextListSort(int tag, int column) {
    return column == tag ? ListSortStep{true, tag} : ListSortStep{false, column};
}
