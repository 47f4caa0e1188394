#include "gui/ChatPage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

TChatPage::TChatPage(QWidget* parent) : QWidget(parent) {
    PageControlChat = new QTabWidget(this);
    PageControlChat->setObjectName("PageControlChat");
    editCommand = new QLineEdit(this);
    editCommand->setObjectName("editCommand");
    btnJoinChatChannel = new QPushButton("Join...", this);
    btnJoinChatChannel->setObjectName("btnJoinChatChannel");
    btnLeaveChatChannel = new QPushButton("Leave", this);
    btnLeaveChatChannel->setObjectName("btnLeaveChatChannel");
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->hide();

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(editCommand, 1);
    bottom->addWidget(btnJoinChatChannel);
    bottom->addWidget(btnLeaveChatChannel);
    auto* page = new QVBoxLayout(this);
    page->addWidget(PageControlChat, 1);
    page->addLayout(bottom);
}
