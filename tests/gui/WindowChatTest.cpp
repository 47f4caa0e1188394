// The Chat tab while no chat server can be reached (the fixture's only server refuses): what is
// typed is reported as not sent, and the outage is said once while the retries go on.
#include "gui/WindowNetwork.h"

#include "chat/ChatFrontEnd.h"
#include "gui/ChatPage.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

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

} // namespace
