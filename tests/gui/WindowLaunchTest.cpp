// Pages, mails and files the window hands to the desktop: when no browser, mail program or
// player can be started, the person is told what could not be opened.
#include "base/ProgramInfo.h"
#include "gui/ModalDriver.h"
#include "gui/WindowNetwork.h"

#include "gui/About.h"
#include "gui/SearchPage.h"
#include "gui/TransfersPage.h"
#include "search/SearchResults.h"
#include "transfer/Downloads.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

// Each expected message is one of these prefixes followed by the address that could not be opened.
const QString kNoBrowser = "No web browser could be started to open:\n";
const QString kNoMail = "No mail program could be started to open:\n";

// A click on a label that is one link (on its first characters).
void ClickLink(QLabel* label) {
    // At x = 4 the click falls on the label's first characters, where the link starts, at half the
    // label's height.
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(4, label->height() / 2));
}

TEST(WindowLaunch, HelpTellAFriendAboutAndBuySayWhatCouldNotBeOpened) {
    WindowNetwork net("127.0.12.13", "127.0.12.14");
    TForm1& w = net.ShowWindowAs("guest", "demo");
    AppCore& core = w.Core();
    // Every open through the fake user interface now fails, so each attempt must produce a
    // message.
    net.ui.openResult = false;
    net.ui.Clear();
    // The site is expected twice below: from the OrlosSoftware2 action and from the About box's
    // home page link.
    const QString site = core.Directory().WebPage();

    w.OnlineHelp1->trigger();
    w.TellaFriend1->trigger();
    w.OrlosSoftware2->trigger();
    // Handles only the About box: it clicks both links, then OK, and returns true; other modal
    // widgets are passed over with false.
    ModalDriver driver([&](QWidget* modal) {
        if (modal != w.AboutBox) return false;
        ClickLink(w.AboutBox->HomePageLabel);
        ClickLink(w.AboutBox->EMailLabel);
        QTest::mouseClick(w.AboutBox->OKButton, Qt::LeftButton);
        return true;
    });
    // Opens the About box modally; the driver above does its clicks while it is shown.
    w.About1->trigger();

    TSearchPage* search = w.TabSheet1;
    w.PageControl1->setCurrentWidget(search);
    QTest::keyClicks(search->editSearch, "rain");
    // Button3 opens a web page for the typed query, which is checked by the query_input1=rain text
    // below.
    QTest::mouseClick(search->Button3, Qt::LeftButton);

    const QStringList told = net.ui.Messages();
    // Six messages in the order of the attempts: help, tell a friend, the site, the About box's
    // two links, then the search page.
    ASSERT_EQ(told.size(), 6) << told.join(" | ").toStdString();
    EXPECT_EQ(told[0], kNoBrowser + core.Directory().WebPage("/quaver/help.html"));
    EXPECT_EQ(told[1], kNoMail + core.FirstStart().TellAFriendUrl());
    EXPECT_EQ(told[2], kNoBrowser + site);
    EXPECT_EQ(told[3], kNoBrowser + site);
    EXPECT_EQ(told[4], kNoMail + QString::fromLatin1(ProgramInfo::SupportMail));
    EXPECT_TRUE(told[5].startsWith(kNoBrowser + "http")) << told[5].toStdString();
    EXPECT_TRUE(told[5].contains("query_input1=rain")) << told[5].toStdString();
    // Each was tried once; nothing was told where opening worked.
    EXPECT_EQ(net.ui.Urls().size(), 6);
    net.ui.Clear();
    // With opening succeeding, the same help action must tell nothing.
    net.ui.openResult = true;
    w.OnlineHelp1->trigger();
    EXPECT_TRUE(net.ui.Messages().isEmpty());
}

TEST(WindowLaunch, PlaySaysWhichFileCouldNotBeOpened) {
    WindowNetwork net("127.0.12.15", "127.0.12.16");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    ASSERT_TRUE(net.Search("rain", 1));
    const TSearchResultList results = w.Core().Search().SearchResults().SearchResults();
    ASSERT_EQ(results.size(), 1);
    const QString file = net.saves.File("Rain Song.mp3");
    // Downloaded through the core and awaited until "Done", so the Play button has a finished file
    // on disk.
    ASSERT_TRUE(w.Core().Transfers().Download(*results.first(), file));
    ASSERT_TRUE(
        WaitUntil([&] { return net.DownloadCell(file, TTcpDownload::ColRate) == "Done"; }, 30000));

    TDownloadsPage* page = w.TabSheet2;
    w.PageControl1->setCurrentWidget(page);
    WindowNetwork::ClickRow(page->downListView, net.DownloadRow(file));
    net.ui.Clear();
    // From here on, starting a player fails.
    net.ui.openResult = false;
    QTest::mouseClick(page->Button_Play, Qt::LeftButton);
    // The file was handed to the player exactly once.
    EXPECT_EQ(net.ui.Files(), QStringList({file}));
    EXPECT_EQ(net.ui.Messages(),
              QStringList({"No program could be started to open the file:\n" + file}));

    // Gone from the disk meanwhile: no player is asked, and the person learns why.
    net.ui.Clear();
    // With the file gone, Play must not hand it over at all, which the empty Files list checks.
    ASSERT_TRUE(QFile::remove(file));
    QTest::mouseClick(page->Button_Play, Qt::LeftButton);
    EXPECT_TRUE(net.ui.Files().isEmpty());
    EXPECT_EQ(net.ui.Messages(),
              QStringList({"The file cannot be opened, it is not there any more:\n" + file}));
}

} // namespace
