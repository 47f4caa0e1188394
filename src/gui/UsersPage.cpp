/*
 * Builds the "Online Users" and "Favorites" tabs and wires them to the core's models. Both pages
 * get the same shape from SplitPair: a user list and a files list side by side in a splitter, with
 * buttons below. Each page's Attach gives its user list a sortable model whose order and selection
 * survive rebuilds, and sends its buttons, keys and context menu to DirectoryService.
 * AttachFilesView ties a files view to one of the transfers' two files models, lays a notice over
 * it when the model has one, and asks the core for a user's files when the user list's selection
 * settles on a nick. The constructors must run before Attach, since Attach uses the views and
 * buttons they create.
 */
#include "gui/UsersPage.h"

#include "gui/ListViews.h"

#include "app/AppCore.h"
#include "gui/TransfersPage.h"
#include "transfer/FilesView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

// Column 0 holds the nick: the user list's kept selection matches on it, and the files view's show
// lambda reads it.
const QStringList kUserColumns = {"Nick Name", "Connection Type", "Shared Files", "Shared MB",
                                  "Ping [msec]"};
const QStringList kFileColumns = {"File", "Size", "kb/s", "kHz", "Folder"};

// Both views are made as children of the splitter and returned through the out-pointers, which
// each page points at its own members.
QSplitter* SplitPair(QWidget* parent, QTreeView** users, const char* usersName, QTreeView** files,
                     const char* filesName) {
    auto* splitter = new QSplitter(Qt::Horizontal, parent);
    splitter->setObjectName("Splitter");
    *users = MakeListView(splitter, usersName, kUserColumns);
    *files = MakeListView(splitter, filesName, kFileColumns);
    splitter->addWidget(*users);
    splitter->addWidget(*files);
    // The user list keeps its width when the window grows; the file list takes the change.
    QSizePolicy fixedWidth = (*users)->sizePolicy();
    fixedWidth.setHorizontalPolicy(QSizePolicy::Preferred);
    (*users)->setSizePolicy(fixedWidth);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // Neither pane can be dragged down to zero width, so the splitter can never hide either list.
    splitter->setChildrenCollapsible(false);
    return splitter;
}

// Column clicks sort the core's model; the view itself never sorts. The order the person chose
// survives the list's rebuilds, and so does the selection.
void AttachSorted(QTreeView* view, TUserListModel* model) {
    AttachListModel(view, model);
    AttachHeaderSort(
        view, [model](int column) { model->SortByColumn(column); },
        [model] { return model->SortColumn(); }, true);
    KeepSelectionByText(view, 0, true);
    // A rebuilt list comes in slices; once whole, it takes the order and selection shown before.
    QObject::connect(model, &TUserListModel::Filled, view, [view] {
        ReapplyHeaderSort(view);
        FinishKeptSelection(view);
    });
}

// Says over an empty files view why it is empty (a list refused as too large).
class TNoticeOverlay : public QObject {
public:
    // The overlay is parented to the label, which the viewport owns, so the overlay is deleted
    // along with them.
    TNoticeOverlay(QTreeView* view, QLabel* label) : QObject(label), m_view(view), m_label(label) {
        view->viewport()->installEventFilter(this);
    }
    void Show(const QString& text) {
        m_label->setText(text);
        // An empty text hides the label, so a files list with no notice shows only its rows.
        m_label->setVisible(!text.isEmpty());
        Place();
    }
    bool eventFilter(QObject*, QEvent* event) override {
        // Returns false so the viewport still handles its own resize; the label is only moved to
        // follow it.
        if (event->type() == QEvent::Resize) Place();
        return false;
    }

private:
    void Place() {
        // An 8-pixel margin on each side: a 400×300 viewport gives an area at (8,8) that is 384
        // wide. The label's height follows how its text wraps at that width, not the area's
        // height.
        const QRect area = m_view->viewport()->rect().adjusted(8, 8, -8, -8);
        m_label->setGeometry(area.x(), area.y(), area.width(),
                             m_label->heightForWidth(area.width()));
    }
    QTreeView* m_view;
    QLabel* m_label;
};

