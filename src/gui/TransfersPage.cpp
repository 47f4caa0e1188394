/*
 * Builds the Downloads and Uploads pages. Each constructor creates a list view, buttons and a
 * context menu. Attach binds the page to its TDownloads or TTcpServer: it installs the cell
 * delegates and connects each button and its matching menu item to the same command. It also keeps
 * their enabled state current by running UpdateActions on every change of selection or model.
 * Download commands keep only those selected rows whose state string is in one of the lists below,
 * ask before they destroy anything, and pass the row numbers to TDownloads. Before Attach, each
 * command returns at once because its source pointer is null.
 */
#include "gui/TransfersPage.h"

#include "gui/ListViews.h"
#include "gui/TransferDelegates.h"

#include "app/AppCore.h"
#include "app/Language.h"
#include "base/Launcher.h"
#include "base/UserInterface.h"
#include "transfer/Downloads.h"
#include "transfer/FilesView.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace {

// The states of a download that is still to end, and of one that has ended.
const QStringList kUnfinished = {"queued", "connecting", "receiving", "waiting", "resumelater"};
// A state may appear in several lists. "waiting", for example, can be aborted, stopped, resumed
// and removed, while "resumelater" is unfinished but removable.
const QStringList kFinished = {"done", "aborted"};
// What "Resume Later" can stop: a download under way or waiting for its turn.
const QStringList kStoppable = {"queued", "connecting", "receiving", "waiting"};
// What can start again at once: kept for later, or waiting for a retry.
const QStringList kResumable = {"resumelater", "waiting"};
// What can leave the list: every row that does not run.
const QStringList kRemovable = {"done", "aborted", "resumelater", "waiting"};

// A parented push button with an object name.
QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    return b;
}

// Adds a text item to the menu and gives it an object name.
QAction* MenuItem(QMenu* menu, const char* name, const QString& text) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    return a;
}

// "the download of NAME" for one row, "N downloads" for more.
QString DownloadsText(const TDownloads& downloads, const QList<int>& rows) {
    // Only the file name of the row's local file is shown, without its folder.
    if (rows.size() == 1)
        return QStringLiteral("the download of \"%1\"")
            .arg(QFileInfo(downloads.LocalFileAt(rows.first())).fileName());
    return QStringLiteral("%1 downloads").arg(rows.size());
}

// "\"NAME\"" for one row, "N rows" for more.
QString RowsText(const TDownloads& downloads, const QList<int>& rows) {
    if (rows.size() == 1)
        return QStringLiteral("\"%1\"").arg(
            QFileInfo(downloads.LocalFileAt(rows.first())).fileName());
    return QStringLiteral("%1 rows").arg(rows.size());
}

} // namespace

// The delegate is a child of the view, so it is destroyed with the view.
void ShowPercentAsProgress(QTreeView* view, int column) {
    view->setItemDelegateForColumn(column, new TPercentDelegate(view));
}

