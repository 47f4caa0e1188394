// The outcome of a login as the window shows it, against a real directory server: a refused or
// unreachable login is told once and named on the status line, a good one counts the users.
#include "gui/ModalDriver.h"
#include "gui/WindowNetwork.h"

#include "gui/Configuration.h"
#include "gui/LoginForm.h"
#include "gui/UsersPage.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

const QString kWrongPassword = "Login refused: wrong password for this nick name.";
const QString kBadNick = "Login refused: the server does not accept this nick name.";
const QString kUnreachable = "The directory server cannot be reached. Trying again...";

int OnlineRows(TForm1& w) {
    return w.TabSheet5->UsersOnlineListView->model()->rowCount();
}

// Waits until the login has failed `more` times after now (keep-alives every 500 ms).
bool FailsAgain(TForm1& w, int more) {
    THTTPLogin* login = w.Core().Directory().HttpLogin();
    if (!login) return false;
    QSignalSpy failed(login, &THTTPLogin::ReplyFailed);
    return WaitUntil([&] { return failed.count() >= more; }, 20000);
}

TEST(WindowLogin, ARefusedOrUnreachableLoginIsToldOnceAndStaysOnTheStatusLine) {
    struct Case {
        const char* window;
        const char* peer;
        QByteArray nick;
        QByteArray password;
        bool closedServer;
        QString told;
    };
    const Case cases[] = {
        // "dj" is registered by the peer with another password.
        {"127.0.12.1", "127.0.12.2", "dj", "wrong", false, kWrongPassword},
        // Longer than the directory takes (the stored nick never went through the dialog).
        {"127.0.12.3", "127.0.12.4", "ninebytes", "demo", false, kBadNick},
        {"127.0.12.5", "127.0.12.6", "guest", "demo", true, kUnreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told.toStdString());
        WindowNetwork net(c.window, c.peer);
        if (c.nick == "dj") {
            ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
            ASSERT_NO_FATAL_FAILURE(net.StartPeer());
        }
        TForm1& w = net.ShowWindowAs(c.nick, c.password,
                                     c.closedServer ? WindowNetwork::ClosedServerUrl() : QString());
        EXPECT_TRUE(WaitUntil([&] { return net.ui.Messages() == QStringList({c.told}); }, 20000))
            << net.ui.Messages().join(" | ").toStdString();
        EXPECT_EQ(w.StatusBar1->text(), c.told);

        // The keep-alive keeps trying and failing: no further box, the same status text.
        ASSERT_TRUE(FailsAgain(w, 3));
        SpinFor(50);
        EXPECT_EQ(net.ui.Messages(), QStringList({c.told}));
        EXPECT_EQ(w.StatusBar1->text(), c.told);
        EXPECT_EQ(OnlineRows(w), 0);
    }
}

TEST(WindowLogin, AGoodLoginCountsTheUsersAndARefusedOneFromTheDialogEmptiesTheList) {
    WindowNetwork net("127.0.12.7", "127.0.12.8");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    // The peer and this window.
    EXPECT_TRUE(WaitUntil([&] { return w.StatusBar1->text() == "Online: 2 users"; }))
        << w.StatusBar1->text().toStdString();
    EXPECT_EQ(OnlineRows(w), 2);
    EXPECT_TRUE(net.ui.Messages().isEmpty()) << net.ui.Messages().join(" | ").toStdString();

    // File > Options > Change, then the login dialog as a person fills it: the peer's nick with
    // a password that is not its own.
    QString shownPassword;
    int echo = -1;
    int step = 0;
    ModalDriver driver([&](QWidget* modal) {
        if (modal == w.frmConfiguration && step == 0) {
            step = 1;
            // Clicked from the event loop: the login dialog's own loop must not run inside
            // this timer's handler, which would then never fire for it.
            QTimer::singleShot(0, w.frmConfiguration, [&] {
                QTest::mouseClick(w.frmConfiguration->Button1, Qt::LeftButton);
            });
        } else if (modal == w.LoginForm && step == 1) {
            step = 2;
            TLoginForm* f = w.LoginForm;
            f->Nick_Edit->clear();
            QTest::keyClicks(f->Nick_Edit, "dj");
            f->Password_Edit->clear();
            QTest::keyClicks(f->Password_Edit, "secret");
            echo = int(f->Password_Edit->echoMode());
            shownPassword = f->Password_Edit->displayText();
            QTest::mouseClick(f->btnOptionsApply, Qt::LeftButton);
        } else if (modal == w.frmConfiguration && step == 2) {
            w.frmConfiguration->BitBtn2->click();
            return true;
        }
        return false;
    });
    w.Options1->trigger();
    EXPECT_EQ(echo, int(QLineEdit::Password));
    EXPECT_EQ(shownPassword.size(), 6);
    EXPECT_FALSE(shownPassword.contains("secret"));

    EXPECT_TRUE(WaitUntil([&] { return net.ui.Messages() == QStringList({kWrongPassword}); }))
        << net.ui.Messages().join(" | ").toStdString();
    EXPECT_EQ(w.StatusBar1->text(), kWrongPassword);
    // Not logged in: the list of the last login does not stay on screen as if current.
    EXPECT_EQ(OnlineRows(w), 0);
    EXPECT_EQ(w.PageControl1->tabText(w.PageControl1->indexOf(w.TabSheet5)), "Online Users (0)");
}

} // namespace
