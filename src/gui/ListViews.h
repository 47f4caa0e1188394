#pragma once
// The report-style list views of the window: a QTreeView over a table model. Until a service
// supplies its model, a view holds an empty model that only carries the column captions.
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class QAbstractItemModel;
class QTreeView;
class QWidget;

// A read-only, whole-row, multi-select list view with columns columns.
QTreeView* MakeListView(QWidget* parent, const char* objectName, const QStringList& captions);

// Puts a service's model under the view; the captions and widths the view had stay.
void AttachListModel(QTreeView* view, QAbstractItemModel* model);

// Runs command for these keys pressed on the view (alone or on the keypad) instead of the view's
// own handling: Enter as the list's double click, Delete as its menu's remove.
void OnKeys(QTreeView* view, const QList<int>& keys, const std::function<void()>& command);

// The rows selected in a view, top to bottom.
QList<int> SelectedRows(const QTreeView* view);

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

// Header clicks sort the view's model by the clicked column (the model's own rules: ascending,
// or reversed when it was the column sorted last) and the header shows which column and which
// way. sortColumn tells the column the model sorted last (-1 when its memory was reset). Without
// keepAcrossReset the indicator goes when a model reset clears the model's memory (a new list);
// with it, the owner calls ReapplyHeaderSort once a rebuilt list is complete, and the new rows
// are sorted the way the header shows.
void AttachHeaderSort(QTreeView* view, const std::function<void(int)>& sortByColumn,
                      const std::function<int()>& sortColumn, bool keepAcrossReset);
void ReapplyHeaderSort(QTreeView* view);

// Keeps the selected rows and the current row, by the text of keyColumn, when the model is
// rebuilt or reordered; the rows whose text is gone drop out of the selection. untilFinished:
// the rows of a rebuild arrive in pieces, and the owner calls FinishKeptSelection at the end.
void KeepSelectionByText(QTreeView* view, int keyColumn = 0, bool untilFinished = false);
void FinishKeptSelection(QTreeView* view);
// True while KeepSelectionByText puts the selection back (no person moved it).
bool RestoringSelection(const QTreeView* view);

// Every column at least as wide as its caption (with room for the sort mark), and the column
// stretchColumn taking whatever width the view has beyond the others: it grows with the window
// and shrinks back to its own width. ColumnWidths reports that own width, not the stretched one.
// Refit after the captions changed (a new language).
void StretchColumn(QTreeView* view, int stretchColumn);
void FitColumns(QTreeView* view);
