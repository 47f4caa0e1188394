/*
 * Shows the chat tab: one tab page per channel or conversation, a command line, and Join and Leave
 * buttons. Bind connects the page to a TChatFrontEnd, whose signals add, activate and remove pages
 * and append lines. Until Bind has run, the handlers do nothing because m_chat is null. Each page
 * stores its name in a "channel" property, and each text pane stores its pane tag in a "tag"
 * property; lookups go through these, not through the tab text. Names that IsChannelName rejects
 * are conversations: they show only their text pane, with timed lines and an unread count in the
 * tab.
 */
#include "gui/ChatPage.h"

#include "chat/ChatFrontEnd.h"
#include "gui/ChatChannels.h"

#include <QDateTime>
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
    // The hidden log keeps at most HiddenLogLines lines; older ones drop off the top as new ones
    // are appended.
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

// Builds the Join dialog and a page for each name the front end already has before connecting to
// PageAdded and the other signals, so existing and later pages are created the same way.
void TChatPage::Bind(TChatFrontEnd& chat) {
    m_chat = &chat;
    dlgChatChannels = new TdlgChatChannels(this);
    dlgChatChannels->SetChannels(chat.ChannelList());
    for (const QString& name : chat.PageNames())
        AddNewChannelTabSheet(name);
    UpdateLeaveButton();
    connect(&chat.Conversations(), &TConversations::UnreadChanged, this, &TChatPage::ShowUnread);

    connect(&chat, &TChatFrontEnd::PageAdded, this, &TChatPage::AddNewChannelTabSheet);
    connect(&chat, &TChatFrontEnd::PageActivated, this, &TChatPage::ActivatePage);
    connect(&chat, &TChatFrontEnd::PageRemoved, this, &TChatPage::RemovePage);
    connect(&chat, &TChatFrontEnd::LineAdded, this,
            qOverload<const QString&, int, const QString&, TChatColour, int>(&TChatPage::AddLine));
    connect(&chat, &TChatFrontEnd::HiddenLogLine, Memo1, &QPlainTextEdit::appendPlainText);
    connect(&chat, &TChatFrontEnd::ChannelListChanged, this,
            [this] { dlgChatChannels->SetChannels(m_chat->ChannelList()); });

    connect(editCommand, &QLineEdit::returnPressed, this, &TChatPage::editCommandKeyPress);
    connect(btnJoinChatChannel, &QPushButton::clicked, this, &TChatPage::btnJoinChatChannelClick);
    connect(btnLeaveChatChannel, &QPushButton::clicked, this, &TChatPage::btnLeaveChatChannelClick);
    connect(PageControlChat, &QTabWidget::currentChanged, this, &TChatPage::PageControlChatChange);
}

QWidget* TChatPage::FindPage(const QString& channel) const {
    // By the page's own name: a conversation's tab text carries its unread count.
    for (int i = 0; i < PageControlChat->count(); ++i) {
        if (PageName(i) == channel) return PageControlChat->widget(i);
    }
    return nullptr;
}

// An index with no widget, such as -1 when there are no tabs, gives an empty name.
QString TChatPage::PageName(int index) const {
    QWidget* page = PageControlChat->widget(index);
    return page ? page->property("channel").toString() : QString();
}

QString TChatPage::CurrentPageName() const {
    return PageName(PageControlChat->currentIndex());
}

void TChatPage::UpdateLeaveButton() {
    // Nothing to leave on an empty page.
    btnLeaveChatChannel->setEnabled(PageControlChat->count() > 0);
}

// Called when a conversation's unread count changes; channels have no page found under that nick
// when no conversation page exists.
void TChatPage::ShowUnread(const QString& nick, int unread) {
    QWidget* page = FindPage(nick);
    if (!page) return;
    // Read at once when it arrives on the page the user is looking at.
    if (unread > 0 && page == PageControlChat->currentWidget() && isVisible() &&
        window()->isActiveWindow()) {
        if (m_chat) m_chat->Conversations().MarkRead(nick);
        return;
    }
    const int index = PageControlChat->indexOf(page);
    // For example, nick "bob" with 3 unread gives the tab text "bob (3)"; with 0 unread it gives
    // plain "bob".
    PageControlChat->setTabText(index, unread > 0 ? QStringLiteral("%1 (%2)").arg(nick).arg(unread)
                                                  : nick);
}

// Showing the chat tab again counts as reading the conversation on the current page; channel pages
// carry no unread count.
void TChatPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const QString name = CurrentPageName();
    if (m_chat && !name.isEmpty() && !TChatFrontEnd::IsChannelName(name))
        m_chat->Conversations().MarkRead(name);
}

// Searches every text pane on the page for the one whose "tag" equals EventPane or
// ConversationPane. Returns null when the page or the pane is missing.
QTextEdit* TChatPage::FindRichEdit(const QString& channel, int tag) const {
    QWidget* page = FindPage(channel);
    if (!page) return nullptr;
    for (QTextEdit* pane : page->findChildren<QTextEdit*>()) {
        if (pane->property("tag").toInt() == tag) return pane;
    }
    return nullptr;
}

// Each page holds one list view, the member list made in AddNewChannelTabSheet, so the first match
// is that list.
QListView* TChatPage::FindListBox(const QString& channel) const {
    QWidget* page = FindPage(channel);
    return page ? page->findChild<QListView*>() : nullptr;
}

