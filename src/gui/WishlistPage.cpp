/*
 * Builds the wishlist tab's widgets and layouts in the constructor and, once Bind hands it the
 * application core, connects them to the wishlist service's two models: the wishes and the hits
 * they found. The remove, toggle and download handlers read the current selection from the views
 * and call into the wishlist or the transfers, and each of them returns at once while no core is
 * bound. UpdateControls and UpdateHitsLabel run again on every selection change, on a reset of the
 * wishes model and on every change in the hit count, so the buttons and the count label follow the
 * data. ApplyCaptions resets column captions, hit-state texts and the count label through txtOr.
 */
#include "gui/WishlistPage.h"

#include "app/AppCore.h"
#include "app/Language.h"
#include "gui/ListViews.h"
#include "search/WishlistService.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Sets the Qt object name and returns the same pointer, so a widget can be created and named in
// one expression.
template <typename T> T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

// A tree view reports the request position in viewport coordinates, so it is mapped from the
// viewport, not from the view itself, to screen coordinates before the menu pops up there.
void PopupAt(QTreeView* view, QMenu* menu) {
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(view, &QWidget::customContextMenuRequested, menu,
                     [view, menu](QPoint at) { menu->popup(view->viewport()->mapToGlobal(at)); });
}

} // namespace

TWishlistPage::TWishlistPage(QWidget* parent) : QWidget(parent) {
    WishesLabel = Named(new QLabel("Wishes:", this), "WishesLabel");
    WishListView = MakeListView(this, "WishListView",
                                {"Wish", "kb/s", "kHz", "Speed", "Download automatically"});
    // Several wishes can be picked at once; Remove and the auto-download toggle both act on the
    // whole selection.
    WishListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    RemoveWish_Button = Named(new QPushButton("Remove", this), "RemoveWish_Button");
    WishLimitLabel = Named(new QLabel("At most 10 files a day are downloaded automatically.", this),
                           "WishLimitLabel");
    WishLimitLabel->setTextFormat(Qt::PlainText);
    auto* wishButtons = new QHBoxLayout;
    wishButtons->addWidget(RemoveWish_Button);
    // The stretch factor gives the label all the spare width, while the button keeps its own size.
    wishButtons->addWidget(WishLimitLabel, 1);

    WishHitsLabel = Named(new QLabel("Found for your wishes: (0)", this), "WishHitsLabel");
    WishHitsLabel->setTextFormat(Qt::PlainText);
    WishHitsListView = MakeListView(this, "WishHitsListView",
                                    {"Wish", "File", "Size", "kb/s", "kHz", "User", "Download"});
    WishDownload_Button =
        Named(new QPushButton("&Download Selected File(s)", this), "WishDownload_Button");
    auto* hitButtons = new QHBoxLayout;
    hitButtons->addWidget(WishDownload_Button);
    hitButtons->addStretch(1);

    WishPopupMenu = Named(new QMenu(this), "WishPopupMenu");
    RemoveWish1 = Named(WishPopupMenu->addAction("Remove"), "RemoveWish1");
    AutoDownload1 = Named(WishPopupMenu->addAction("Download automatically"), "AutoDownload1");
    WishHitsPopupMenu = Named(new QMenu(this), "WishHitsPopupMenu");
    WishDownload1 = Named(WishHitsPopupMenu->addAction("&Download"), "WishDownload1");

    auto* page = new QVBoxLayout(this);
    page->addWidget(WishesLabel);
    // Stretch factors 1 here and 2 for the hits list split the spare height one third to the
    // wishes and two thirds to the hits.
    page->addWidget(WishListView, 1);
    page->addLayout(wishButtons);
    page->addWidget(WishHitsLabel);
    page->addWidget(WishHitsListView, 2);
    page->addLayout(hitButtons);
}

// Until this runs, m_core stays null, so the handlers do nothing and the count label shows 0.
void TWishlistPage::Bind(AppCore& core) {
    m_core = &core;
    WishlistService& wishes = core.Wishlist();
    AttachListModel(WishListView, &wishes.WishesModel());
    AttachListModel(WishHitsListView, &wishes.Hits());
    // The wishes keep their numbers; the hits sort by the column clicked.
    TWishHitModel* hits = &wishes.Hits();
    // A header click asks the hit model to sort by that column, and the second lambda reports the
    // model's current sort column back to the header.
    AttachHeaderSort(
        WishHitsListView, [hits](int column) { hits->SortByColumn(column); },
        [hits] { return hits->SortColumn(); }, false);
    connect(RemoveWish_Button, &QPushButton::clicked, this, &TWishlistPage::RemoveWish_ButtonClick);
    // The button, the menu entry and the Delete key all run the same handler.
    connect(RemoveWish1, &QAction::triggered, this, &TWishlistPage::RemoveWish_ButtonClick);
    OnKeys(WishListView, {Qt::Key_Delete}, [this] { RemoveWish_ButtonClick(); });
    OnKeys(WishHitsListView, {Qt::Key_Return, Qt::Key_Enter},
           [this] { WishDownload_ButtonClick(); });
    connect(AutoDownload1, &QAction::triggered, this, &TWishlistPage::ToggleAutoDownload);
    connect(WishDownload_Button, &QPushButton::clicked, this,
            &TWishlistPage::WishDownload_ButtonClick);
    connect(WishDownload1, &QAction::triggered, this, &TWishlistPage::WishDownload_ButtonClick);
    // A double click downloads only the row under the cursor, not the whole selection; when the
    // hit from ResultAt tests false, nothing is downloaded.
    connect(WishHitsListView, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!m_core || !index.isValid()) return;
        if (TSearchResultRef hit = m_core->Wishlist().Hits().ResultAt(index.row()))
            m_core->Transfers().DownloadChosenResults({hit});
    });
    PopupAt(WishListView, WishPopupMenu);
    PopupAt(WishHitsListView, WishHitsPopupMenu);
    // CountChanged drives both the label and the button states, since a change in the hits can
    // remove selected rows.
    connect(hits, &TWishHitModel::CountChanged, this, &TWishlistPage::UpdateHitsLabel);
    // Remove and Download are greyed while nothing is selected.
    connect(WishListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TWishlistPage::UpdateControls);
    connect(WishHitsListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TWishlistPage::UpdateControls);
    // A reset of the wishes model also makes the buttons check the wish selection again.
    connect(&wishes.WishesModel(), &QAbstractItemModel::modelReset, this,
            &TWishlistPage::UpdateControls);
    connect(hits, &TWishHitModel::CountChanged, this, &TWishlistPage::UpdateControls);
    // Brings the enabled states and the count in line with the data already present when binding,
    // before any signal arrives.
    UpdateControls();
    UpdateHitsLabel();
}