TDownloadsPage::TDownloadsPage(QWidget* parent) : QWidget(parent) {
    Label1 = new QLabel("These are the files you are getting from other computers:", this);
    Label1->setObjectName("Label1");
    downListView = MakeListView(
        this, "downListView", {"File", "Size", "%", "Speed", "Transfer Rate", "Time Left", "User"});
    Button_Resume = Button(this, "Button_Resume", "Resume &Now");
    Button_Abort = Button(this, "Button_Abort", "&Abort Selected");
    Button1 = Button(this, "Button1", "Resume Later");
    Button_Remove = Button(this, "Button_Remove", "Re&move from List");
    Button_Clear = Button(this, "Button_Clear", "&Clear Finished");
    Button_OpenFolder = Button(this, "Button_OpenFolder", "Open &Folder");
    Button_Play = Button(this, "Button_Play", "&Play");
    // Two rows, so that every command keeps its whole caption in a window of the default size:
    // what acts on a download under way, then what acts on its file and the list.
    auto* transfer = new QHBoxLayout;
    for (QPushButton* b : {Button_Resume, Button_Abort, Button1})
        transfer->addWidget(b);
    transfer->addStretch(1);
    auto* files = new QHBoxLayout;
    for (QPushButton* b : {Button_Remove, Button_Clear})
        files->addWidget(b);
    files->addStretch(1);
    files->addWidget(Button_OpenFolder);
    files->addWidget(Button_Play);
    auto* page = new QVBoxLayout(this);
    page->addWidget(Label1);
    page->addWidget(downListView, 1);
    page->addLayout(transfer);
    page->addLayout(files);
    // The popup is filled here; its items are connected to commands only in Attach.
    PopupMenu = new QMenu(this);
    ResumeNow1 = MenuItem(PopupMenu, "ResumeNow1", "Resume &Now");
    ResumeLater1 = MenuItem(PopupMenu, "ResumeLater1", "&Resume Later");
    Abort1 = MenuItem(PopupMenu, "Abort1", "&Abort");
    Remove1 = MenuItem(PopupMenu, "Remove1", "Re&move from List");
    PopupMenu->addSeparator();
    OpenFolder1 = MenuItem(PopupMenu, "OpenFolder1", "Open Containing &Folder");
    Play1 = MenuItem(PopupMenu, "Play1", "&Play");
    PopupMenu->addSeparator();
    ClearFinished1 = MenuItem(PopupMenu, "ClearFinished1", "&Clear Finished");
    downListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(downListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The position comes in the viewport's coordinates and is mapped to the screen for the
        // popup.
        PopupMenu->popup(downListView->viewport()->mapToGlobal(at));
    });
}

void TDownloadsPage::Attach(TDownloads* downloads) {
    // A null pointer, or the downloads already attached, changes nothing.
    if (!downloads || m_downloads == downloads) return;
    m_downloads = downloads;
    TTransferListModel* model = downloads->Model();
    AttachListModel(downListView, model);
    // The model sorts itself, numbers as numbers; the view shows its order.
    AttachHeaderSort(
        downListView, [model](int column) { model->SortByColumn(column); },
        [model] { return model->SortColumn(); }, false);
    ShowPercentAsProgress(downListView, TTcpDownload::ColPercent);
    downListView->setItemDelegateForColumn(TTcpDownload::ColFile, new TPathDelegate(downListView));
    downListView->setItemDelegateForColumn(TTcpDownload::ColRate,
                                           new TStateDelegate(downListView, [downloads](int row) {
                                               return downloads->CheckFieldAt(row);
                                           }));
    // Each button and its menu item share one command, so the two always do the same thing.
    const struct {
        QPushButton* Button;
        QAction* Item;
        void (TDownloadsPage::*Command)();
    } commands[] = {
        {Button_Resume, ResumeNow1, &TDownloadsPage::ResumeSelected},
        {Button_Abort, Abort1, &TDownloadsPage::AbortSelected},
        {Button1, ResumeLater1, &TDownloadsPage::ResumeLaterSelected},
        {Button_Remove, Remove1, &TDownloadsPage::RemoveSelected},
        {Button_Clear, ClearFinished1, &TDownloadsPage::ClearFinished},
        {Button_OpenFolder, OpenFolder1, &TDownloadsPage::OpenFolderSelected},
        {Button_Play, Play1, &TDownloadsPage::PlaySelected},
    };
    for (const auto& c : commands) {
        connect(c.Button, &QPushButton::clicked, this, c.Command);
        connect(c.Item, &QAction::triggered, this, c.Command);
    }
    // A double click plays, like Enter, through the same state filter.
    connect(downListView, &QTreeView::doubleClicked, this, &TDownloadsPage::PlaySelected);
    // Enter and Delete are caught in eventFilter.
    downListView->installEventFilter(this);

    // The commands act on the selected rows, as far as their states allow: a command the
    // selection does not allow is greyed, not silent.
    connect(downListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TDownloadsPage::UpdateActions);
    // Each change of the rows' number or order may change what the selection allows.
    connect(model, &QAbstractItemModel::modelReset, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::layoutChanged, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                // The changed range spans columns from..to. Unless ColRate lies in it, the change
                // cannot alter a state, and nothing is done.
                if (from.column() > TTcpDownload::ColRate || to.column() < TTcpDownload::ColRate)
                    return;
                UpdateActions();
                FitStateColumnLater();
            });
    // New rows may bring state texts wider than the column.
    connect(model, &QAbstractItemModel::rowsInserted, this, &TDownloadsPage::FitStateColumnLater);
    // The state follows the row's text by a moment (a verdict, a retry); the event comes after.
    connect(downloads, &TDownloads::DownloadChanged, this, &TDownloadsPage::UpdateActions);
    // Sets the buttons for the current selection right away instead of waiting for the first
    // signal.
    UpdateActions();
}

