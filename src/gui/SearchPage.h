#pragma once
// The "Search" tab: query box, Search and Stop, the quality filters, the result list.
#include "search/SearchResults.h"

#include <QWidget>

class AppCore;
class QAction;
class QMenu;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;

class TSearchPage : public QWidget {
    Q_OBJECT
public:
    explicit TSearchPage(QWidget* parent = nullptr);

    // Puts the core's result rows under the list and wires the buttons, the query box and the
    // column clicks to the core.
    void Bind(AppCore& core);
    // Button handlers (also what Enter in the query box runs).
    void Button_SearchClick();
    void Button_StopClick();
    void Button3Click();
    // Sets the translated texts that no caption table reaches (the filters' "no minimum").
    void ApplyCaptions();
    // "Download Selected File(s)" and the list's menu "Download": the selected rows.
    void Button_DownloadClick();
    // The list's menu "Add To Favorites".
    void AddToFavorites2Click();
    // "Add to Wishlist": the query box and the three filters become a wish.
    void AddToWishlistClick();
    // The results of the selected rows, top to bottom; each row leads to its own result.
    TSearchResultList SelectedResults() const;

    QGroupBox* GroupBox3;
    QLineEdit* editSearch;
    QPushButton* Button_Search;
    QPushButton* Button_Stop;
    QPushButton* Button3; // "Buy"
    QCheckBox* SearchTheWebCheck;
    QGroupBox* GroupBox4;
    QLabel* minBitrateLabel;
    QComboBox* MinBitrateCombo;
    QLabel* Label4;
    QComboBox* MinFreqCombo;
    QLabel* Label6;
    QComboBox* MinSpeedCombo;
    QLabel* Label5;
    QComboBox* MaxResultsCombo;
    QLabel* Label2;
    QLabel* LabelSongsFound;
    QTreeView* ResultListView;
    QPushButton* Button_Download;
    QPushButton* AddToWishlist_Button;
    // The result list's context menu.
    QMenu* ResultPopupMenu;
    QAction* Download1;
    QAction* AddToFavorites2;

private:
    void editSearchReturn();
    void ResultListViewColumnClick(int column);
    void ResultListViewDblClick(const QModelIndex& index);
    void ResultListViewChange(int count);
    void ShowSortIndicator(int column, bool reversed);
    void UpdateDownloadControls();
    void SearchFinished(int found);

    AppCore* m_core = nullptr;
};