void ShowNoticeOver(QTreeView* files, TFilesViewModel* model) {
    // The label is a child of the viewport, so Place can use the viewport's own rectangle as its
    // coordinates.
    auto* label = new QLabel(files->viewport());
    label->setObjectName("FilesNotice");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->hide();
    auto* overlay = new TNoticeOverlay(files, label);
    // The label is the receiver, so this connection ends when the label is deleted.
    QObject::connect(model, &TFilesViewModel::NoticeChanged, label,
                     [overlay](const QString& text) { overlay->Show(text); });
    // The model's current notice is shown at once, because the signal only reports later changes.
    overlay->Show(model->Notice());
}

QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    return b;
}

} // namespace

// The lists get no model here; Attach must follow to give them data and to give the buttons
// actions.
TOnlineUsersPage::TOnlineUsersPage(QWidget* parent) : QWidget(parent) {
    Label8 = new QLabel("Currently online users: (updated automatically)", this);
    Label8->setObjectName("Label8");
    Splitter = SplitPair(this, &UsersOnlineListView, "UsersOnlineListView",
                         &UsersOnlineFilesListView, "UsersOnlineFilesListView");
    AddToFavorites_Button = Button(this, "AddToFavorites_Button", "Add User(s) To Favorites");
    SendMessage_Button = Button(this, "SendMessage_Button", "Send Message To User");
    Button6 = Button(this, "Button6", "Download Selected File(s)");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(AddToFavorites_Button);
    buttons->addWidget(SendMessage_Button);
    buttons->addStretch(1);
    buttons->addWidget(Button6);
    auto* page = new QVBoxLayout(this);
    page->addWidget(Label8);
    // Stretch 1 lets the splitter take all spare height, while the label and the button row keep
    // their size hints.
    page->addWidget(Splitter, 1);
    page->addLayout(buttons);
}

TFavoritesPage::TFavoritesPage(QWidget* parent) : QWidget(parent) {
    Label9 = new QLabel("Your favorite users currently online:", this);
    Label9->setObjectName("Label9");
    Splitter = SplitPair(this, &FavoritesListView, "FavoritesListView", &FavoritesFilesListView,
                         "FavoritesFilesListView");
    RemoveUser_Button = Button(this, "RemoveUser_Button", "Remove User(s)");
    DownloadSelected_Button = Button(this, "DownloadSelected_Button", "Download Selected File(s)");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(RemoveUser_Button);
    buttons->addStretch(1);
    buttons->addWidget(DownloadSelected_Button);
    auto* page = new QVBoxLayout(this);
    page->addWidget(Label9);
    page->addWidget(Splitter, 1);
    page->addLayout(buttons);
}

// The lambda reads the selection when it runs, so the button and the menu act on whichever rows
// are selected at that moment. directory is captured by reference and must outlive these
// connections.
void TOnlineUsersPage::Attach(DirectoryService& directory) {
    AttachSorted(UsersOnlineListView, &directory.OnlineUsersModel());
    auto add = [this, &directory] {
        directory.AddSelectedToFavorites(SelectedRows(UsersOnlineListView));
    };
    connect(AddToFavorites_Button, &QPushButton::clicked, this, add);
    UsersPopup = new QMenu(this);
    UsersPopup->setObjectName("UsersPopup");
    UsersPopup->addAction("&Add To Favorites", this, add)->setObjectName("AddToFavorites1");
    // This item only emits the signal; the page itself sends nothing.
    UsersPopup->addAction("&Send Message", this, &TOnlineUsersPage::SendMessageRequested)
        ->setObjectName("SendMessage1");
    UsersOnlineListView->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scroll area reports the position in viewport coordinates, so it is mapped to global
    // coordinates from the viewport.
    connect(UsersOnlineListView, &QWidget::customContextMenuRequested, this, [this](QPoint p) {
        UsersPopup->popup(UsersOnlineListView->viewport()->mapToGlobal(p));
    });
}

void TFavoritesPage::Attach(DirectoryService& directory) {
    AttachSorted(FavoritesListView, &directory.FavoritesModel());
    auto remove = [this, &directory] {
        directory.RemoveSelectedFavorites(SelectedRows(FavoritesListView));
    };
    connect(RemoveUser_Button, &QPushButton::clicked, this, remove);
    // Delete on the list does the same as the button and the menu item.
    OnKeys(FavoritesListView, {Qt::Key_Delete}, remove);
    FavoritesPopup = new QMenu(this);
    FavoritesPopup->setObjectName("FavoritesPopup");
    FavoritesPopup->addAction("&Remove User", this, remove)->setObjectName("RemoveUser1");
    FavoritesListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FavoritesListView, &QWidget::customContextMenuRequested, this, [this](QPoint p) {
        FavoritesPopup->popup(FavoritesListView->viewport()->mapToGlobal(p));
    });
}