// Each flag is on when at least one state allows it. The states {"done", "receiving"} give Abort,
// ResumeLater, Remove, OpenFolder and Play, but not Resume, because neither state is in
// kResumable. An empty list gives all flags off.
TDownloadsPage::Actions TDownloadsPage::ActionsFor(const QStringList& states) {
    Actions a;
    for (const QString& state : states) {
        a.Resume |= kResumable.contains(state);
        a.Abort |= kUnfinished.contains(state);
        a.ResumeLater |= kStoppable.contains(state);
        a.Remove |= kRemovable.contains(state);
        // Any row with a state has a folder. StateAt returns empty only when no downloads are
        // attached.
        a.OpenFolder |= !state.isEmpty();
        a.Play |= state == QLatin1String("done");
    }
    return a;
}

QString TDownloadsPage::StateAt(int row) const {
    return m_downloads ? m_downloads->StateAt(row) : QString();
}

QStringList TDownloadsPage::StatesOf(const QList<int>& rows) const {
    QStringList states;
    for (int row : rows)
        states << StateAt(row);
    return states;
}

// Keeps the selected rows whose state is in states, in the order SelectedRows gives them.
QList<int> TDownloadsPage::SelectedIn(const QStringList& states) const {
    QList<int> rows;
    if (!m_downloads) return rows;
    for (int row : SelectedRows(downListView))
        if (states.contains(StateAt(row))) rows << row;
    return rows;
}

bool TDownloadsPage::Confirm(const QString& title, const QString& text) const {
    UserInterface* ui = m_downloads ? m_downloads->Ui() : nullptr;
    // With no interface to ask, the answer is yes and the command goes ahead.
    return !ui || ui->AskYesNo(title, text, UserInterface::Icon::Question);
}

void TDownloadsPage::UpdateActions() {
    if (!m_downloads) return;
    // The state-driven commands follow the selection; a command the selection does not allow is
    // greyed.
    const Actions a = ActionsFor(StatesOf(SelectedRows(downListView)));
    for (auto [button, item, on] : {std::tuple{Button_Resume, ResumeNow1, a.Resume},
                                    std::tuple{Button_Abort, Abort1, a.Abort},
                                    std::tuple{Button1, ResumeLater1, a.ResumeLater},
                                    std::tuple{Button_Remove, Remove1, a.Remove},
                                    std::tuple{Button_OpenFolder, OpenFolder1, a.OpenFolder},
                                    std::tuple{Button_Play, Play1, a.Play}}) {
        button->setEnabled(on);
        item->setEnabled(on);
    }
    // Clear Finished takes every ended row, selected or not.
    const TTransferListModel* model = m_downloads->Model();
    bool anyFinished = false;
    // The loop stops at the first ended row it finds.
    for (int row = 0; row < model->Count() && !anyFinished; ++row)
        anyFinished = kFinished.contains(StateAt(row));
    Button_Clear->setEnabled(anyFinished);
    ClearFinished1->setEnabled(anyFinished);
    // The rows that wait for a retry are tried again; the others resumed.
    const QStringList resumable = StatesOf(SelectedIn(kResumable));
    // The caption reads Retry only when every selected resumable row is "waiting". For example,
    // {"waiting", "waiting"} gives Retry, {"waiting", "resumelater"} gives Resume, and no such
    // rows give Resume.
    const bool retry = !resumable.isEmpty() && !resumable.contains(QStringLiteral("resumelater"));
    const QString resume = retry ? txtOr(233, QStringLiteral("&Retry Now"))
                                 : txtOr(232, QStringLiteral("Resume &Now"));
    Button_Resume->setText(resume);
    ResumeNow1->setText(resume);
}

