#pragma once
// The "Search" tab: query box, Search and Stop, the quality filters, the result list.
#include "search/SearchDB.h"

#include <QWidget>

#include <functional>

class AppCore;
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
    // The results of the selected rows, top to bottom; each row leads to its own result.
    TSearchResultList SelectedResults() const;
    // A double click or the download button: given the chosen results (set by the downloads).
    std::function<void(const TSearchResultList&)> OnDownload;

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

private:
    void editSearchReturn();
    void ResultListViewColumnClick(int column);
    void ResultListViewDblClick();
    void ResultListViewChange(int count);

    AppCore* m_core = nullptr;
};
