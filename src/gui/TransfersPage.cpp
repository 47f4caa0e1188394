#include "gui/TransfersPage.h"

#include "gui/ListViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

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