void TDownloadsPage::FitStateColumnLater() {
    // A verdict's text comes before the verdict itself, which adds the icon; and the cells of
    // many rows change at once.
    if (m_fitPending) return;
    // The flag stays set until the zero-delay timer fires. Any number of changes in one pass of
    // the event loop therefore lead to a single fit, made after the pending signals, such as the
    // icon a verdict adds, have run.
    m_fitPending = true;
    QTimer::singleShot(0, this, [this] {
        m_fitPending = false;
        FitStateColumn();
    });
}

void TDownloadsPage::FitStateColumn() {
    // Public in the base class, protected in QTreeView.
    const int needed = static_cast<const QAbstractItemView*>(downListView)
                           ->sizeHintForColumn(TTcpDownload::ColRate);
    QList<int> widths = ColumnWidths(downListView);
    // The column is only widened, never narrowed, so a width the person chose stays as long as the
    // text fits in it.
    if (TTcpDownload::ColRate >= widths.size() || needed <= widths[TTcpDownload::ColRate]) return;
    widths[TTcpDownload::ColRate] = needed;
    SetColumnWidths(downListView, widths);
}

void TDownloadsPage::ResumeSelected() {
    if (!m_downloads) return;
    // Only rows in a resumable state are passed on; other selected rows are ignored.
    const QList<int> rows = SelectedIn(kResumable);
    if (!rows.isEmpty()) m_downloads->ResumeRows(rows);
    UpdateActions();
}

void TDownloadsPage::AbortSelected() {
    if (!m_downloads) return;
    const QList<int> rows = SelectedIn(kUnfinished);
    if (rows.isEmpty()) return;
    // A stray key on the button must not throw away what was received.
    if (!Confirm("Abort", "Abort " + DownloadsText(*m_downloads, rows) +
                              "? What was received so far is deleted."))
        return;
    // The same AbortRows call as Resume Later, but with false as its second argument.
    m_downloads->AbortRows(rows, false);
    UpdateActions();
}

void TDownloadsPage::ResumeLaterSelected() {
    if (!m_downloads) return;
    const QList<int> rows = SelectedIn(kStoppable);
    // Rows that are already ended or kept for later are left out by kStoppable.
    if (!rows.isEmpty()) m_downloads->AbortRows(rows, true);
    UpdateActions();
}

void TDownloadsPage::RemoveSelected() {
    if (!m_downloads) return;
    // Running rows are left out, so only rows that do not run leave the list.
    const QList<int> rows = SelectedIn(kRemovable);
    if (rows.isEmpty()) return;
    if (!Confirm("Remove from List", "Remove " + RowsText(*m_downloads, rows) +
                                         " from the list? The files stay where they are."))
        return;
    m_downloads->RemoveRows(rows);
    UpdateActions();
}

void TDownloadsPage::ClearFinished() {
    // Clears every ended row, whether it is selected or not.
    if (m_downloads) m_downloads->ClearFinished();
    UpdateActions();
}

void TDownloadsPage::OpenFolderSelected() {
    if (!m_downloads) return;
    const QList<int> rows = SelectedRows(downListView);
    // Only the folder of the first selected row is opened.
    if (!rows.isEmpty()) ShellOpenFolder(m_downloads->FolderAt(rows.first()));
}

void TDownloadsPage::PlaySelected() {
    if (!m_downloads) return;
    // Only finished rows can be played.
    const QList<int> rows = SelectedIn({QStringLiteral("done")});
    if (!rows.isEmpty()) m_downloads->PlayRows(rows);
}

