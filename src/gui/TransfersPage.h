#pragma once
// The "Downloads" and "Uploads" tabs: a header and the list of transfers.
#include <QWidget>

class QLabel;
class QPushButton;
class QTreeView;

class TDownloadsPage : public QWidget {
    Q_OBJECT
public:
    explicit TDownloadsPage(QWidget* parent = nullptr);

    QLabel* Label1;
    QTreeView* downListView;
    QPushButton* Button_Abort;
    QPushButton* Button1; // "Resume Later"
    QPushButton* Button_Play;
};

class TUploadsPage : public QWidget {
    Q_OBJECT
public:
    explicit TUploadsPage(QWidget* parent = nullptr);

    QLabel* Label7;
    QTreeView* UploadsListView;
    // Counts of finished upload connections before and after a clean-up; never shown.
    QLabel* UploadsDestroyed;
    QLabel* UploadsRemaining;
};
