#pragma once
// The "Downloads" and "Uploads" tabs: a header, the list of transfers and the commands the
// selected rows' states allow.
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
    // Shows the download list and wires the buttons, the menu and the keys to it.
    void Attach(TDownloads* downloads);

    // What a selection of rows in these states allows (the console's words: queued,
    // connecting, receiving, waiting, resumelater, done, aborted).
    struct Actions {
        bool Resume = false;      // starts a row kept for later or waiting for a retry now
        bool Abort = false;       // ends it in any state but finished, deleting what came
        bool ResumeLater = false; // stops it and keeps it for when its peer is next online
        bool Remove = false;      // a row that does not run leaves the list; its file stays
        bool OpenFolder = false;  // the folder of any row's file
        bool Play = false;        // a finished song
        bool operator==(const Actions&) const = default;
    };
    static Actions ActionsFor(const QStringList& states);

    // The commands of the buttons, the menu and the keys, on the selected rows. Abort, Remove
    // and Delete ask first; No keeps every row as it was.
    void ResumeSelected();
    void AbortSelected();
    void ResumeLaterSelected();
    void RemoveSelected();
    void ClearFinished();
    void OpenFolderSelected();
    void PlaySelected();
    // Delete: aborts the rows that have not ended and removes the ended ones, after asking.
    void DeleteSelected();

    QLabel* Label1;
    QTreeView* downListView;
    QPushButton* Button_Resume;
    QPushButton* Button_Abort;
    QPushButton* Button1; // "Resume Later"
    QPushButton* Button_Remove;
    QPushButton* Button_Clear;
    QPushButton* Button_OpenFolder;
    QPushButton* Button_Play;
    QMenu* PopupMenu;
    QAction* ResumeNow1 = nullptr;
    QAction* ResumeLater1 = nullptr;
    QAction* Abort1 = nullptr;
    QAction* Remove1 = nullptr;
    QAction* OpenFolder1 = nullptr;
    QAction* Play1 = nullptr;
    QAction* ClearFinished1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The state word of a row.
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
    // Shows the upload list (ended rows greyed) with its commands and the session's totals.
    void Attach(TTcpServer* server);

    // Stops the selected running uploads after asking; No keeps them running.
    void StopSelected();
    void ClearFinished();
    // "Sent this session: N files (SIZE)", in the current language.
    static QString TotalsText(qint64 bytes, int files);

    QLabel* Label7;
    QTreeView* UploadsListView;
    QPushButton* Button_StopUpload;
    QPushButton* Button_ClearUploads;
    QLabel* LabelTotals;
    QMenu* UploadsMenu;
    QAction* StopUpload1 = nullptr;
    QAction* ClearUploads1 = nullptr;
    // Connections disposed of since start, and connections waiting on the finished list (before
    // a clean-up, then what it left); never shown.
    QLabel* UploadsDestroyed;
    QLabel* UploadsRemaining;

    // Writes the totals label again (also after a change of language).
    void ShowTotals();

private:
    void UpdateActions();

    TTcpServer* m_server = nullptr;
};
