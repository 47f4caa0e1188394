// The Chat tab while no chat server can be reached (the fixture's only server refuses): what is
// typed is reported as not sent, and the outage is said once while the retries go on. Then on a
// real ngircd: private conversations get tabs with unread counts and history, typed /join and
// /part open and close tabs, a peer's message takes no keystroke, and tray notices are asked
// for while the window is hidden.
#include "gui/WindowNetwork.h"

#include "chat/ChatFrontEnd.h"
#include "chat/NgircdServer.h"
#include "gui/ChatChannels.h"
#include "gui/ChatPage.h"
#include "gui/MessageWindows.h"
#include "gui/ModalDriver.h"
#include "search/SearchResults.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <algorithm>

namespace {

const QString kOutage = "*** No chat server can be reached. Still trying in the background...";

QStringList PaneLines(TForm1& w, int tag) {
    QTextEdit* pane = w.tabsheetChat->FindRichEdit("#orlos", tag);
    return pane ? pane->toPlainText().split('\n', Qt::SkipEmptyParts) : QStringList{"<no pane>"};
}

void OpenChatTab(TForm1& w) {
    QTabBar* tabs = w.PageControl1->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {},
                      tabs->tabRect(w.PageControl1->indexOf(w.tabsheetChat)).center());
}

TEST(WindowChat, ALineTypedWithoutAServerIsReportedAsNotSent) {
    WindowNetwork net("127.0.12.9", "127.0.12.10");
    TForm1& w = net.ShowWindowAs("guest", "demo");
    OpenChatTab(w);
    ASSERT_EQ(w.PageControl1->currentWidget(), w.tabsheetChat);
    QLineEdit* box = w.tabsheetChat->editCommand;
    QTest::mouseClick(box, Qt::LeftButton);
    QTest::keyClicks(box, "hello there");
    QTest::keyClick(box, Qt::Key_Return);

    EXPECT_TRUE(box->text().isEmpty());
    EXPECT_FALSE(PaneLines(w, ConversationPane).join('\n').contains("hello there"));
    EXPECT_TRUE(
        PaneLines(w, EventPane).contains("*** Not sent, no chat server is connected: hello there"))
        << PaneLines(w, EventPane).join(" | ").toStdString();
}

TEST(WindowChat, AnUnreachableChatServerIsSaidOnceWhileTheRetriesGoOn) {
    WindowNetwork net("127.0.12.11", "127.0.12.12");
    TForm1& w = net.ShowWindowAs("guest", "demo");
    OpenChatTab(w);
    ASSERT_TRUE(WaitUntil([&] { return PaneLines(w, EventPane).contains(kOutage); }))
        << PaneLines(w, EventPane).join(" | ").toStdString();
    // Thirty seconds of the time-out timer: three more attempts on the one server.
    for (int i = 0; i < 3 * TChatFrontEnd::TimeOutTicks; ++i) {
        w.Core().Chat().CheckConnectionTimeOut();
        SpinFor(5);
    }
    const QStringList events = PaneLines(w, EventPane);
    EXPECT_EQ(events.count(kOutage), 1);
    EXPECT_EQ(events.filter("Logging in to chat server").size(), 1)
        << events.join(" | ").toStdString();
    // The retries are not hidden from the diagnostic log.
    EXPECT_GE(w.tabsheetChat->Memo1->toPlainText().count("Logging in to chat server (127.0.0.1)"),
              3);
}

// The tab captions of the Chat tab, in order.
QStringList ChatTabs(TForm1& w) {
    QStringList tabs;
    for (int i = 0; i < w.tabsheetChat->PageControlChat->count(); ++i)
        tabs << w.tabsheetChat->PageControlChat->tabText(i);
    return tabs;
}

QString PaneText(TForm1& w, const QString& page, int tag) {
    QTextEdit* pane = w.tabsheetChat->FindRichEdit(page, tag);
    return pane ? pane->toPlainText() : QStringLiteral("<no pane>");
}

