/*
 * Gives QTreeViews list behaviour without subclassing, keeping state in view properties and child
 * QObjects. MakeListView builds a flat, row-selecting, read-only view. StretchColumn adds a
 * TColumnFitter that refits the columns to the viewport whenever it resizes, is shown or its model
 * changes. One column takes the spare width, and each column keeps its own base width. Other
 * helpers do four more jobs. One holds a splitter's left width until it is on screen. One shows a
 * header sort mark that follows a model sorting itself. One keeps the selection by key text across
 * model resets. One binds unmodified keys to commands.
 */
#include "gui/ListViews.h"

#include <QEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPointer>
#include <QSet>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <QHeaderView>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTreeView>
#include <memory>

QTreeView* MakeListView(QWidget* parent, const char* objectName, const QStringList& captions) {
    auto* view = new QTreeView(parent);
    view->setObjectName(objectName);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Columns keep the widths the user gave them; the last one does not stretch.
    view->header()->setStretchLastSection(false);
    view->header()->setSectionsMovable(false);
    // The model is sized to the captions and parented to the view, so it is deleted with the view.
    auto* model = new QStandardItemModel(0, int(captions.size()), view);
    model->setHorizontalHeaderLabels(captions);
    view->setModel(model);
    return view;
}

void AttachListModel(QTreeView* view, QAbstractItemModel* model) {
    // Widths and captions are read from the old model before the swap. Captions are copied for the
    // columns both models have. SetColumnWidths then restores the widths and refits.
    const QList<int> widths = ColumnWidths(view);
    QStringList captions;
    if (view->model())
        for (int c = 0; c < view->model()->columnCount(); ++c)
            captions << ColumnCaption(view, c);
    view->setModel(model);
    for (int c = 0; c < captions.size() && c < model->columnCount(); ++c)
        model->setHeaderData(c, Qt::Horizontal, captions[c]);
    SetColumnWidths(view, widths);
}

namespace {

// These properties hold per-view state between calls, so every helper must be given the same view.
const char* const kStretchColumn = "quaverStretchColumn";
const char* const kBaseWidths = "quaverBaseWidths";
const char* const kFitting = "quaverFitting";

// The narrowest the name column gets before the others give up width.
constexpr int kNameFloor = 100;

int StretchColumnOf(const QTreeView* view) {
    // -1 means StretchColumn was never called on this view, and FitColumns then does nothing.
    const QVariant v = view->property(kStretchColumn);
    return v.isValid() ? v.toInt() : -1;
}

// The widths the columns have of their own (stored, or dragged by the person), before fitting.
QList<int> BaseWidths(const QTreeView* view) {
    // An empty list comes back when no base widths were stored.
    return view->property(kBaseWidths).value<QList<int>>();
}

void SetBaseWidth(QTreeView* view, int column, int width) {
    QList<int> bases = BaseWidths(view);
    // Missing entries up to the column are filled from the current section sizes. With two entries
    // stored and column 4, sizes 2 to 4 are added, then entry 4 is overwritten.
    while (bases.size() <= column)
        bases << view->header()->sectionSize(int(bases.size()));
    bases[column] = width;
    view->setProperty(kBaseWidths, QVariant::fromValue(bases));
}

// The narrowest a column may be: its caption, the margins and the sort mark.
int CaptionWidth(const QTreeView* view, int column) {
    const QHeaderView* h = view->header();
    const QString caption = view->model() ? ColumnCaption(view, column) : QString();
    // An empty caption gives 0, so it constrains nothing.
    if (caption.isEmpty()) return 0;
    const QStyle* style = h->style();
    return h->fontMetrics().horizontalAdvance(caption) +
           2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h) +
           style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h) + 4;
}

