#include "gui/ListViews.h"

#include <QEvent>
#include <QHeaderView>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTreeView>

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
    auto* model = new QStandardItemModel(0, int(captions.size()), view);
    model->setHorizontalHeaderLabels(captions);
    view->setModel(model);
    return view;
}

void AttachListModel(QTreeView* view, QAbstractItemModel* model) {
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

QList<int> ColumnWidths(const QTreeView* view) {
    QList<int> widths;
    const QHeaderView* h = view->header();
    for (int c = 0; c < h->count(); ++c)
        widths << h->sectionSize(c);
    return widths;
}

void SetColumnWidths(QTreeView* view, const QList<int>& widths) {
    QHeaderView* h = view->header();
    for (int c = 0; c < widths.size() && c < h->count(); ++c)
        h->resizeSection(c, widths[c]);
}

void SetColumnCaption(QTreeView* view, int column, const QString& caption) {
    if (view->model()) view->model()->setHeaderData(column, Qt::Horizontal, caption);
}

QString ColumnCaption(const QTreeView* view, int column) {
    return view->model() ? view->model()->headerData(column, Qt::Horizontal).toString() : QString();
}

namespace {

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
            splitter->setProperty(kPendingWidth, QVariant());
            Apply(splitter, pending.toInt());
        }
        return false;
    }

    static void Apply(QSplitter* splitter, int width) {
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
    splitter->setProperty(kPendingWidth, width);
    if (!splitter->property(kWatched).toBool()) {
        splitter->setProperty(kWatched, true);
        splitter->installEventFilter(new TPendingWidth(splitter));
    }
}

int LeftPanelWidth(const QSplitter* splitter) {
    const QVariant pending = splitter->property(kPendingWidth);
    if (pending.isValid()) return pending.toInt();
    const QList<int> sizes = splitter->sizes();
    return sizes.isEmpty() ? 0 : sizes.first();
}