// Another person on the chat server.
struct IrcUser {
    explicit IrcUser(const NgircdServer& server, const QByteArray& nick) {
        client.SetNick(nick);
        client.SetServer("127.0.0.1");
        client.SetPort(QByteArray::number(server.Port()));
        QObject::connect(&client, &TIRCClient::OnMessage, &client,
                         [this](TUser* u, TChannel* c, const QByteArray& text) {
                             heard.append((c ? c->Name() : QByteArray("-")) + " " + u->Nick + " " +
                                          text);
                         });
        client.Connect();
    }
    ~IrcUser() { client.Disconnect(true); }
    TIRCClient client;
    QList<QByteArray> heard;
};

void TypeCommand(TForm1& w, const QString& text) {
    QLineEdit* box = w.tabsheetChat->editCommand;
    box->setFocus();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

TEST(WindowChat, TheReplyToMsgShowsInItsTabWithUnreadCountAndHistoryAfterARestart) {
    NgircdServer irc;
    ASSERT_FALSE(irc.Program.isEmpty()) << "ngircd is not installed";
    ASSERT_TRUE(irc.Ready());
    WindowNetwork net("127.0.47.1", "127.0.47.2");
    net.serversIni = irc.ServersIni();
    TForm1& w = net.ShowWindowAs("guest", "demo");
    OpenChatTab(w);
    ASSERT_TRUE(WaitUntil([&] { return PaneText(w, "#orlos", EventPane).contains("Joined"); }));

    IrcUser carol(irc, "carol");
    ASSERT_TRUE(WaitUntil([&] { return carol.client.State() == TIRCState::Connected; }));
    TypeCommand(w, "/msg carol hello carol");
    ASSERT_TRUE(WaitUntil([&] { return carol.heard.contains("- guest hello carol"); }));
    EXPECT_EQ(ChatTabs(w), QStringList({"#orlos", "carol"}));

    carol.client.Say("guest", "hello guest");
    carol.client.Say("guest", "still there?");
    ASSERT_TRUE(
        WaitUntil([&] { return PaneText(w, "carol", ConversationPane).contains("still"); }));
    const QString pane = PaneText(w, "carol", ConversationPane);
    EXPECT_TRUE(pane.contains("] <guest> hello carol")) << pane.toStdString();
    EXPECT_TRUE(pane.contains("] <carol> hello guest")) << pane.toStdString();
    // Not shown yet: counted on its tab, while #orlos stays where typing goes.
    EXPECT_EQ(ChatTabs(w), QStringList({"#orlos", "carol (2)"}));
    EXPECT_EQ(w.tabsheetChat->CurrentPageName(), "#orlos");
    QTabBar* bar = w.tabsheetChat->PageControlChat->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    EXPECT_EQ(ChatTabs(w), QStringList({"#orlos", "carol"}));
    TypeCommand(w, "on this tab");
    ASSERT_TRUE(WaitUntil([&] { return carol.heard.contains("- guest on this tab"); }));

    // The next run shows the conversation again from its history.
    net.form.reset();
    net.app.reset();
    net.ready = 0;
    TForm1& again = net.ShowWindowAs("guest", "demo");
    again.Core().Chat().OpenConversation("carol", true);
    const QString kept = PaneText(again, "carol", ConversationPane);
    EXPECT_TRUE(kept.contains("<carol> still there?") && kept.contains("<guest> on this tab"))
        << kept.toStdString();
}

TEST(WindowChat, TypedJoinAndPartOpenAndCloseTabsAndLeaveNeedsAChannel) {
    NgircdServer irc;
    ASSERT_FALSE(irc.Program.isEmpty()) << "ngircd is not installed";
    ASSERT_TRUE(irc.Ready());
    WindowNetwork net("127.0.47.3", "127.0.47.4");
    net.serversIni = irc.ServersIni();
    TForm1& w = net.ShowWindowAs("guest", "demo");
    OpenChatTab(w);
    ASSERT_TRUE(WaitUntil([&] { return PaneText(w, "#orlos", EventPane).contains("Joined"); }));

    TypeCommand(w, "/join #rainfans");
    ASSERT_TRUE(WaitUntil([&] { return ChatTabs(w).contains("#rainfans"); }));
    EXPECT_EQ(w.tabsheetChat->CurrentPageName(), "#rainfans");
    TypeCommand(w, "/part #rainfans");
    ASSERT_TRUE(WaitUntil([&] { return !ChatTabs(w).contains("#rainfans"); }));

    // The Join dialog takes a name that is not on its list.
    ModalDriver typeName([](QWidget* dialog) {
        auto* join = qobject_cast<TdlgChatChannels*>(dialog);
        if (!join) return false;
        QTest::keyClicks(join->editChannel, "Typed");
        QTest::keyClick(join->editChannel, Qt::Key_Return);
        return true;
    });
    QTest::mouseClick(w.tabsheetChat->btnJoinChatChannel, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return ChatTabs(w).contains("#typed"); }));

    QPushButton* leave = w.tabsheetChat->btnLeaveChatChannel;
    while (w.tabsheetChat->PageControlChat->count() > 0 && leave->isEnabled())
        QTest::mouseClick(leave, Qt::LeftButton);
    EXPECT_EQ(w.tabsheetChat->PageControlChat->count(), 0);
    EXPECT_FALSE(leave->isEnabled());
    TypeCommand(w, "/join #back");
    ASSERT_TRUE(WaitUntil([&] { return ChatTabs(w).contains("#back"); }));
    EXPECT_TRUE(leave->isEnabled());
}