// A child of the view, deleted with it. The single-shot timer collects bursts of model changes
// into one refit 100 ms later.
class TColumnFitter : public QObject {
    Q_OBJECT
public:
    explicit TColumnFitter(QTreeView* view) : QObject(view), m_view(view) {
        m_refit.setSingleShot(true);
        m_refit.setInterval(100);
        QObject::connect(&m_refit, &QTimer::timeout, this, [this] { FitColumns(m_view); });
        view->viewport()->installEventFilter(this);
        QObject::connect(view->header(), &QHeaderView::sectionResized, this,
                         [this](int column, int, int size) {
                             // kFitting is set while this file's own code resizes sections, so
                             // only drags by the person reach SetBaseWidth.
                             if (m_view->property(kFitting).toBool()) return;
                             // The person dragged a border: that is the column's own width now,
                             // and the others make room.
                             SetBaseWidth(m_view, column, size);
                             // Deferred to the event loop, so the refit runs after the header has
                             // finished handling the drag.
                             QTimer::singleShot(0, this, [this] { FitColumns(m_view); });
                         });
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) FitColumns(m_view);
        // Returning false lets the viewport still receive every event.
        return false;
    }

    // New rows may need wider cells: fitted again a moment later, once for many rows.
    void WatchModel() {
        QAbstractItemModel* model = m_view->model();
        // Reconnects only when the model changed. The old model's connections to this fitter are
        // dropped first.
        if (!model || model == m_watched) return;
        if (m_watched) QObject::disconnect(m_watched, nullptr, this, nullptr);
        m_watched = model;
        auto later = [this] {
            // A running timer is not restarted, so a stream of inserts refits 100 ms after the
            // first change, not after the last.
            if (!m_refit.isActive()) m_refit.start();
        };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, this, later);
        QObject::connect(model, &QAbstractItemModel::modelReset, this, later);
        QObject::connect(model, &QAbstractItemModel::dataChanged, this, later);
    }

private:
    QTreeView* m_view;
    QTimer m_refit;
    QPointer<QAbstractItemModel> m_watched;
};

} // namespace

