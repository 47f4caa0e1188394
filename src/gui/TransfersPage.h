#pragma once
// The "Downloads" and "Uploads" tabs: a header and the list of transfers.
#include <QList>
#include <QStringList>
#include <QWidget>

class AppCore;
class QAction;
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

    // What a selection of rows in these states allows (the console's words: queued,
    // connecting, receiving, waiting, resumelater, done, aborted).
    struct Actions {
        bool Abort = false;       // stops it and deletes what it received
        bool ResumeLater = false; // stops it and keeps it for when its peer is next online
        bool Play = false;        // a finished song
        bool Remove = false;      // a finished row leaves the list
        bool operator==(const Actions&) const = default;
    };
    static Actions ActionsFor(const QStringList& states);

    // The commands of the buttons, the menu and the keys, on the selected rows. Abort and
    // Delete ask first; No keeps every row as it was.
    void AbortSelected();
    void PlaySelected();
    void DeleteSelected();

    QLabel* Label1;
    QTreeView* downListView;
    QPushButton* Button_Abort;
    QPushButton* Button1; // "Resume Later"
    QPushButton* Button_Play;
    QMenu* PopupMenu;
    QAction* ResumeLater1 = nullptr;
    QAction* Abort1 = nullptr;
    QAction* Play1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The console's state word of a row.
    QString StateAt(int row) const;
    QStringList StatesOf(const QList<int>& rows) const;
    // The rows of the selection whose state is one of states.
    QList<int> SelectedIn(const QStringList& states) const;
    // A Yes/No question to the person; true for Yes, and when there is nobody to ask.
    bool Confirm(const QString& title, const QString& text) const;
    void UpdateActions();
    // The state column grows to what its rows say, so that a verdict is never cut short.
    void FitStateColumn();
    void FitStateColumnLater();

    TDownloads* m_downloads = nullptr;
    bool m_fitPending = false;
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
