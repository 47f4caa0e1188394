#include "gui/ChatPage.h"

#include "chat/ChatFrontEnd.h"
#include "gui/ChatChannels.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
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
    Memo1->setMaximumBlockCount(TChatFrontEnd::HiddenLogLines);
    Memo1->hide();

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(editCommand, 1);
    bottom->addWidget(btnJoinChatChannel);
    bottom->addWidget(btnLeaveChatChannel);
    auto* page = new QVBoxLayout(this);
    page->addWidget(PageControlChat, 1);
    page->addLayout(bottom);
}

void TChatPage::Bind(TChatFrontEnd& chat) {
    m_chat = &chat;
    dlgChatChannels = new TdlgChatChannels(this);
    dlgChatChannels->SetChannels(chat.ChannelList());
    for (const QString& name : chat.PageNames())
        AddNewChannelTabSheet(name);

    connect(&chat, &TChatFrontEnd::PageAdded, this, &TChatPage::AddNewChannelTabSheet);
    connect(&chat, &TChatFrontEnd::PageActivated, this, &TChatPage::ActivatePage);
    connect(&chat, &TChatFrontEnd::PageRemoved, this, &TChatPage::RemovePage);
    connect(&chat, &TChatFrontEnd::LineAdded, this, &TChatPage::AddLine);
    connect(&chat, &TChatFrontEnd::HiddenLogLine, Memo1, &QPlainTextEdit::appendPlainText);
    connect(&chat, &TChatFrontEnd::ChannelListChanged, this,
            [this] { dlgChatChannels->SetChannels(m_chat->ChannelList()); });

    connect(editCommand, &QLineEdit::returnPressed, this, &TChatPage::editCommandKeyPress);
    connect(btnJoinChatChannel, &QPushButton::clicked, this, &TChatPage::btnJoinChatChannelClick);
    connect(btnLeaveChatChannel, &QPushButton::clicked, this, &TChatPage::btnLeaveChatChannelClick);
    connect(PageControlChat, &QTabWidget::currentChanged, this, &TChatPage::PageControlChatChange);
}

QWidget* TChatPage::FindPage(const QString& channel) const {
    for (int i = 0; i < PageControlChat->count(); ++i) {
        if (PageControlChat->tabText(i) == channel) return PageControlChat->widget(i);
    }
    return nullptr;
}

QTextEdit* TChatPage::FindRichEdit(const QString& channel, int tag) const {
    QWidget* page = FindPage(channel);
    if (!page) return nullptr;
    for (QTextEdit* pane : page->findChildren<QTextEdit*>()) {
        if (pane->property("tag").toInt() == tag) return pane;
    }
    return nullptr;
}

QListView* TChatPage::FindListBox(const QString& channel) const {
    QWidget* page = FindPage(channel);
    return page ? page->findChild<QListView*>() : nullptr;
}

void TChatPage::AddNewChannelTabSheet(const QString& channel) {
    if (FindPage(channel)) return;
    auto* page = new QWidget;
    auto makePane = [page](int tag) {
        auto* pane = new QTextEdit(page);
        pane->setReadOnly(true);
        pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        pane->setProperty("tag", tag);
        return pane;
    };
    QTextEdit* events = makePane(EventPane);
    auto* members = new QListView(page);
    members->setEditTriggers(QAbstractItemView::NoEditTriggers);
    if (QStringListModel* model = m_chat ? m_chat->FindListBox(channel) : nullptr)
        members->setModel(model);
    QTextEdit* conversation = makePane(ConversationPane);

    // Event pane on top; below it the conversation beside the member list on the right.
    auto* lower = new QSplitter(Qt::Horizontal, page);
    lower->addWidget(conversation);
    lower->addWidget(members);
    lower->setStretchFactor(0, 1);
    auto* upper = new QSplitter(Qt::Vertical, page);
    upper->addWidget(events);
    upper->addWidget(lower);
    upper->setStretchFactor(1, 3);
    (new QVBoxLayout(page))->addWidget(upper);
    PageControlChat->addTab(page, channel);
}

void TChatPage::ActivatePage(const QString& channel) {
    if (QWidget* page = FindPage(channel)) PageControlChat->setCurrentWidget(page);
}

void TChatPage::RemovePage(const QString& channel) {
    if (QWidget* page = FindPage(channel)) {
        PageControlChat->removeTab(PageControlChat->indexOf(page));
        page->deleteLater();
    }
}

void TChatPage::AddLine(const QString& channel, int tag, const QString& text, TChatColour colour,
                        int removedFromTop) {
    QTextEdit* pane = FindRichEdit(channel, tag);
    if (!pane) return;
    QTextDocument* doc = pane->document();
    for (int i = 0; i < removedFromTop && doc->blockCount() > 0; ++i) {
        QTextCursor c(doc->firstBlock());
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
    // Remote nicks and text are shown as they are, never read as markup.
    const QString html = QStringLiteral("<span style=\"color:#%1\">%2</span>")
                             .arg(ChatColourRgb(colour), 6, 16, QLatin1Char('0'))
                             .arg(text.toHtmlEscaped());
    pane->append(html);
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

void TChatPage::editCommandKeyPress() {
    if (!m_chat) return;
    m_chat->CommandEntered(editCommand->text());
    editCommand->clear();
}

void TChatPage::btnJoinChatChannelClick() {
    if (!m_chat || !dlgChatChannels) return;
    if (dlgChatChannels->exec() != QDialog::Accepted) return;
    const QString entry = dlgChatChannels->SelectedChannel();
    if (!entry.isEmpty()) m_chat->JoinChannel(entry);
}

void TChatPage::btnLeaveChatChannelClick() {
    if (!m_chat || PageControlChat->currentIndex() < 0) return;
    m_chat->LeaveChannel(PageControlChat->tabText(PageControlChat->currentIndex()));
}

void TChatPage::PageControlChatChange(int index) {
    if (m_chat && index >= 0) m_chat->SetCurrentChannel(PageControlChat->tabText(index));
}