void FitColumns(QTreeView* view) {
    QHeaderView* h = view->header();
    const int count = h->count();
    // The flag guards against refitting from inside its own resizes, and an empty header has
    // nothing to fit.
    if (view->property(kFitting).toBool() || count == 0) return;
    const int stretch = StretchColumnOf(view);
    if (stretch < 0) return;
    // Called here so that a model attached after StretchColumn, for example by AttachListModel, is
    // watched too.
    if (auto* fitter = view->findChild<TColumnFitter*>(QString(), Qt::FindDirectChildrenOnly))
        fitter->WatchModel();
    QList<int> bases = BaseWidths(view);
    QList<int> mins(count, 0), widths(count, 0);
    int total = 0;
    for (int c = 0; c < count; ++c) {
        if (h->isSectionHidden(c)) continue;
        // A column with no recorded base uses its current section size.
        const int base = c < bases.size() ? bases[c] : h->sectionSize(c);
        // A column keeps room for its caption and, up to its own width, for what its shown rows
        // hold (a size is never cut short).
        mins[c] = CaptionWidth(view, c);
        // For the other columns the minimum is the larger of the caption and the smaller of
        // content and base. Caption 60, content 150 and base 120 give 120. The stretch column's
        // minimum is its caption alone.
        if (c != stretch)
            mins[c] =
                qMax(mins[c],
                     qMin(static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(c), base));
        widths[c] = qMax(base, mins[c]);
        total += widths[c];
    }
    const int avail = view->viewport()->width();
    if (total <= avail) {
        // Room to spare: first a column whose rows hold more than it shows gets their width (a
        // long translated state, say), then the name column takes the rest.
        int spare = avail - total;
        // Spare width goes in column order, so earlier columns are served first.
        for (int c = 0; c < count && spare > 0; ++c) {
            if (c == stretch || h->isSectionHidden(c)) continue;
            const int want =
                static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(c) - widths[c];
            if (want <= 0) continue;
            widths[c] += qMin(want, spare);
            spare -= qMin(want, spare);
        }
        // The stretch column takes what is left, so the visible widths sum to the viewport width
        // exactly.
        widths[stretch] += spare;
    } else {
        // Too narrow: the other columns give what they have beyond their captions (in
        // proportion), then the name column down to a readable width, then to its caption.
        // Below that, the list scrolls.
        int deficit = total - avail;
        int slack = 0;
        for (int c = 0; c < count; ++c)
            if (c != stretch) slack += widths[c] - mins[c];
        if (slack > 0) {
            // Each column gives ceil(its slack * share), capped at its slack. Deficit 30 with
            // slacks 40 and 20 gives share 0.5, so the columns give 20 and 10.
            const double share = qMin(1.0, double(deficit) / slack);
            for (int c = 0; c < count; ++c) {
                if (c == stretch) continue;
                const int give =
                    qMin(widths[c] - mins[c], int(std::ceil((widths[c] - mins[c]) * share)));
                widths[c] -= give;
                deficit -= give;
            }
        }
        // When rounding overshoots, the deficit ends negative and the stretch column grows by that
        // much. Deficit 5 with slacks 3 and 3 gives 3 each, and the stretch column gains 1 pixel.
        if (deficit > 0) {
            // The stretch column first shrinks only down to 100, or to its current width if that
            // is smaller. Width 300 and deficit 250 leave 100.
            const int floor = qMax(mins[stretch], qMin(widths[stretch], kNameFloor));
            widths[stretch] -= qMin(deficit, widths[stretch] - floor);
            int rest = -avail;
            for (int c = 0; c < count; ++c)
                rest += widths[c];
            // Any overflow still left comes from the stretch column, down to its caption width.
            // Beyond that the view scrolls.
            if (rest > 0) widths[stretch] = qMax(mins[stretch], widths[stretch] - rest);
        } else {
            // Rounding may have taken a pixel or two more than needed.
            widths[stretch] -= deficit;
        }
    }
    // Only sections whose size differs are resized. The flag makes the fitter's sectionResized
    // handler ignore these changes.
    view->setProperty(kFitting, true);
    for (int c = 0; c < count; ++c)
        if (!h->isSectionHidden(c) && h->sectionSize(c) != widths[c])
            h->resizeSection(c, widths[c]);
    view->setProperty(kFitting, false);
}

void StretchColumn(QTreeView* view, int stretchColumn) {
    // The current section sizes become the base widths. The fitter, a child of the view, then
    // keeps them fitted from now on.
    view->setProperty(kStretchColumn, stretchColumn);
    QList<int> bases;
    for (int c = 0; c < view->header()->count(); ++c)
        bases << view->header()->sectionSize(c);
    view->setProperty(kBaseWidths, QVariant::fromValue(bases));
    new TColumnFitter(view);
    FitColumns(view);
}

QList<int> ColumnWidths(const QTreeView* view) {
    QList<int> widths;
    const QHeaderView* h = view->header();
    const QList<int> bases = BaseWidths(view);
    // A list that is not fitted reports its plain section sizes.
    for (int c = 0; c < h->count(); ++c) {
        // A fitted list reports the widths of its own, at least its captions.
        if (StretchColumnOf(view) >= 0 && c < bases.size())
            widths << qMax(bases[c], CaptionWidth(view, c));
        else
            widths << h->sectionSize(c);
    }
    return widths;
}

void SetColumnWidths(QTreeView* view, const QList<int>& widths) {
    QHeaderView* h = view->header();
    view->setProperty(kFitting, true);
    // Widths beyond the header's column count are ignored. On a fitted list each one also becomes
    // the column's base, so the refit below starts from them.
    for (int c = 0; c < widths.size() && c < h->count(); ++c) {
        h->resizeSection(c, widths[c]);
        if (StretchColumnOf(view) >= 0) SetBaseWidth(view, c, widths[c]);
    }
    view->setProperty(kFitting, false);
    FitColumns(view);
}

