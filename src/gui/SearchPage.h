#pragma once
// The "Search" tab: query box, Search and Stop, the quality filters, the result list.
#include <QWidget>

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

    QGroupBox* GroupBox3;
    QLineEdit* editSearch;
    QPushButton* Button_Search;
    QPushButton* Button_Stop;
    QPushButton* Button3; // "Buy"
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
};