TEST(WindowChat, APeersMessageWhileTypingTakesNoKeystrokeAndTheHiddenWindowGivesANotice) {
    WindowNetwork net("127.0.47.5", "127.0.47.6");
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    w.SetTrayAvailable(true); // closing hides to the tray, as on a desktop with one
    QSignalSpy notices(&w, &TForm1::NoticeRequested);
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_TRUE(WaitUntil([&] { return net.peer.program->Users().contains("guest"); }, 30000));
    OpenChatTab(w);
    QLineEdit* box = w.tabsheetChat->editCommand;
    box->setFocus();
    QTest::keyClicks(box, "abc");

    net.peer.program->Send("msg\tguest\tare you there?");
    auto shownForm = [] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<TMessageForm*>(top); form && form->isVisible())
                return form;
        return static_cast<TMessageForm*>(nullptr);
    };
    ASSERT_TRUE(WaitUntil([&] { return shownForm() != nullptr; }, 30000));
    TMessageForm* form = shownForm();
    EXPECT_EQ(form->Memo2->toPlainText(), "are you there?");
    // It opens over the main window, not at the screen's corner.
    EXPECT_TRUE(w.frameGeometry().contains(form->frameGeometry().center()));
    SpinFor(50);
    EXPECT_EQ(QApplication::activeWindow(), &w);
    EXPECT_TRUE(notices.isEmpty()); // the person is at the window

    // The rest of the typing, Enter included, still goes into the chat box.
    QTest::keyClicks(QApplication::focusWidget(), "def");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(form->Reply_Memo->toPlainText().isEmpty());
    EXPECT_TRUE(box->text().isEmpty());
    EXPECT_TRUE(PaneText(w, "#orlos", EventPane).contains("connected: abcdef"))
        << PaneText(w, "#orlos", EventPane).toStdString();
    EXPECT_EQ(w.Core().Chat().Conversations().Lines("dj").size(), 1); // no reply went out

    // Hidden to the tray: the next message is told by a notice, and so is the hiding, once.
    w.close();
    ASSERT_FALSE(w.isVisible());
    net.peer.program->Send("msg\tguest\tsecond");
    auto titles = [&] {
        QStringList t;
        for (const QList<QVariant>& n : notices)
            t << n[0].toString();
        return t;
    };
    ASSERT_TRUE(WaitUntil([&] { return titles().contains("Message from dj"); }, 30000))
        << titles().join(" | ").toStdString();
    w.show();
    w.close();
    SpinFor(50);
    const int hidingNotices = int(std::count_if(notices.begin(), notices.end(), [](const auto& n) {
        return n[1].toString().contains("tray");
    }));
    EXPECT_EQ(hidingNotices, 1);

    // Turned off in the options: nothing more is asked for.
    w.Core().Settings().WriteTrueFalse("Options", "TrayNotices", false);
    const qsizetype before = notices.size();
    net.peer.program->Send("msg\tguest\tthird");
    ASSERT_TRUE(
        WaitUntil([&] { return w.Core().Chat().Conversations().Lines("dj").size() == 3; }, 30000));
    EXPECT_EQ(notices.size(), before);
}

