#include "gui/TransfersPage.h"

#include "gui/ListViews.h"
#include "gui/TransferDelegates.h"

#include "app/AppCore.h"
#include "base/UserInterface.h"
#include "transfer/Downloads.h"
#include "transfer/FilesView.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <QFileInfo>
#include <QKeyEvent>

#include <algorithm>
#include <tuple>

namespace {

// The states of a download that is still to end, and of one that has ended.
const QStringList kUnfinished = {"queued", "connecting", "receiving", "waiting", "resumelater"};
const QStringList kFinished = {"done", "aborted"};
// What "Resume Later" can stop: a download under way or waiting for its turn.
const QStringList kStoppable = {"queued", "connecting", "receiving", "waiting"};

} // namespace

void ShowPercentAsProgress(QTreeView* view, int column) {
    view->setItemDelegateForColumn(column, new TPercentDelegate(view));
}

TDownloadsPage::TDownloadsPage(QWidget* parent) : QWidget(parent) {
    Label1 = new QLabel("These are the files you are getting from other computers:", this);
    Label1->setObjectName("Label1");
    downListView = MakeListView(this, "downListView",
                                {"File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]"});
    Button_Abort = new QPushButton("&Abort Selected", this);
    Button_Abort->setObjectName("Button_Abort");
    Button1 = new QPushButton("Resume Later", this);
    Button1->setObjectName("Button1");
    Button_Play = new QPushButton("&Play", this);
    Button_Play->setObjectName("Button_Play");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button_Abort);
    buttons->addWidget(Button1);
    buttons->addStretch(1);
    buttons->addWidget(Button_Play);
    auto* page = new QVBoxLayout(this);
    page->addWidget(Label1);
    page->addWidget(downListView, 1);
    page->addLayout(buttons);
    PopupMenu = new QMenu(this);
    downListView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(downListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu->popup(downListView->viewport()->mapToGlobal(at));
    });
}

void TDownloadsPage::Attach(TDownloads* downloads) {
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
    auto later = [this] { m_downloads->AbortRows(SelectedIn(kStoppable), true); };
    connect(Button_Abort, &QPushButton::clicked, this, &TDownloadsPage::AbortSelected);
    connect(Button1, &QPushButton::clicked, this, later);
    connect(Button_Play, &QPushButton::clicked, this, &TDownloadsPage::PlaySelected);
    connect(downListView, &QTreeView::doubleClicked, this, &TDownloadsPage::PlaySelected);
    downListView->installEventFilter(this);
    ResumeLater1 = PopupMenu->addAction("&Resume Later", this, later);
    ResumeLater1->setObjectName("ResumeLater1");
    Abort1 = PopupMenu->addAction("&Abort", this, &TDownloadsPage::AbortSelected);
    Abort1->setObjectName("Abort1");
    Play1 = PopupMenu->addAction("&Play", this, &TDownloadsPage::PlaySelected);
    Play1->setObjectName("Play1");

    // The commands act on the selected rows, as far as their states allow: a command the
    // selection does not allow is greyed, not silent.
    connect(downListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::modelReset, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::layoutChanged, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TDownloadsPage::UpdateActions);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                if (from.column() > TTcpDownload::ColRate || to.column() < TTcpDownload::ColRate)
                    return;
                UpdateActions();
                FitStateColumnLater();
            });
    connect(model, &QAbstractItemModel::rowsInserted, this, &TDownloadsPage::FitStateColumnLater);
    UpdateActions();
}

TDownloadsPage::Actions TDownloadsPage::ActionsFor(const QStringList& states) {
    Actions a;
    for (const QString& state : states) {
        const bool finished = kFinished.contains(state);
        a.Abort |= !finished;
        a.ResumeLater |= kStoppable.contains(state);
        a.Play |= state == QLatin1String("done");
        a.Remove |= finished;
    }
    return a;
}

QString TDownloadsPage::StateAt(int row) const {
    const QString text = m_downloads->Model()->CellAt(row, TTcpDownload::ColRate);
    // A checked song's verdict follows the word.
    if (text.startsWith(QLatin1String("Done"))) return QStringLiteral("done");
    if (text == QLatin1String("Aborted")) return QStringLiteral("aborted");
    if (text == QLatin1String("Resume Later")) return QStringLiteral("resumelater");
    if (text == QLatin1String("Queued...")) return QStringLiteral("queued");
    if (text == QLatin1String("Connecting...")) return QStringLiteral("connecting");
    return QStringLiteral("receiving");
}

