#pragma once
// The report-style list views of the window: a QTreeView over a table model. Until a service
// supplies its model, a view holds an empty model that only carries the column captions.
#include <QList>
#include <QPair>
#include <QString>

class QAbstractItemModel;
class QTreeView;
class QWidget;

// A read-only, whole-row, multi-select list view with columns columns.
QTreeView* MakeListView(QWidget* parent, const char* objectName, const QStringList& captions);

// Puts a service's model under the view; the captions and widths the view had stay.
void AttachListModel(QTreeView* view, QAbstractItemModel* model);

// Column widths in pixels, column by column.
QList<int> ColumnWidths(const QTreeView* view);
void SetColumnWidths(QTreeView* view, const QList<int>& widths);

// Sets one column's caption on whatever model the view holds.
void SetColumnCaption(QTreeView* view, int column, const QString& caption);
QString ColumnCaption(const QTreeView* view, int column);

class QSplitter;

// The width of the left-hand list of a splitter. A splitter that has not been laid out yet takes
// the width when it first gets its size, so a hidden tab page keeps the stored width.
void SetLeftPanelWidth(QSplitter* splitter, int width);
int LeftPanelWidth(const QSplitter* splitter);
