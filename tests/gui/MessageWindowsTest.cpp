// The message windows' keys and clean-up, and the Chat tab showing remote text as plain text.
#include "gui/MessageWindows.h"

#include "chat/ChatFrontEnd.h"
#include "chat/IrcTestSupport.h"
#include "chat/PrivateMessages.h"
#include "common/TestUtil.h"
#include "gui/ChatChannels.h"
#include "gui/ChatPage.h"

#include "base/IniFile.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

struct Sent {
    QString To;
    QByteArray Body;
};

std::unique_ptr<TPrivateMessages> Messages(QList<Sent>* sent) {
    auto m = std::make_unique<TPrivateMessages>();
    m->SetLoggedInQuery([] { return true; });
    m->SetOwnNickQuery([] { return QByteArray("me"); });
    m->SetUserAddressQuery(
        [](const QByteArray& nick) { return nick == "bob" ? QString("127.0.0.3") : QString(); });
    QObject::connect(m.get(), &TPrivateMessages::SendDatagram, m.get(),
                     [sent](const QString& to, const QByteArray& body) {
                         sent->append({to, body});
                     });
    return m;
}

// Table-driven: Sends means exactly one datagram leaves, and Closes means the form is hidden,
// counted as a closed incoming window and deleted by FreeClosedWindows.
TEST(MessageWindows, KeysOfTheReplyBox) {
    struct Case {
        const char* Name;
        int Key;
        Qt::KeyboardModifiers Mods;
        bool Sends;
        bool Closes;
    } cases[] = {
        {"Ctrl+Enter sends", Qt::Key_Return, Qt::ControlModifier, true, true},
        {"Ctrl+keypad Enter sends", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, true,
         true},
        {"Ctrl+Shift+Enter does not", Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier,
         false, false},
        {"Enter sends", Qt::Key_Return, Qt::NoModifier, true, true},
        {"keypad Enter sends", Qt::Key_Enter, Qt::KeypadModifier, true, true},
        {"Shift+Enter is a line break", Qt::Key_Return, Qt::ShiftModifier, false, false},
        {"Alt+Enter does nothing", Qt::Key_Return, Qt::AltModifier, false, false},
        {"Escape cancels", Qt::Key_Escape, Qt::NoModifier, false, true},
    };
    // Each case gets a fresh list and a fresh messages object so the counts and the flashing state
    // start from nothing.
    for (const Case& c : cases) {
        QList<Sent> sent;
        auto messages = Messages(&sent);
        // The form is made with new and not owned here: a closed one is deleted by
        // FreeClosedWindows, and an open one by the delete at the end of the loop.
        auto* form = new TMessageForm(*messages);
        form->SetMessage("bob", "hello\r\nthere");
        form->show();
        // Showing an incoming message starts the flashing before any key is pressed.
        EXPECT_TRUE(messages->Flashing()) << c.Name;
        QTest::keyClicks(form->Reply_Memo, "fine");
        QTest::keyClick(form->Reply_Memo, Qt::Key(c.Key), c.Mods);
        EXPECT_EQ(sent.size(), c.Sends ? 1 : 0) << c.Name;
        // The body is the own nick, a bar, then the typed text: "me" + "|" + "fine" gives
        // "me|fine".
        if (c.Sends) EXPECT_EQ(sent[0].Body, "me|fine") << c.Name;
        EXPECT_EQ(form->isHidden(), c.Closes) << c.Name;
        EXPECT_EQ(messages->Flashing(), !c.Closes) << c.Name;
        EXPECT_EQ(messages->ClosedWindowCount(TPrivateMessages::IncomingWindows), c.Closes ? 1 : 0);
        // The QPointer turns null when the form is deleted, so it shows whether FreeClosedWindows
        // freed this window.
        QPointer<TMessageForm> alive(form);
        messages->FreeClosedWindows();
        EXPECT_EQ(alive.isNull(), c.Closes) << c.Name;
        // For closed cases the pointer is already null and deleting it does nothing; for open
        // cases this frees the form.
        delete alive.data();
    }
}