// A name that already has a page is ignored. The page starts without a parent; addTab takes it
// into the tab widget.
void TChatPage::AddNewChannelTabSheet(const QString& channel) {
    if (FindPage(channel)) return;
    const bool isConversation = !TChatFrontEnd::IsChannelName(channel);
    auto* page = new QWidget;
    page->setProperty("channel", channel);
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
    // The member list shows the front end's model for that channel. Without one, or before Bind,
    // it has no model.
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
    // The event pane (stretch 0) keeps its height while the lower part takes extra space; in the
    // lower splitter the conversation widens and the member list does not.
    upper->setStretchFactor(1, 3);
    (new QVBoxLayout(page))->addWidget(upper);
    // A conversation has no members and no channel events: only what was said.
    events->setVisible(!isConversation);
    members->setVisible(!isConversation);
    const int unread = m_chat && isConversation ? m_chat->Conversations().Unread(channel) : 0;
    PageControlChat->addTab(page, unread > 0 ? QStringLiteral("%1 (%2)").arg(channel).arg(unread)
                                             : channel);
    if (isConversation && m_chat) {
        // What was said before (earlier runs too), with its times.
        if (const QList<TChatLine>* lines = m_chat->FindRichEdit(channel, ConversationPane))
            for (const TChatLine& l : *lines)
                AddLine(channel, ConversationPane, l.Text, l.Colour, 0, l.Time, true);
    }
    UpdateLeaveButton();
}

void TChatPage::ActivatePage(const QString& channel) {
    if (QWidget* page = FindPage(channel)) PageControlChat->setCurrentWidget(page);
}

void TChatPage::RemovePage(const QString& channel) {
    if (QWidget* page = FindPage(channel)) {
        PageControlChat->removeTab(PageControlChat->indexOf(page));
        // Destruction is deferred to the event loop rather than done here. The Leave button is
        // updated even when no page matched.
        page->deleteLater();
    }
    UpdateLeaveButton();
}

// Lines without their own time are stamped with the current time, and only in conversations.
void TChatPage::AddLine(const QString& channel, int tag, const QString& text, TChatColour colour,
                        int removedFromTop) {
    AddLine(channel, tag, text, colour, removedFromTop, QDateTime(),
            !TChatFrontEnd::IsChannelName(channel));
}

void TChatPage::AddLine(const QString& channel, int tag, const QString& text, TChatColour colour,
                        int removedFromTop, const QDateTime& time, bool timed) {
    QTextEdit* pane = FindRichEdit(channel, tag);
    if (!pane) return;
    QTextDocument* doc = pane->document();
    // Drops removedFromTop blocks from the top before appending, stopping early if the document
    // runs out of blocks.
    for (int i = 0; i < removedFromTop && doc->blockCount() > 0; ++i) {
        QTextCursor c(doc->firstBlock());
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
    // Remote nicks and text are shown as they are, never read as markup.
    const QString html =
        QStringLiteral("<span style=\"color:#%1\">%2</span>")
            .arg(ChatColourRgb(colour), 6, 16, QLatin1Char('0'))
            .arg(((timed ? "[" + TimeOfLine(time) + "] " : QString()) + text).toHtmlEscaped());
    // The colour is padded to six hex digits, so an RGB value of 0xff becomes #0000ff. The time
    // prefix is escaped together with the text. The pane is then scrolled to the bottom so the new
    // line is visible.
    pane->append(html);
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

// The typed line goes to the front end as it is, even when empty, and the box is cleared for the
// next command.
void TChatPage::editCommandKeyPress() {
    if (!m_chat) return;
    m_chat->CommandEntered(editCommand->text());
    editCommand->clear();
}

// An invalid time means "now". Lines from today show HH:mm; lines from another local day show the
// full date before the time.
QString TChatPage::TimeOfLine(const QDateTime& time) {
    const QDateTime local = (time.isValid() ? time : QDateTime::currentDateTimeUtc()).toLocalTime();
    // Lines of another day say which day.
    if (local.date() != QDate::currentDate())
        return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return local.toString(QStringLiteral("HH:mm"));
}

// Runs the dialog modally; an empty result after OK joins nothing.
void TChatPage::btnJoinChatChannelClick() {
    if (!m_chat || !dlgChatChannels) return;
    if (dlgChatChannels->exec() != QDialog::Accepted) return;
    const QString entry = dlgChatChannels->SelectedChannel();
    if (!entry.isEmpty()) m_chat->JoinChannel(entry);
}

// Leaves whatever the current page is, channel or conversation, by its stored name; with no tabs
// nothing happens.
void TChatPage::btnLeaveChatChannelClick() {
    if (!m_chat || PageControlChat->currentIndex() < 0) return;
    m_chat->LeaveChannel(CurrentPageName());
}

// currentChanged reports -1 when the last tab goes, which is ignored. Switching to a conversation
// page marks it read.
void TChatPage::PageControlChatChange(int index) {
    if (!m_chat || index < 0) return;
    const QString name = PageName(index);
    m_chat->SetCurrentChannel(name);
    if (!TChatFrontEnd::IsChannelName(name)) m_chat->Conversations().MarkRead(name);
}