void AttachFilesView(AppCore& core, bool favorites, QTreeView* users, QTreeView* files,
                     QPushButton* download) {
    // favorites picks one of the transfers' two files models, so this one function serves both
    // tabs.
    TFilesViewModel* model =
        favorites ? &core.Transfers().FavoriteFilesModel() : &core.Transfers().OnlineFilesModel();
    AttachListModel(files, model);
    // A new user's list comes unsorted, and the indicator goes with the old order.
    AttachHeaderSort(
        files, [model](int column) { model->SortByColumn(column); },
        [model] { return model->SortColumn(); }, false);
    KeepSelectionByText(files);
    ShowNoticeOver(files, model);
    AppCore* k = &core;
    // A double click downloads only the first selected row, whereas the button, the keys and the
    // menu pass every selected row.
    QObject::connect(files, &QTreeView::doubleClicked, files, [k, favorites, files] {
        const QList<int> rows = SelectedRows(files);
        if (!rows.isEmpty()) k->Transfers().DownloadFromFileList(favorites, rows.first());
    });
    auto downloadSelected = [k, favorites, files] {
        k->Transfers().DownloadSelectedFiles(favorites, SelectedRows(files));
    };
    // The files view is the receiver, so the button's connection ends when that view is deleted.
    QObject::connect(download, &QPushButton::clicked, files, downloadSelected);
    OnKeys(files, {Qt::Key_Return, Qt::Key_Enter}, downloadSelected);
    // Parented to the files view, so the menu is deleted along with it.
    auto* menu = new QMenu(files);
    menu->setObjectName(favorites ? "FavoritesFilesPopup" : "UsersOnlineFilesPopup");
    menu->addAction("&Download", files, downloadSelected)
        ->setObjectName(favorites ? "FavoritesFilesDownload1" : "UsersOnlineFilesDownload1");
    files->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(
        files, &QWidget::customContextMenuRequested, files,
        [menu, files](const QPoint& at) { menu->popup(files->viewport()->mapToGlobal(at)); });
    // A user is shown when a click (of either button) or the keyboard selects it: the current
    // row when it is selected, else the first selected one. A press makes a row current before
    // it selects it, so the change of selection shows it too. Whatever model the user list
    // holds, its first column is the nick. A rebuild that puts the selection back moves nothing.
    auto shown = std::make_shared<QString>();
    auto show = [k, favorites, users, shown](bool again) {
        // Nothing is shown while a kept selection is being put back after a rebuild. With no
        // selection model, there is no selection to read.
        if (RestoringSelection(users) || !users->selectionModel()) return;
        const QModelIndex current = users->currentIndex();
        int row = -1;
        if (current.isValid() && users->selectionModel()->isRowSelected(current.row()))
            row = current.row();
        else if (const QList<int> rows = SelectedRows(users); !rows.isEmpty())
            row = rows.first();
        // With no row selected, the remembered nick is cleared, so selecting that same user again
        // later loads its list.
        if (row < 0) {
            shown->clear();
            return;
        }
        const QString nick = users->model()->index(row, 0).data().toString();
        // A click shows the list afresh; the signals that follow it show a new user only.
        if (!again && nick == *shown) return;
        *shown = nick;
        // The nick goes to the core as UTF-8 bytes.
        k->Transfers().SelectUser(nick.toUtf8(), favorites);
    };
    // A click passes again=true, so clicking user A while A's files are shown calls SelectUser
    // again. A selection or current-row change that lands on A when A is already shown does
    // nothing.
    QObject::connect(users, &QTreeView::clicked, users, [show] { show(true); });
    QObject::connect(users->selectionModel(), &QItemSelectionModel::currentRowChanged, users,
                     [show] { show(false); });
    QObject::connect(users->selectionModel(), &QItemSelectionModel::selectionChanged, users,
                     [show] { show(false); });
}