void SetColumnCaption(QTreeView* view, int column, const QString& caption) {
    // Without a model nothing is set, and ColumnCaption below returns an empty string.
    if (view->model()) view->model()->setHeaderData(column, Qt::Horizontal, caption);
}

QString ColumnCaption(const QTreeView* view, int column) {
    return view->model() ? view->model()->headerData(column, Qt::Horizontal).toString() : QString();
}

namespace {

// The pending width waits here while the splitter is hidden or has no width. kWatched ensures only
// one filter is installed.
const char* const kPendingWidth = "quaverPendingLeftWidth";
const char* const kWatched = "quaverLeftWidthWatched";

// Applies a pending left width once the splitter is on screen with its final size.
class TPendingWidth : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Resize) return false;
        auto* splitter = static_cast<QSplitter*>(watched);
        const QVariant pending = splitter->property(kPendingWidth);
        if (pending.isValid() && splitter->isVisible() && splitter->width() > 0) {
            // Cleared before applying, so a pending width is used once; later resizes leave the
            // panes alone.
            splitter->setProperty(kPendingWidth, QVariant());
            Apply(splitter, pending.toInt());
        }
        return false;
    }

    static void Apply(QSplitter* splitter, int width) {
        // Two panes are assumed. With width 800 and handle 5, total is 795. Asking 900 gives 795
        // and 0; asking 200 gives 200 and 595.
        const int total = splitter->width() - splitter->handleWidth();
        const int left = qBound(0, width, total);
        splitter->setSizes({left, total - left});
    }
};

} // namespace

void SetLeftPanelWidth(QSplitter* splitter, int width) {
    if (splitter->isVisible() && splitter->width() > 0) {
        TPendingWidth::Apply(splitter, width);
        return;
    }
    // Each call overwrites the pending value, so the last request wins once the splitter is shown.
    splitter->setProperty(kPendingWidth, width);
    if (!splitter->property(kWatched).toBool()) {
        splitter->setProperty(kWatched, true);
        splitter->installEventFilter(new TPendingWidth(splitter));
    }
}

int LeftPanelWidth(const QSplitter* splitter) {
    const QVariant pending = splitter->property(kPendingWidth);
    // While pending, the stored value is reported, so reading and writing it back before the
    // splitter shows loses nothing.
    if (pending.isValid()) return pending.toInt();
    const QList<int> sizes = splitter->sizes();
    return sizes.isEmpty() ? 0 : sizes.first();
}

