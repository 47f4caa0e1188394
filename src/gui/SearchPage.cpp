/*
 * Builds the Search tab's widgets and connects them to the search, transfer, directory and
 * wishlist services of an AppCore. The constructor only lays out widgets. Bind must run before any
 * handler does real work, since each handler that reads the core first checks m_core and returns
 * while it is null. Result rows live in the core's TResultListModel: the page shows them, has the
 * model sort them, and turns selected view rows back into results through ResultsAt. Search and
 * Stop swap visibility while a search runs, and the run's Finished signal swaps them back.
 */
#include "gui/SearchPage.h"

#include "app/AppCore.h"
#include "app/Language.h"
#include "base/ErrorLog.h"
#include "base/UserInterface.h"
#include "gui/ListViews.h"
#include "search/SearchRun.h"
#include "search/WishlistService.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Sets the Qt object name and hands the same widget back, so a widget can be created, named and
// stored in one expression.
template <typename T> T* Named(T* w, const char* name) {
    w->setObjectName(name);
    return w;
}

// A drop-down filled with the given items, all of which show without scrolling because the visible
// count is set to the item count; for example, 12 items give a 12-entry popup.
QComboBox* Choice(QWidget* parent, const char* name, const QStringList& items) {
    auto* c = Named(new QComboBox(parent), name);
    c->addItems(items);
    c->setMaxVisibleItems(int(items.size()));
    return c;
}

// Paints the row image of web rows: a green, grey or red mark for good, unknown or poor quality.
class TRowImageDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Runs for every cell of the column it is attached to. Rows with no ImageRole value, or a
    // negative one, keep the default look, so only rows that supply a value get a mark.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant image = index.data(TResultListModel::ImageRole);
        if (!image.isValid() || image.toInt() < 0) return;
        static const QColor kColors[3] = {QColor(0, 160, 0), QColor(150, 150, 150),
                                          QColor(200, 0, 0)};
        QPixmap mark(10, 10);
        mark.fill(Qt::transparent);
        QPainter painter(&mark);
        painter.setRenderHint(QPainter::Antialiasing);
        // qBound clamps the value into the three colours, so an image value of 5 draws the same
        // red as 2.
        painter.setBrush(kColors[qBound(0, image.toInt(), 2)]);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(1, 1, 8, 8);
        // Ends painting before the pixmap is wrapped into the icon, so the icon takes the finished
        // drawing.
        painter.end();
        option->icon = QIcon(mark);
        // Without the decoration flag, the style would not draw the icon even though it is set.
        option->features |= QStyleOptionViewItem::HasDecoration;
        option->decorationSize = QSize(10, 10);
    }
};

} // namespace

