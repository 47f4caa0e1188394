#pragma once
// The "Downloads" and "Uploads" tabs: a header and the list of transfers.
#include <QList>
#include <QWidget>

class AppCore;
class QLabel;
class QMenu;
class QPushButton;
class QTreeView;
class TDownloads;
class TTcpServer;

// Shows a "NN %" cell as a progress bar; the model keeps the text.
void ShowPercentAsProgress(QTreeView* view, int column);
class TDownloadsPage : public QWidget {
    Q_OBJECT
public:
    explicit TDownloadsPage(QWidget* parent = nullptr);
    // Shows the download list and wires the buttons, the menu and Play to it.
    void Attach(TDownloads* downloads);

    QLabel* Label1;
    QTreeView* downListView;
    QPushButton* Button_Abort;
    QPushButton* Button1; // "Resume Later"
    QPushButton* Button_Play;
    QMenu* PopupMenu;

private:
    TDownloads* m_downloads = nullptr;
};

class TUploadsPage : public QWidget {
    Q_OBJECT
public:
    explicit TUploadsPage(QWidget* parent = nullptr);
    void Attach(TTcpServer* server);

    QLabel* Label7;
    QTreeView* UploadsListView;
    // Connections disposed of since start, and connections waiting on the finished list (before
    // a clean-up, then what it left); never shown.
    QLabel* UploadsDestroyed;
    QLabel* UploadsRemaining;
};