// The Delete key acts on every selected row with one question. "waiting" and "resumelater" rows
// are in kUnfinished, so they are aborted, not removed. For example, one receiving row and two
// done rows give a question with an Abort line and a line asking to remove 2 rows, under the title
// Abort.
void TDownloadsPage::DeleteSelected() {
    if (!m_downloads) return;
    const QList<int> running = SelectedIn(kUnfinished);
    const QList<int> ended = SelectedIn(kFinished);
    if (running.isEmpty() && ended.isEmpty()) return;
    QString question;
    if (!running.isEmpty())
        question = "Abort " + DownloadsText(*m_downloads, running) +
                   "? What was received so far is deleted.";
    if (!ended.isEmpty())
        question += QString(question.isEmpty() ? "" : "\n") + "Remove " +
                    RowsText(*m_downloads, ended) +
                    " from the list? The files stay where they are.";
    if (!Confirm(running.isEmpty() ? "Remove from List" : "Abort", question)) return;
    // By file, since an abort may change the rows' order or number.
    QStringList endedFiles;
    // The file names are read before the abort, while the row numbers still point at the ended
    // rows.
    for (int row : ended)
        endedFiles << m_downloads->LocalFileAt(row);
    m_downloads->AbortRows(running, false);
    for (const QString& file : endedFiles)
        m_downloads->RemoveDownload(file);
    UpdateActions();
}

bool TDownloadsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == downListView && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only a plain key, or one from the keypad, is taken; a key with another modifier goes on
        // to the view.
        if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier)
            return false;
        // Returning true keeps Enter and Delete from reaching the view.
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            PlaySelected();
            return true;
        case Qt::Key_Delete:
            DeleteSelected();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

TUploadsPage::TUploadsPage(QWidget* parent) : QWidget(parent) {
    Label7 = new QLabel("These are the files others are getting from you:", this);
    Label7->setObjectName("Label7");
    UploadsListView = MakeListView(
        this, "UploadsListView", {"User", "%", "Transfer Rate", "Size", "Bytes Done", "File Name"});
    // Hidden labels whose text holds the two counts from UploadCountsChanged.
    UploadsDestroyed = new QLabel("0", this);
    UploadsDestroyed->setObjectName("UploadsDestroyed");
    UploadsDestroyed->hide();
    UploadsRemaining = new QLabel("0", this);
    UploadsRemaining->setObjectName("UploadsRemaining");
    UploadsRemaining->hide();
    Button_StopUpload = Button(this, "Button_StopUpload", "&Stop");
    Button_ClearUploads = Button(this, "Button_ClearUploads", "&Clear Finished");
    LabelTotals = new QLabel(TotalsText(0, 0), this);
    LabelTotals->setObjectName("LabelTotals");
    // Plain text, so the translated totals text is never read as rich text.
    LabelTotals->setTextFormat(Qt::PlainText);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button_StopUpload);
    buttons->addWidget(Button_ClearUploads);
    buttons->addStretch(1);
    buttons->addWidget(LabelTotals);
    auto* page = new QVBoxLayout(this);
    page->addWidget(Label7);
    page->addWidget(UploadsListView, 1);
    page->addLayout(buttons);
    UploadsMenu = new QMenu(this);
    StopUpload1 = MenuItem(UploadsMenu, "StopUpload1", "&Stop");
    ClearUploads1 = MenuItem(UploadsMenu, "ClearUploads1", "&Clear Finished");
    UploadsListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(UploadsListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        UploadsMenu->popup(UploadsListView->viewport()->mapToGlobal(at));
    });
}

// In the C locale with traditional units, 3 files of 1536 bytes in all read "Sent this session: 3
// files (1.5 KB)" in the fallback text.
QString TUploadsPage::TotalsText(qint64 bytes, int files) {
    return txtOr(239, QStringLiteral("Sent this session: %1 files (%2)"))
        .arg(files)
        .arg(QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat));
}

