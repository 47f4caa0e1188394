#pragma once
// The "Wishlist" tab: the wishes with their "Download automatically" check boxes and Remove, and
// below them what the wishes found (double click or Download fetches a hit like a search result).
#include "search/SearchResults.h"

#include <QWidget>

class AppCore;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTreeView;

class TWishlistPage : public QWidget {
    Q_OBJECT
public:
    explicit TWishlistPage(QWidget* parent = nullptr);

    // Puts the wishlist's rows under the lists and wires the buttons and menus to it.
    void Bind(AppCore& core);
    // The translated texts no caption table reaches: column captions and hit states.
    void ApplyCaptions();
    // "Remove" and its menu entry: the selected wishes.
    void RemoveWish_ButtonClick();
    // The wish menu's "Download automatically": switches the selected wishes.
    void ToggleAutoDownload();
    // "Download Selected File(s)", the hits' menu "Download" and a double click.
    void WishDownload_ButtonClick();
    QList<int> SelectedWishRows() const;
    TSearchResultList SelectedHits() const;

    QLabel* WishesLabel;
    QTreeView* WishListView;
    QPushButton* RemoveWish_Button;
    QLabel* WishLimitLabel;
    // "Found for your wishes: (n)".
    QLabel* WishHitsLabel;
    QTreeView* WishHitsListView;
    QPushButton* WishDownload_Button;
    QMenu* WishPopupMenu;
    QAction* RemoveWish1;
    QAction* AutoDownload1;
    QMenu* WishHitsPopupMenu;
    QAction* WishDownload1;

private:
    void UpdateControls();
    void UpdateHitsLabel();
    AppCore* m_core = nullptr;
};
