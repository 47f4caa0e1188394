#pragma once
// The "Online Users" and "Favorites" tabs share one shape: a header, a user list on the left, the
// selected user's files on the right, buttons below.
#include <QWidget>

class AppCore;
class DirectoryService;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QTreeView;

// Puts a browsed user's files under a files view and wires its double click, the button
// "Download Selected File(s)", the menu item "&Download" and the column clicks; a click on a row
// of the user list, or the keyboard moving to it, shows that user's files.
void AttachFilesView(AppCore& core, bool favorites, QTreeView* users, QTreeView* files,
                     QPushButton* download);

class TOnlineUsersPage : public QWidget {
    Q_OBJECT
public:
    explicit TOnlineUsersPage(QWidget* parent = nullptr);
    // Shows the directory's list of users online, with its sorting, button and context menu.
    void Attach(DirectoryService& directory);

    QLabel* Label8;
    QSplitter* Splitter;
    QTreeView* UsersOnlineListView;
    QTreeView* UsersOnlineFilesListView;
    QPushButton* AddToFavorites_Button;
    QPushButton* SendMessage_Button;
    QPushButton* Button6;
    QMenu* UsersPopup = nullptr;

signals:
    // The context menu's "&Send Message": the window opens a message to the selected user.
    void SendMessageRequested();
};

class TFavoritesPage : public QWidget {
    Q_OBJECT
public:
    explicit TFavoritesPage(QWidget* parent = nullptr);
    // Shows the directory's favourites online, with its sorting, button and context menu.
    void Attach(DirectoryService& directory);

    QLabel* Label9;
    QSplitter* Splitter;
    QTreeView* FavoritesListView;
    QTreeView* FavoritesFilesListView;
    QPushButton* RemoveUser_Button;
    QPushButton* DownloadSelected_Button;
    QMenu* FavoritesPopup = nullptr;
};
