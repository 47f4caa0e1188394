#include "gui/UsersPage.h"

#include "gui/ListViews.h"

#include "app/AppCore.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QStringList kUserColumns = {"Nick Name", "Connection Type", "Shared Files", "Shared Mb",
                                  "Ping [msec]"};
const QStringList kFileColumns = {"File", "Size", "kb/s", "kHz", "Folder"};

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
    splitter->setChildrenCollapsible(false);
    return splitter;
}

// The selected rows of a list, top to bottom.
QList<int> SelectedRows(const QTreeView* view) {
    QList<int> rows;
    for (const QModelIndex& i : view->selectionModel()->selectedRows())
        rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Column clicks sort the core's model; the view itself never sorts.
void AttachSorted(QTreeView* view, TUserListModel* model) {
    AttachListModel(view, model);
    view->setSortingEnabled(false);
    view->header()->setSectionsClickable(true);
    QObject::connect(view->header(), &QHeaderView::sectionClicked, view,
                     [model](int column) { model->SortByColumn(column); });
}

QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    return b;
}

} // namespace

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

void TOnlineUsersPage::Attach(AppCore& core) {
    AttachSorted(UsersOnlineListView, &core.OnlineUsersModel());
    auto add = [this, &core] {
        core.AddToFavorites_ButtonClick(SelectedRows(UsersOnlineListView));
    };
    connect(AddToFavorites_Button, &QPushButton::clicked, this, add);
    UsersPopup = new QMenu(this);
    UsersPopup->setObjectName("UsersPopup");
    UsersPopup->addAction("&Add To Favorites", this, add);
    UsersOnlineListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(UsersOnlineListView, &QWidget::customContextMenuRequested, this, [this](QPoint p) {
        UsersPopup->popup(UsersOnlineListView->viewport()->mapToGlobal(p));
    });
}

void TFavoritesPage::Attach(AppCore& core) {
    AttachSorted(FavoritesListView, &core.FavoritesModel());
    auto remove = [this, &core] { core.RemoveUser_ButtonClick(SelectedRows(FavoritesListView)); };
    connect(RemoveUser_Button, &QPushButton::clicked, this, remove);
    FavoritesPopup = new QMenu(this);
    FavoritesPopup->setObjectName("FavoritesPopup");
    FavoritesPopup->addAction("&Remove User", this, remove);
    FavoritesListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FavoritesListView, &QWidget::customContextMenuRequested, this, [this](QPoint p) {
        FavoritesPopup->popup(FavoritesListView->viewport()->mapToGlobal(p));
    });
}