// Creates every widget with its object name and parents it to its group box or the page. The page
// is laid out top to bottom: query row, filter grid, results header, list (which takes all extra
// height), button row. Stop starts hidden; the handlers keep only one of Search and Stop visible.
TSearchPage::TSearchPage(QWidget* parent) : QWidget(parent) {
    GroupBox3 = Named(new QGroupBox("Search For:", this), "GroupBox3");
    editSearch = Named(new QLineEdit(GroupBox3), "editSearch");
    Button_Search = Named(new QPushButton("&Search", GroupBox3), "Button_Search");
    Button_Stop = Named(new QPushButton("S&top", GroupBox3), "Button_Stop");
    Button_Stop->hide();
    Button3 = Named(new QPushButton("Buy", GroupBox3), "Button3");
    SearchTheWebCheck = Named(new QCheckBox("Search the web too", GroupBox3), "SearchTheWebCheck");
    auto* searchRow = new QHBoxLayout(GroupBox3);
    searchRow->addWidget(editSearch, 1);
    searchRow->addWidget(Button_Search);
    searchRow->addWidget(Button_Stop);
    searchRow->addWidget(Button3);
    searchRow->addWidget(SearchTheWebCheck);

    GroupBox4 = Named(new QGroupBox("Advanced Search Options:", this), "GroupBox4");
    minBitrateLabel =
        Named(new QLabel("Bitrate higher or equal to:", GroupBox4), "minBitrateLabel");
    // Each filter's choices come from SearchChoices. The search and the wishlist later read the
    // combo's index, not its text, so entry texts can be retranslated without changing what is
    // searched.
    MinBitrateCombo = Choice(GroupBox4, "MinBitrateCombo", SearchChoices::MinBitrateItems());
    Label4 = Named(new QLabel("Frequency higher or equal to:", GroupBox4), "Label4");
    MinFreqCombo = Choice(GroupBox4, "MinFreqCombo", SearchChoices::MinFrequencyItems());
    Label6 = Named(new QLabel("Line Speed faster or equal to:", GroupBox4), "Label6");
    MinSpeedCombo = Choice(GroupBox4, "MinSpeedCombo", SearchChoices::MinSpeedItems());
    Label5 = Named(new QLabel("Max Results:", GroupBox4), "Label5");
    MaxResultsCombo = Choice(GroupBox4, "MaxResultsCombo", SearchChoices::MaxResultsItems());
    auto* filters = new QGridLayout(GroupBox4);
    filters->addWidget(minBitrateLabel, 0, 0);
    filters->addWidget(MinBitrateCombo, 0, 1);
    filters->addWidget(Label4, 0, 2);
    filters->addWidget(MinFreqCombo, 0, 3);
    filters->addWidget(Label6, 1, 0);
    filters->addWidget(MinSpeedCombo, 1, 1);
    filters->addWidget(Label5, 1, 2);
    filters->addWidget(MaxResultsCombo, 1, 3);
    // Only the combo columns stretch, so labels keep their natural width when the page widens.
    filters->setColumnStretch(1, 1);
    filters->setColumnStretch(3, 1);

    Label2 = Named(new QLabel("Search Results:", this), "Label2");
    LabelSongsFound = Named(new QLabel("(0)", this), "LabelSongsFound");
    // The header and button rows get no parent here; addLayout below hands them to the page
    // layout.
    auto* resultsHeader = new QHBoxLayout;
    resultsHeader->addWidget(Label2);
    resultsHeader->addWidget(LabelSongsFound);
    resultsHeader->addStretch(1);

    ResultListView =
        MakeListView(this, "ResultListView",
                     {"File", "Size", "kb/s", "kHz", "User", "Speed", "Ping [msec]", "Folder"});
    Button_Download = Named(new QPushButton("&Download Selected File(s)", this), "Button_Download");
    // The menu is built here but shown only by the customContextMenuRequested handler set up in
    // Bind.
    ResultPopupMenu = Named(new QMenu(this), "ResultPopupMenu");
    Download1 = Named(ResultPopupMenu->addAction("&Download"), "Download1");
    AddToFavorites2 = Named(ResultPopupMenu->addAction("&Add To Favorites"), "AddToFavorites2");
    AddToWishlist_Button = Named(new QPushButton("Add to Wishlist", this), "AddToWishlist_Button");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button_Download);
    buttons->addStretch(1);
    buttons->addWidget(AddToWishlist_Button);

    auto* page = new QVBoxLayout(this);
    page->addWidget(GroupBox3);
    page->addWidget(GroupBox4);
    page->addLayout(resultsHeader);
    page->addWidget(ResultListView, 1);
    page->addLayout(buttons);
}