QStringList TDownloadsPage::StatesOf(const QList<int>& rows) const {
    QStringList states;
    for (int row : rows)
        states << StateAt(row);
    return states;
}

QList<int> TDownloadsPage::SelectedIn(const QStringList& states) const {
    QList<int> rows;
    if (!m_downloads) return rows;
    for (int row : SelectedRows(downListView))
        if (states.contains(StateAt(row))) rows << row;
    return rows;
}

bool TDownloadsPage::Confirm(const QString& title, const QString& text) const {
    UserInterface* ui = m_downloads ? m_downloads->Ui() : nullptr;
    return !ui || ui->AskYesNo(title, text, UserInterface::Icon::Question);
}

void TDownloadsPage::UpdateActions() {
    if (!m_downloads) return;
    const Actions a = ActionsFor(StatesOf(SelectedRows(downListView)));
    for (auto [button, action, on] : {std::tuple{Button_Abort, Abort1, a.Abort},
                                      std::tuple{Button1, ResumeLater1, a.ResumeLater},
                                      std::tuple{Button_Play, Play1, a.Play}}) {
        button->setEnabled(on);
        action->setEnabled(on);
    }
}

void TDownloadsPage::FitStateColumnLater() {
    // A verdict's text comes before the verdict itself, which adds the icon; and the cells of
    // many rows change at once.
    if (m_fitPending) return;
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
    if (TTcpDownload::ColRate >= widths.size() || needed <= widths[TTcpDownload::ColRate]) return;
    widths[TTcpDownload::ColRate] = needed;
    SetColumnWidths(downListView, widths);
}

namespace {

// "the download of NAME" for one row, "N downloads" for more.
QString DownloadsText(const TDownloads& downloads, const QList<int>& rows) {
    if (rows.size() == 1)
        return QStringLiteral("the download of \"%1\"")
            .arg(QFileInfo(downloads.LocalFileAt(rows.first())).fileName());
    return QStringLiteral("%1 downloads").arg(rows.size());
}

} // namespace

void TDownloadsPage::AbortSelected() {
    if (!m_downloads) return;
    const QList<int> rows = SelectedIn(kUnfinished);
    if (rows.isEmpty()) return;
    // A stray key on the button must not throw away what was received.
    if (!Confirm("Abort", "Abort " + DownloadsText(*m_downloads, rows) +
                              "? What was received so far is deleted."))
        return;
    m_downloads->AbortRows(rows, false);
}

void TDownloadsPage::PlaySelected() {
    if (!m_downloads) return;
    const QList<int> rows = SelectedIn({QStringLiteral("done")});
    if (!rows.isEmpty()) m_downloads->PlayRows(rows);
}

void TDownloadsPage::DeleteSelected() {
    AbortSelected();
}

bool TDownloadsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == downListView && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier)
            return false;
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
    UploadsDestroyed = new QLabel("0", this);
    UploadsDestroyed->setObjectName("UploadsDestroyed");
    UploadsDestroyed->hide();
    UploadsRemaining = new QLabel("0", this);
    UploadsRemaining->setObjectName("UploadsRemaining");
    UploadsRemaining->hide();
    auto* page = new QVBoxLayout(this);
    page->addWidget(Label7);
    page->addWidget(UploadsListView, 1);
}

void TUploadsPage::Attach(TTcpServer* server) {
    if (!server) return;
    TTransferListModel* model = server->Model();
    AttachListModel(UploadsListView, model);
    AttachHeaderSort(
        UploadsListView, [model](int column) { model->SortByColumn(column); },
        [model] { return model->SortColumn(); }, false);
    ShowPercentAsProgress(UploadsListView, TTcpServer::ColPercent);
    UploadsListView->setItemDelegateForColumn(TTcpServer::ColFileName,
                                              new TPathDelegate(UploadsListView));
    // Written by the clean-up of finished connections itself, as it runs.
    connect(server, &TTcpServer::UploadCountsChanged, this, [this](int destroyed, int finished) {
        UploadsDestroyed->setText(QString::number(destroyed));
        UploadsRemaining->setText(QString::number(finished));
    });
}