void TUploadsPage::Attach(TTcpServer* server) {
    // A null pointer, or the server already attached, changes nothing.
    if (!server || m_server == server) return;
    m_server = server;
    TUploadListModel* model = server->Model();
    AttachListModel(UploadsListView, model);
    AttachHeaderSort(
        UploadsListView, [model](int column) { model->SortByColumn(column); },
        [model] { return model->SortColumn(); }, false);
    // Every cell greys with its ended row.
    UploadsListView->setItemDelegate(new TTransferDelegate(UploadsListView));
    ShowPercentAsProgress(UploadsListView, TTcpServer::ColPercent);
    UploadsListView->setItemDelegateForColumn(TTcpServer::ColFileName,
                                              new TPathDelegate(UploadsListView));
    // Written by the clean-up of finished connections itself, as it runs.
    connect(server, &TTcpServer::UploadCountsChanged, this, [this](int destroyed, int finished) {
        UploadsDestroyed->setText(QString::number(destroyed));
        UploadsRemaining->setText(QString::number(finished));
    });
    connect(Button_StopUpload, &QPushButton::clicked, this, &TUploadsPage::StopSelected);
    connect(StopUpload1, &QAction::triggered, this, &TUploadsPage::StopSelected);
    // Delete stops the selected uploads as the menu does, asking first.
    OnKeys(UploadsListView, {Qt::Key_Delete}, [this] { StopSelected(); });
    connect(Button_ClearUploads, &QPushButton::clicked, this, &TUploadsPage::ClearFinished);
    connect(ClearUploads1, &QAction::triggered, this, &TUploadsPage::ClearFinished);
    connect(server, &TTcpServer::TotalsChanged, this, &TUploadsPage::ShowTotals);
    connect(UploadsListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TUploadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::modelReset, this, &TUploadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::layoutChanged, this, &TUploadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TUploadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TUploadsPage::UpdateActions);
    // Any change of any cell may end an upload, so every dataChanged signal recomputes the
    // buttons.
    connect(model, &QAbstractItemModel::dataChanged, this, &TUploadsPage::UpdateActions);
    UpdateActions();
    ShowTotals();
}

// Stop is enabled while at least one selected upload is running. Clear Finished is enabled while
// any row at all has ended, whether it is selected or not.
void TUploadsPage::UpdateActions() {
    if (!m_server) return;
    bool running = false;
    for (int row : SelectedRows(UploadsListView))
        running = running || m_server->IsUploadRunning(row);
    Button_StopUpload->setEnabled(running);
    StopUpload1->setEnabled(running);
    bool ended = false;
    for (int row = 0; row < m_server->Model()->Count() && !ended; ++row)
        ended = m_server->Model()->IsEndedAt(row);
    Button_ClearUploads->setEnabled(ended);
    ClearUploads1->setEnabled(ended);
}

void TUploadsPage::ShowTotals() {
    if (!m_server) return;
    const TTcpServer::TUploadTotals totals = m_server->Totals();
    LabelTotals->setText(TotalsText(totals.Bytes, totals.Files));
}

void TUploadsPage::StopSelected() {
    if (!m_server) return;
    QList<int> rows;
    for (int row : SelectedRows(UploadsListView))
        if (m_server->IsUploadRunning(row)) rows << row;
    if (rows.isEmpty()) return;
    // The first row's file and nick name the upload when only one is being stopped.
    const TTcpServer::TUploadInfo first = m_server->UploadAt(rows.first());
    const QString what = rows.size() == 1 ? QStringLiteral("sending \"%1\" to %2")
                                                .arg(QFileInfo(first.Path).fileName(), first.Nick)
                                          : QStringLiteral("%1 uploads").arg(rows.size());
    // With no user interface, the uploads are stopped without asking.
    UserInterface* ui = ShellUserInterface();
    if (ui && !ui->AskYesNo("Stop",
                            "Stop " + what +
                                "? The same file is refused to them for the rest of "
                                "this session.",
                            UserInterface::Icon::Question))
        return;
    // The rows are stopped only after the person agrees, and then the buttons are updated.
    m_server->StopUploads(rows);
    UpdateActions();
}

void TUploadsPage::ClearFinished() {
    // Without a server, only the buttons are updated.
    if (m_server) m_server->ClearFinishedUploads();
    UpdateActions();
}