// Stores the core first so the lambdas and handlers connected below can reach it. The last two
// calls sync the found-count label and the enabled state to whatever rows the model already holds,
// since no CountChanged has fired yet for them.
void TSearchPage::Bind(AppCore& core) {
    m_core = &core;
    TResultListModel* rows = &core.Search().SearchResults().ListView();
    AttachListModel(ResultListView, rows);
    // Only the File column paints quality marks; the delegate is parented to the view, which
    // deletes it.
    ResultListView->setItemDelegateForColumn(TResultListModel::File,
                                             new TRowImageDelegate(ResultListView));
    // The box starts from the service's stored setting, and each toggle writes back through
    // m_core.
    SearchTheWebCheck->setChecked(core.Search().SearchTheWeb());
    connect(SearchTheWebCheck, &QCheckBox::toggled, this,
            [this](bool on) { m_core->Search().SetSearchTheWeb(on); });
    connect(Button3, &QPushButton::clicked, this, &TSearchPage::Button3Click);
    // The rows sort themselves by the column clicked. Qt's own view sorting stays off; turning
    // it off also makes the header unclickable, so clicks are allowed after it.
    ResultListView->setSortingEnabled(false);
    QHeaderView* header = ResultListView->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // Starting on section -1 shows no arrow until the model reports a sort.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    connect(header, &QHeaderView::sectionClicked, this, &TSearchPage::ResultListViewColumnClick);
    connect(rows, &TResultListModel::SortChanged, this, &TSearchPage::ShowSortIndicator);
    connect(ResultListView, &QTreeView::doubleClicked, this, &TSearchPage::ResultListViewDblClick);
    // Enter downloads the selected rows, as the button under the list does.
    OnKeys(ResultListView, {Qt::Key_Return, Qt::Key_Enter}, [this] { Button_DownloadClick(); });
    connect(rows, &TResultListModel::CountChanged, this, &TSearchPage::ResultListViewChange);
    connect(Button_Search, &QPushButton::clicked, this, &TSearchPage::Button_SearchClick);
    connect(Button_Stop, &QPushButton::clicked, this, &TSearchPage::Button_StopClick);
    connect(editSearch, &QLineEdit::returnPressed, this, &TSearchPage::editSearchReturn);
    connect(Button_Download, &QPushButton::clicked, this, &TSearchPage::Button_DownloadClick);
    connect(Download1, &QAction::triggered, this, &TSearchPage::Button_DownloadClick);
    connect(AddToFavorites2, &QAction::triggered, this, &TSearchPage::AddToFavorites2Click);
    connect(AddToWishlist_Button, &QPushButton::clicked, this, &TSearchPage::AddToWishlistClick);
    // With the custom policy, the view emits customContextMenuRequested with a viewport position,
    // which is mapped to screen coordinates for the popup.
    ResultListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ResultListView, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        ResultPopupMenu->popup(ResultListView->viewport()->mapToGlobal(at));
    });
    // Finished brings Search back and adds "nothing found" when the count is zero.
    connect(&core.Search().SearchRun(), &TSearchRun::Finished, this, &TSearchPage::SearchFinished);
    // The download controls are greyed while no row is selected; favourites need a user's row
    // (web rows have none).
    connect(ResultListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TSearchPage::UpdateDownloadControls);
    // A count change also re-checks the controls, since changed rows change what SelectedResults
    // returns.
    connect(rows, &TResultListModel::CountChanged, this, &TSearchPage::UpdateDownloadControls);
    ResultListViewChange(rows->Count());
    UpdateDownloadControls();
}

// Both download entries need at least one selected result; favourites need at least one with a
// user. For example, a selection of two web rows greys Add To Favorites but keeps Download
// enabled.
void TSearchPage::UpdateDownloadControls() {
    const TSearchResultList chosen = SelectedResults();
    Button_Download->setEnabled(!chosen.isEmpty());
    Download1->setEnabled(!chosen.isEmpty());
    AddToFavorites2->setEnabled(
        std::any_of(chosen.begin(), chosen.end(),
                    [](const TSearchResultRef& r) { return r->User != nullptr; }));
}

// Collects the query and the four filters as combo indices and asks the search service to start.
// Only a started search swaps Search for Stop, and a too-long query shows a box. Any other outcome
// leaves the buttons as they were.
void TSearchPage::Button_SearchClick() {
    if (!m_core) return;
    SearchInput in;
    in.Query = editSearch->text();
    in.MinBitrateIndex = MinBitrateCombo->currentIndex();
    in.MinFrequencyIndex = MinFreqCombo->currentIndex();
    in.MinSpeedIndex = MinSpeedCombo->currentIndex();
    in.MaxResultsIndex = MaxResultsCombo->currentIndex();
    switch (m_core->Search().StartSearch(in)) {
    case SearchService::SearchStart::Started:
        Button_Search->hide();
        Button_Stop->show();
        break;
    case SearchService::SearchStart::QueryTooLong:
        QMessageBox::information(this, windowTitle(),
                                 tr("The search text is too long. Please use fewer words."));
        break;
    default:
        break;
    }
}

// The buttons swap before the core is checked, so they reset even before Bind.
void TSearchPage::Button_StopClick() {
    Button_Search->show();
    Button_Stop->hide();
    if (m_core) m_core->Search().StopSearch();
}

// Buy hands the raw query text to the search service's OpenShop.
void TSearchPage::Button3Click() {
    if (m_core) m_core->Search().OpenShop(editSearch->text());
}

void TSearchPage::editSearchReturn() {
    // Enter while a search runs stops it and starts the new one.
    if (Button_Stop->isVisible()) Button_Stop->click();
    // Stopping first shows Search again. click() goes through the clicked signal, so the new
    // search starts by the same path as a mouse click.
    Button_Search->click();
}