namespace {

const char* const kReapplySort = "quaverReapplySort";

// Sorts a rebuilt list again the way its header shows.
class TSortReapplier : public QObject {
    Q_OBJECT
public:
    // Holds a callback in a QObject so that it can be found later through a view property with
    // qobject_cast. The view owns it. It is also reused for finishing kept selections.
    TSortReapplier(QObject* parent, std::function<void()> run)
        : QObject(parent), m_run(std::move(run)) {}
    void Run() { m_run(); }

private:
    std::function<void()> m_run;
};

// The order the header shows: the column sorted last and which way, -1 for none.
struct HeaderSortState {
    int Column = -1;
    bool Descending = false;
};

void ShowIndicator(QHeaderView* header, const HeaderSortState& state) {
    // A negative column hides the sort mark.
    if (state.Column < 0) {
        header->setSortIndicatorShown(false);
        return;
    }
    header->setSortIndicator(state.Column,
                             state.Descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
}

} // namespace

void AttachHeaderSort(QTreeView* view, const std::function<void(int)>& sortByColumn,
                      const std::function<int()>& sortColumn, bool keepAcrossReset) {
    QHeaderView* header = view->header();
    view->setSortingEnabled(false); // the model sorts itself, by its own rules
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    // Shared by the click handler and the reapplier or reset handler, so all of them see one
    // state.
    auto state = std::make_shared<HeaderSortState>();
    // Clears any reapplier reference from an earlier call on this view.
    view->setProperty(kReapplySort, QVariant());
    QObject::connect(header, &QHeaderView::sectionClicked, view,
                     [header, sortByColumn, sortColumn, state](int column) {
                         const int before = sortColumn();
                         sortByColumn(column);
                         // The state changes only when the model reports the clicked column as
                         // sorted afterwards. Clicking 2 three times shows ascending, descending,
                         // ascending. A click on 3 after that starts ascending again.
                         if (sortColumn() == column) {
                             // The same column again reverses what is shown.
                             state->Descending = before == column &&
                                                 !(state->Column == column && state->Descending);
                             state->Column = column;
                         }
                         // The header flips its own indicator on a click; it shows the model's.
                         ShowIndicator(header, *state);
                     });
    // In this mode the model's reset no longer clears the mark. The owner calls ReapplyHeaderSort
    // after a rebuild instead.
    if (keepAcrossReset) {
        // Called by the view's owner once a rebuilt list is complete.
        auto* reapply = new TSortReapplier(view, [header, sortByColumn, state] {
            if (state->Column < 0) return;
            sortByColumn(state->Column);
            // Sorting twice by the same column relies on the model reversing on a repeated call,
            // which restores descending order.
            if (state->Descending) sortByColumn(state->Column);
            ShowIndicator(header, *state);
        });
        view->setProperty(kReapplySort, QVariant::fromValue<QObject*>(reapply));
        return;
    }
    // Connected to the model present now. After a reset the mark is hidden only when the model
    // reports a negative sort column.
    QObject::connect(view->model(), &QAbstractItemModel::modelReset, view,
                     [header, sortColumn, state] {
                         if (state->Column < 0 || sortColumn() >= 0) return;
                         state->Column = -1;
                         ShowIndicator(header, *state);
                     });
}

void ReapplyHeaderSort(QTreeView* view) {
    // Nothing happens for a view attached without keepAcrossReset, or never attached.
    if (auto* r = qobject_cast<TSortReapplier*>(view->property(kReapplySort).value<QObject*>()))
        r->Run();
}

namespace {

const char* const kRestoring = "quaverRestoringSelection";
const char* const kFinishSelection = "quaverFinishSelection";

// The key texts of the selected rows and of the current row. Valid is set only when there was
// something to put back.
struct SavedSelection {
    QSet<QString> Selected;
    QString Current;
    bool Valid = false;
    bool Rebuilding = false; // a list arriving in pieces: put back once more at its end
};

} // namespace

bool RestoringSelection(const QTreeView* view) {
    // True while a restore changes the selection, so selection handlers can tell it apart from the
    // person's clicks.
    return view->property(kRestoring).toBool();
}

// Rows are matched by the text in keyColumn. Several rows with the same text are all selected
// again.
void KeepSelectionByText(QTreeView* view, int keyColumn, bool untilFinished) {
    QAbstractItemModel* model = view->model();
    auto saved = std::make_shared<SavedSelection>();
    auto save = [view, keyColumn, saved] {
        // A reorder inside a rebuild (the new rows sorted) keeps what was saved before it.
        if (saved->Valid) return;
        saved->Selected.clear();
        saved->Current.clear();
        QItemSelectionModel* selection = view->selectionModel();
        if (!selection) return;
        for (const QModelIndex& i : selection->selectedRows(keyColumn))
            saved->Selected.insert(i.data().toString());
        if (view->currentIndex().isValid())
            saved->Current =
                view->model()->index(view->currentIndex().row(), keyColumn).data().toString();
        // An empty selection saves nothing, so restore later leaves the new list's selection as it
        // is.
        saved->Valid = !saved->Selected.isEmpty() || !saved->Current.isEmpty();
    };
    auto restore = [view, keyColumn, saved](bool done) {
        QItemSelectionModel* selection = view->selectionModel();
        if (!saved->Valid || !selection) return;
        // A final restore clears Valid so the next reset saves afresh. During a rebuild Valid
        // stays set, and later saves keep the first capture.
        if (done) saved->Valid = false;
        QAbstractItemModel* m = view->model();
        QItemSelection rows;
        QModelIndex current;
        for (int r = 0; r < m->rowCount(); ++r) {
            const QModelIndex key = m->index(r, keyColumn);
            const QString text = key.data().toString();
            // The range from column 0 to the key column, widened to whole rows by the Rows flag
            // below.
            if (saved->Selected.contains(text)) rows.select(m->index(r, 0), key);
            // The first row whose key equals the saved current text becomes current.
            if (!current.isValid() && !saved->Current.isEmpty() && text == saved->Current)
                current = m->index(r, 0);
        }
        view->setProperty(kRestoring, true);
        // NoUpdate moves the current row without touching the selection. ClearAndSelect then
        // replaces the selection with the matched rows.
        if (current.isValid()) selection->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
        selection->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->setProperty(kRestoring, false);
    };
    // Connected to the model present now; a model attached later is not followed.
    QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, view,
                     [save, saved, untilFinished] {
                         save();
                         // Rebuilding is set after saving, so the save itself is unaffected.
                         saved->Rebuilding = untilFinished;
                     });
    QObject::connect(model, &QAbstractItemModel::layoutAboutToBeChanged, view, save);
    // A list that arrives in pieces is put back as far as it came, and once more at its end.
    QObject::connect(model, &QAbstractItemModel::modelReset, view,
                     [restore, saved] { restore(!saved->Rebuilding); });
    QObject::connect(model, &QAbstractItemModel::layoutChanged, view,
                     [restore, saved] { restore(!saved->Rebuilding); });
    if (untilFinished) {
        // Each batch of inserted rows restores what has arrived so far without ending the rebuild.
        QObject::connect(model, &QAbstractItemModel::rowsInserted, view,
                         [restore, saved] { restore(!saved->Rebuilding); });
        // Ends the rebuild: the last restore clears Valid.
        auto* finish = new TSortReapplier(view, [restore, saved] {
            saved->Rebuilding = false;
            restore(true);
        });
        view->setProperty(kFinishSelection, QVariant::fromValue<QObject*>(finish));
    }
}

