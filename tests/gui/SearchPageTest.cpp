/*
 * Drives the main window's search tab against a running core. The fixture writes the settings,
 * chooses a free local UDP port, shows the window and waits for the core's Ready signal before
 * each test. The test then checks that the combo boxes start from the stored indexes and that
 * Enter and the buttons start, restart and stop a search while swapping the Search and Stop
 * buttons. It also checks that rows added to the core's results appear in the view, update the
 * found count and sort on header clicks.
 */
#include "gui/SearchPage.h"
#include "base/Crypt.h"
#include "common/CoreTestUtil.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "gui/MainWindow.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

class SearchPageRun : public ::testing::Test {
protected:
    void SetUp() override {
        const QByteArray dat =
            EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"});
        data.Write("Quaver.dat", dat);
        data.Write("Quaver.ini", "[Options]\nFirstTime=0\nAcceptTerms=1\nNickName=ann\n"
                                 "NickNamePwd=pw\nConnectionType=7\nBaseDir=/music\n"
                                 "[General_Options]\nMinBitrate=9\nMaxSearchResultsIndex=4\n");
        // Binding to port 0 lets the system choose a free port; closing the socket releases it so
        // the search can bind it.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
        probe.close();
        app = std::make_unique<AppCore>();
        form = std::make_unique<TForm1>(*app);
        form->Core().SetUserInterface(&ui);
        form->Core().Search().SetUdpPort(port);
        bool ready = false;
        QObject::connect(&form->Core(), &AppCore::Ready, [&ready] { ready = true; });
        form->show();
        // WaitUntil keeps the event loop running until Ready fires or the wait gives up.
        ASSERT_TRUE(WaitUntil([&] { return ready; }));
        page = form->TabSheet1;
    }
    void Enter() {
        // The event is sent straight to the line edit, so it does not need keyboard focus.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(page->editSearch, &press);
    }

    TempDataFolder data;
    FakeUserInterface ui;
    quint16 port = 0;
    // The core outlives its window.
    std::unique_ptr<AppCore> app;
    std::unique_ptr<TForm1> form;
    TSearchPage* page = nullptr;
};

TEST_F(SearchPageRun, ChoicesEnterStopAndRows) {
    // The boxes start from the stored indexes.
    EXPECT_EQ(page->MinBitrateCombo->currentText(), "128 kb/s");
    EXPECT_EQ(page->MaxResultsCombo->currentText(), "200");
    EXPECT_EQ(page->MinSpeedCombo->itemText(6), "Cable");

    page->editSearch->setText("beat");
    Enter();
    EXPECT_TRUE(form->Core().Search().Searching());
    EXPECT_FALSE(page->Button_Stop->isHidden());
    EXPECT_TRUE(page->Button_Search->isHidden());
    EXPECT_EQ(form->Core().Search().UdpSender()->Query(), QByteArray("beat"));
    // The stored index shows "128 kb/s", and the sender receives it as 127.
    EXPECT_EQ(form->Core().Search().UdpSender()->MinBitrate(), 127);

    // Enter while it runs: stopped and started again with the new text.
    page->editSearch->setText("other");
    Enter();
    EXPECT_TRUE(form->Core().Search().Searching());
    EXPECT_EQ(form->Core().Search().UdpSender()->Query(), QByteArray("other"));

    page->Button_Stop->click();
    EXPECT_FALSE(form->Core().Search().Searching());
    EXPECT_FALSE(page->Button_Search->isHidden());

    // Rows appear with the found count; a click on "Size" sorts, a second click reverses.
    TSearchResults& results = form->Core().Search().SearchResults();
    results.ListView().AddRow({"b.mp3", "20"});
    results.ListView().AddRow({"a.mp3", "100"});
    results.ListView().AddRow({"c.mp3", ""});
    EXPECT_EQ(page->LabelSongsFound->text(), "(3)");
    QHeaderView* header = page->ResultListView->header();
    // Emitting the signal stands in for a header click. Ascending order puts "" before "20" before
    // "100", so sizes compare as numbers with an empty size lowest.
    emit header->sectionClicked(TResultListModel::Size);
    EXPECT_EQ(results.ListView().Cell(0, TResultListModel::Size), "");
    EXPECT_EQ(results.ListView().Cell(2, TResultListModel::Size), "100");
    emit header->sectionClicked(TResultListModel::Size);
    EXPECT_EQ(results.ListView().Cell(0, TResultListModel::Size), "100");
    // The view shows the core's rows.
    EXPECT_EQ(page->ResultListView->model()->index(0, 0).data().toString(), "a.mp3");
    // A new search empties the list.
    page->Button_Search->click();
    // The count goes back to zero when a new search starts.
    EXPECT_EQ(page->LabelSongsFound->text(), "(0)");
    // The search is stopped so none is running when the test ends.
    page->Button_Stop->click();
}

} // namespace