TEST(MessageWindows,
     SendWindowSendsInnerLineBreaksAsCrLfNoneAtTheEndAndReplyToAnAbsentUserSendsNothing) {
    QList<Sent> sent;
    auto messages = Messages(&sent);
    TSendMess send(*messages);
    send.show();
    send.Nick_Label->setText("bob");
    QTest::keyClicks(send.Message_Memo, "one");
    QTest::keyClick(send.Message_Memo, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(send.Message_Memo, "two");
    // Line breaks typed at the end are not sent: the receiver would show empty lines.
    QTest::keyClick(send.Message_Memo, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(send.Message_Memo, Qt::Key_Return, Qt::ShiftModifier);
    // Shift+Enter inserts a line break into the memo without sending.
    EXPECT_EQ(send.Message_Memo->toPlainText(), "one\ntwo\n\n");
    QTest::keyClick(send.Message_Memo, Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].To, "127.0.0.3");
    // Inner breaks become CRLF and the trailing ones are dropped: "one\ntwo\n\n" is sent as
    // "one\r\ntwo".
    EXPECT_EQ(sent[0].Body, "me|one\r\ntwo");

    TMessageForm reply(*messages);
    // "gone" has no address, and the markup in the text checks that it is shown as typed.
    reply.SetMessage("gone", "<b>hi</b>");
    reply.show();
    EXPECT_EQ(reply.Memo2->toPlainText(), "<b>hi</b>");
    // The nick label is plain text, so a nick holding tags is not rendered.
    EXPECT_EQ(reply.Nick_Label->textFormat(), Qt::PlainText);
    reply.Button1->click();
    // Still only the first datagram: replying to a nick without an address sends nothing, yet the
    // window still hides.
    EXPECT_EQ(sent.size(), 1);
    EXPECT_TRUE(reply.isHidden());
}

TEST(ChatTab, RemoteTextIsShownAsPlainTextAndPagesFollowTheChat) {
    TempDataFolder data;
    data.Write("channels.txt", "#orlos\r\n#Mp3\r\n");
    data.Write("servers.ini", "n0=Random EFnet serverSERVER:irc.test:6667GROUP:EFnet\r\n");
    TIniFile settings(data.File("Quaver.ini"));
    // The raw pointer is kept before ownership moves into TIRCClient so the test can feed server
    // lines.
    auto transport = std::make_unique<FakeIrcTransport>();
    FakeIrcTransport* wire = transport.get();
    TChatFrontEnd chat(settings, std::make_unique<TIRCClient>(std::move(transport)));
    chat.SetProgramDir(data.Path());
    chat.SetNickName("anna");
    TChatPage page;
    page.Bind(chat);
    chat.StartChat();
    wire->OnConnected(0);
    // The welcome reply followed by a JOIN by the own nick opens the #orlos page.
    wire->Feed(":irc 001 anna :hi\r\n:anna!a@h JOIN :#orlos\r\n");
    // The names reply lists three nicks, one of them with markup, giving the three rows checked
    // below.
    wire->Feed(":irc 353 anna = #orlos :@zed <b>x</b> anna\r\n");
    wire->Feed(":<b>x</b>!a@h PRIVMSG #orlos :<a href=\"y\">click</a>\r\n");

    QTextEdit* conversation = page.FindRichEdit("#orlos", ConversationPane);
    ASSERT_TRUE(conversation);
    // The nick with tags appears between angle brackets as literal characters, "<" + "<b>x</b>" +
    // "> ", then the link text, which shows that nothing is rendered as rich text.
    EXPECT_EQ(conversation->toPlainText(), "<<b>x</b>> <a href=\"y\">click</a>");
    EXPECT_TRUE(page.FindRichEdit("#orlos", EventPane)
                    ->toPlainText()
                    .contains("*** Joined channel #orlos"));
    QListView* members = page.FindListBox("#orlos");
    ASSERT_TRUE(members && members->model());
    EXPECT_EQ(members->model()->rowCount(), 3);
    // Two entries, one for each name in channels.txt.
    EXPECT_EQ(page.dlgChatChannels->ListBox1->count(), 2);

    page.PageControlChat->setCurrentIndex(0);
    page.editCommand->setText("hello");
    QTest::keyClick(page.editCommand, Qt::Key_Return);
    // Enter clears the command line and echoes the own line as "<anna> hello".
    EXPECT_TRUE(page.editCommand->text().isEmpty());
    EXPECT_TRUE(conversation->toPlainText().endsWith("<anna> hello"));

    chat.JoinChannel("#Mp3");
    // The page for "#Mp3" is found under "#mp3" and becomes the current tab.
    ASSERT_TRUE(page.FindRichEdit("#mp3", EventPane));
    EXPECT_EQ(page.PageControlChat->tabText(page.PageControlChat->currentIndex()), "#mp3");
    // Leaving acts on the current page, which is #mp3 after the join.
    page.btnLeaveChatChannelClick();
    EXPECT_FALSE(page.FindRichEdit("#mp3", EventPane));
    EXPECT_EQ(chat.PageNames(), QStringList({"#orlos"}));

    for (int i = 0; i < 250; ++i)
        chat.AddLineToDisplay("#orlos", QString("n %1").arg(i), ConversationPane);
    // Together with the two earlier lines, 252 lines were added; starting at "n 50" means the 52
    // oldest were dropped and only MaxPaneLines remain.
    EXPECT_EQ(conversation->document()->blockCount(), TChatFrontEnd::MaxPaneLines);
    EXPECT_TRUE(conversation->toPlainText().startsWith("n 50\n"));
}

} // namespace
