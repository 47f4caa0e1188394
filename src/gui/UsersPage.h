#pragma once
// The "Online Users" and "Favorites" tabs share one shape: a header, a user list on the left, the
// selected user's files on the right, buttons below.
#include <QWidget>

class QLabel;
class QPushButton;
class QSplitter;
class QTreeView;

class TOnlineUsersPage : public QWidget {
    Q_OBJECT
public:
    explicit TOnlineUsersPage(QWidget* parent = nullptr);

    QLabel* Label8;
    QSplitter* Splitter;
    QTreeView* UsersOnlineListView;
    QTreeView* UsersOnlineFilesListView;
    QPushButton* AddToFavorites_Button;
    QPushButton* SendMessage_Button;
    QPushButton* Button6;
};

class TFavoritesPage : public QWidget {
    Q_OBJECT
public:
    explicit TFavoritesPage(QWidget* parent = nullptr);

    QLabel* Label9;
    QSplitter* Splitter;
    QTreeView* FavoritesListView;
    QTreeView* FavoritesFilesListView;
    QPushButton* RemoveUser_Button;
    QPushButton* DownloadSelected_Button;
};