void TWishlistPage::UpdateHitsLabel() {
    // Without a core the count shows as 0.
    const int count = m_core ? m_core->Wishlist().Hits().Count() : 0;
    WishHitsLabel->setText(txtOr(208, "Found for your wishes:") + " (" + QString::number(count) +
                           ")");
}

void TWishlistPage::UpdateControls() {
    // The wish entries depend only on the wish selection, and the download entries only on the hit
    // selection.
    const bool wish = !SelectedWishRows().isEmpty();
    RemoveWish_Button->setEnabled(wish);
    RemoveWish1->setEnabled(wish);
    AutoDownload1->setEnabled(wish);
    const bool hit = !SelectedHits().isEmpty();
    WishDownload_Button->setEnabled(hit);
    WishDownload1->setEnabled(hit);
}

QList<int> TWishlistPage::SelectedWishRows() const {
    return SelectedRows(WishListView);
}

TSearchResultList TWishlistPage::SelectedHits() const {
    if (!m_core) return {};
    // The hit model turns the selected view rows into results; without a core the list is empty.
    return m_core->Wishlist().Hits().ResultsAt(SelectedRows(WishHitsListView));
}

void TWishlistPage::RemoveWish_ButtonClick() {
    if (!m_core) return;
    const QList<int> rows = SelectedWishRows();
    // From the last, so the rows before keep their numbers.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it)
        m_core->Wishlist().Remove(*it);
}

void TWishlistPage::ToggleAutoDownload() {
    if (!m_core) return;
    WishlistService& wishes = m_core->Wishlist();
    const QList<int> rows = SelectedWishRows();
    if (rows.isEmpty()) return;
    // All on, unless every selected one is on already.
    bool allOn = true;
    for (int r : rows)
        allOn = allOn && wishes.WishesModel().AutoAt(r);
    for (int r : rows)
        wishes.SetAutoDownload(r, !allOn);
}

void TWishlistPage::WishDownload_ButtonClick() {
    // An empty selection passes an empty list on to the transfers.
    if (m_core) m_core->Transfers().DownloadChosenResults(SelectedHits());
}

void TWishlistPage::ApplyCaptions() {
    SetColumnCaption(WishListView, TWishListModel::Query, txtOr(209, "Wish"));
    SetColumnCaption(WishListView, TWishListModel::Kbps, txtOr(86, "kb/s"));
    SetColumnCaption(WishListView, TWishListModel::KHz, txtOr(87, "kHz"));
    SetColumnCaption(WishListView, TWishListModel::Speed, txtOr(89, "Speed"));
    SetColumnCaption(WishListView, TWishListModel::Auto, txtOr(207, "Download automatically"));
    // Pairs of a hit-model column and its text number; each column falls back to the caption it
    // already shows rather than to a fixed word.
    const QList<QPair<int, int>> hitColumns = {
        {TWishHitModel::Wish, 209}, {TWishHitModel::File, 84}, {TWishHitModel::Size, 85},
        {TWishHitModel::Kbps, 86},  {TWishHitModel::KHz, 87},  {TWishHitModel::User, 88},
        {TWishHitModel::State, 219}};
    for (const auto& [column, number] : hitColumns)
        SetColumnCaption(WishHitsListView, column,
                         txtOr(number, ColumnCaption(WishHitsListView, column)));
    // Five state texts in a fixed order, the first of them empty; they are only handed over while
    // a core is bound.
    if (m_core)
        m_core->Wishlist().Hits().SetStateTexts(
            {QString(), txtOr(215, "Downloading automatically"), txtOr(216, "Already here"),
             txtOr(217, "Daily limit reached"), txtOr(218, "Not downloaded")});
    // Rebuilt so the label's prefix takes the new text while keeping the count.
    UpdateHitsLabel();
    // Widths are fitted again because the captions may have changed length.
    FitColumns(WishListView);
    FitColumns(WishHitsListView);
}