// The model does the sorting through SortListViewByColumn. NumericColumn says whether the column
// compares as numbers, so in a numeric column 9 sorts before 10 instead of after it as text would.
void TSearchPage::ResultListViewColumnClick(int column) {
    if (!m_core) return;
    SortListViewByColumn(m_core->Search().SearchResults().ListView(), column,
                         TResultListModel::NumericColumn(column));
}

void TSearchPage::ShowSortIndicator(int column, bool reversed) {
    // Section -1 clears the indicator: a new search has no sort order yet.
    ResultListView->header()->setSortIndicator(column,
                                               reversed ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// selectedRows returns rows in selection order, so they are sorted to give results top to bottom;
// for example, picking row 5 then row 2 yields the results of 2 then 5. With no core or no
// selection model, the list is empty.
TSearchResultList TSearchPage::SelectedResults() const {
    if (!m_core || !ResultListView->selectionModel()) return {};
    QList<int> rows;
    for (const QModelIndex& index : ResultListView->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    return m_core->Search().SearchResults().ListView().ResultsAt(rows);
}

void TSearchPage::ResultListViewDblClick(const QModelIndex& index) {
    // The row double-clicked, whoever else offers a file of that name.
    if (!m_core || !index.isValid()) return;
    const TSearchResultRef result =
        m_core->Search().SearchResults().ListView().ResultAt(index.row());
    // A row that gives a null result ref is ignored.
    if (result) m_core->Transfers().DownloadChosenResults({result});
}

void TSearchPage::Button_DownloadClick() {
    if (m_core) m_core->Transfers().DownloadChosenResults(SelectedResults());
}

void TSearchPage::AddToFavorites2Click() {
    if (!m_core) return;
    // The body runs inside Guarded under this handler's name; the return inside the lambda ends
    // the loop after one user is added.
    Guarded("AddToFavorites2Click", [&] {
        // The first result that has a user (web rows have none), when still online.
        for (const TSearchResultRef& r : SelectedResults()) {
            if (!r || !r->User) continue;
            m_core->Directory().AddOnlineUserToFavorites(r->User->Nick);
            return;
        }
    });
}

// Builds a wish from the query box and three filters. SearchChoices turns the bitrate and
// frequency indices into values, while speed stays an index clamped to 0, so an unset combo (index
// -1) reads as the first entry. Max results is not part of a wish. Added and Failed show nothing;
// each refusal shows its text through the core's UserInterface when one is present.
void TSearchPage::AddToWishlistClick() {
    if (!m_core) return;
    TWish wish;
    wish.Query = editSearch->text();
    wish.MinBitrate = SearchChoices::MinBitrate(MinBitrateCombo->currentIndex());
    wish.MinFrequencyKHz = SearchChoices::MinFrequencyKHz(MinFreqCombo->currentIndex());
    wish.MinSpeed = qMax(0, MinSpeedCombo->currentIndex());
    using R = WishlistService::AddResult;
    QString refusal;
    switch (m_core->Wishlist().Add(wish)) {
    case R::Added:
    case R::Failed:
        return;
    case R::Empty:
        refusal = txtOr(211, "Please type what you wish for first.");
        break;
    case R::BadText:
        refusal = txtOr(214, "A wish may not hold tabs or line breaks.");
        break;
    case R::TooLong:
        refusal = txtOr(213, "The wish is too long. Please use fewer words.");
        break;
    case R::Full:
        refusal = txtOr(210, "The wishlist is full: it holds at most 20 wishes.");
        break;
    case R::Duplicate:
        refusal = txtOr(212, "This wish is on the list already.");
        break;
    }
    if (UserInterface* ui = m_core->Ui()) ui->ShowMessage(refusal);
}

// Runs on every count change and once in Bind, and overwrites the "nothing found" suffix that
// SearchFinished may add.
void TSearchPage::ResultListViewChange(int count) {
    LabelSongsFound->setText("(" + QString::number(count) + ")");
}

// After a search that found rows, the count label is left to ResultListViewChange; only zero adds
// the suffix.
void TSearchPage::SearchFinished(int found) {
    Button_Search->show();
    Button_Stop->hide();
    if (found == 0) LabelSongsFound->setText("(0) - " + txtOr(184, "nothing found"));
}

void TSearchPage::ApplyCaptions() {
    // "No minimum" is the first entry of each filter; the other entries are numbers and names.
    for (QComboBox* box : {MinBitrateCombo, MinFreqCombo, MinSpeedCombo})
        box->setItemText(0, txtOr(183, box->itemText(0)));
}
