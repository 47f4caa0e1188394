#include "gui/TransfersPage.h"

#include "gui/ListViews.h"
#include "gui/TransferDelegates.h"

#include "app/AppCore.h"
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
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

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
    AttachListModel(downListView, downloads->Model());
    ShowPercentAsProgress(downListView, TTcpDownload::ColPercent);
    downListView->setItemDelegateForColumn(TTcpDownload::ColFile, new TPathDelegate(downListView));
    downListView->setItemDelegateForColumn(TTcpDownload::ColRate, new TStateDelegate(downListView));
    auto abort = [this] { m_downloads->AbortRows(SelectedRows(downListView), false); };
    auto later = [this] { m_downloads->AbortRows(SelectedRows(downListView), true); };
    auto play = [this] { m_downloads->PlayRows(SelectedRows(downListView)); };
    connect(Button_Abort, &QPushButton::clicked, this, abort);
    connect(Button1, &QPushButton::clicked, this, later);
    connect(Button_Play, &QPushButton::clicked, this, play);
    connect(downListView, &QTreeView::doubleClicked, this, play);
    // The three commands act on the selected rows: without one they are greyed, not silent.
    auto enable = [this] {
        const bool any = !SelectedRows(downListView).isEmpty();
        for (QPushButton* b : {Button_Abort, Button1, Button_Play})
            b->setEnabled(any);
    };
    connect(downListView->selectionModel(), &QItemSelectionModel::selectionChanged, this, enable);
    connect(downloads->Model(), &QAbstractItemModel::modelReset, this, enable);
    connect(downloads->Model(), &QAbstractItemModel::rowsRemoved, this, enable);
    enable();
    PopupMenu->addAction("&Resume Later", this, later)->setObjectName("ResumeLater1");
    PopupMenu->addAction("&Abort", this, abort)->setObjectName("Abort1");
    PopupMenu->addAction("&Play", this, play)->setObjectName("Play1");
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
    AttachListModel(UploadsListView, server->Model());
    ShowPercentAsProgress(UploadsListView, TTcpServer::ColPercent);
    UploadsListView->setItemDelegateForColumn(TTcpServer::ColFileName,
                                              new TPathDelegate(UploadsListView));
    // Written by the clean-up of finished connections itself, as it runs.
    connect(server, &TTcpServer::UploadCountsChanged, this, [this](int destroyed, int finished) {
        UploadsDestroyed->setText(QString::number(destroyed));
        UploadsRemaining->setText(QString::number(finished));
    });
}