TEST(WindowChat, APeerConversationHasItsPageAndTheAnswerGoesBackAsAPeerMessage) {
    WindowNetwork net("127.0.147.1", "127.0.147.2");
    // A line of an earlier run, shown with its day.
    net.data.Write("conversations/dj.log", "2026-01-02T10:00:00.000Z\tin\tpeer\told news\n");
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_TRUE(WaitUntil([&] { return net.peer.program->Users().contains("guest"); }, 30000));
    OpenChatTab(w);
    QTabWidget* pages = w.tabsheetChat->PageControlChat;
    const QString before = w.tabsheetChat->CurrentPageName();

    net.peer.program->Send("msg\tguest\thello from dj");
    ASSERT_TRUE(WaitUntil([&] { return ChatTabs(w).contains("dj (1)"); }, 30000))
        << ChatTabs(w).join(" | ").toStdString();
    EXPECT_EQ(w.tabsheetChat->CurrentPageName(), before); // opened without being shown
    QStringList lines = PaneText(w, "dj", ConversationPane).split('\n');
    ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines[0].startsWith("[2026-01-02 ") && lines[0].endsWith("] <dj> old news"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("] <dj> hello from dj")) << lines[1].toStdString();

    // Looking at the page reads it; what is typed there reaches the peer, not the chat server
    // (which cannot be reached here).
    QTabBar* bar = pages->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {},
                      bar->tabRect(ChatTabs(w).indexOf("dj (1)")).center());
    ASSERT_EQ(w.tabsheetChat->CurrentPageName(), "dj");
    EXPECT_TRUE(ChatTabs(w).contains("dj"));
    EXPECT_EQ(w.Core().Chat().Conversations().Unread("dj"), 0);
    TypeCommand(w, "hi back");
    EXPECT_TRUE(w.tabsheetChat->editCommand->text().isEmpty());
    const QList<QByteArray> got = net.peer.program->WaitFor("message", 30000);
    ASSERT_EQ(got, QList<QByteArray>({"message", "guest", "hi back"}));
    EXPECT_TRUE(PaneText(w, "dj", ConversationPane).endsWith("] <guest> hi back"))
        << PaneText(w, "dj", ConversationPane).toStdString();
    EXPECT_FALSE(PaneText(w, "#orlos", EventPane).contains("hi back"));
    const QList<TConversationLine> stored = w.Core().Chat().Conversations().Lines("dj");
    ASSERT_EQ(stored.size(), 3);
    EXPECT_TRUE(stored.last().Outgoing);
    EXPECT_EQ(stored.last().Route, TConversationLine::Peer);

    // A message arriving on the page being read adds to it without an unread count.
    net.peer.program->Send("msg\tguest\tgood");
    ASSERT_TRUE(WaitUntil(
        [&] { return PaneText(w, "dj", ConversationPane).endsWith("] <dj> good"); }, 30000))
        << PaneText(w, "dj", ConversationPane).toStdString();
    EXPECT_TRUE(ChatTabs(w).contains("dj"));
}

TEST(WindowChat, AFinishedDownloadIsToldByANoticeWhileTheWindowIsHidden) {
    WindowNetwork net("127.0.47.7", "127.0.47.8");
    ASSERT_FALSE(net.AddPeerSong("Tray Tune.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    w.SetTrayAvailable(true);
    ASSERT_TRUE(net.Search("tray", 1));
    const TSearchResultRef result = w.Core().Search().SearchResults().SearchResults().value(0);
    ASSERT_TRUE(result && result->User);
    QSignalSpy notices(&w, &TForm1::NoticeRequested);
    w.close();
    ASSERT_FALSE(w.isVisible());
    ASSERT_NE(w.Core().Transfers().Download(*result, net.saves.File("Tray Tune.mp3")), nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::any_of(notices.begin(), notices.end(), [](const QList<QVariant>& n) {
                return n[0].toString() == "Download finished" && n[1].toString() == "Tray Tune.mp3";
            });
        },
        30000));
}

} // namespace