void FinishKeptSelection(QTreeView* view) {
    // Nothing happens unless KeepSelectionByText was called with untilFinished.
    if (auto* r = qobject_cast<TSortReapplier*>(view->property(kFinishSelection).value<QObject*>()))
        r->Run();
}

QList<int> SelectedRows(const QTreeView* view) {
    QList<int> rows;
    if (!view->selectionModel()) return rows;
    // selectedRows counts a row only when all its columns are selected. The rows are returned in
    // ascending order.
    for (const QModelIndex& i : view->selectionModel()->selectedRows())
        rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

namespace {

// An event filter on the view, owned by it, that runs its command for any of its keys when pressed
// without modifiers.
class TKeyCommand : public QObject {
public:
    TKeyCommand(QTreeView* view, QList<int> keys, std::function<void()> command)
        : QObject(view), m_keys(std::move(keys)), m_command(std::move(command)) {
        view->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is ignored, so keypad keys count as plain. Any other modifier passes the
        // key on to the view.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (modifiers != Qt::NoModifier || !m_keys.contains(key->key())) return false;
        m_command();
        // The event is consumed, so the view does not also handle the key.
        return true;
    }

private:
    QList<int> m_keys;
    std::function<void()> m_command;
};

} // namespace

void OnKeys(QTreeView* view, const QList<int>& keys, const std::function<void()>& command) {
    // Each call adds another filter owned by the view. Binding the same key twice means the later
    // filter, which sees the key first, consumes it.
    new TKeyCommand(view, keys, command);
}

#include "ListViews.moc"
