// The Wishlist driven as a person would, against a real directory server and a peer: a query
// made a wish on the Search page finds the peer's song in the Wishlist tab, not in the results.
#include "gui/WindowNetwork.h"

#include "base/IniFile.h"
#include "gui/SearchPage.h"
#include "gui/WishlistPage.h"
#include "search/WishlistService.h"
#include "transfer/Downloads.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

namespace {

TEST(WindowWishlist, AWishAddedOnTheSearchPageFindsThePeersSongInTheWishlistTab) {
    WindowNetwork net("127.0.19.1", "127.0.19.2");
    ASSERT_FALSE(net.AddPeerSong("Rainy Day.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Golden Hour.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    TSearchPage* search = w.TabSheet1;
    TWishlistPage* page = w.TabSheetWishlist;
    const int tab = w.PageControl1->indexOf(page);
    EXPECT_EQ(w.PageControl1->tabText(tab), "Wishlist");

    w.PageControl1->setCurrentWidget(search);
    QTest::keyClicks(search->editSearch, "rainy");
    QTest::mouseClick(search->AddToWishlist_Button, Qt::LeftButton);
    EXPECT_EQ(w.PageControl1->tabText(tab), "Wishlist (1)");
    EXPECT_EQ(WindowNetwork::ColumnTexts(page->WishListView, TWishListModel::Query),
              QStringList{"rainy"});
    // The same wish twice is refused with a word.
    QTest::mouseClick(search->AddToWishlist_Button, Qt::LeftButton);
    EXPECT_EQ(net.ui.FirstArgs("ShowMessage"), QStringList{"This wish is on the list already."});

    // The peer was asked at once; its answer lands in the Wishlist tab only.
    w.PageControl1->setCurrentWidget(page);
    QTreeView* hits = page->WishHitsListView;
    ASSERT_TRUE(WaitUntil([&] { return hits->model()->rowCount() == 1; }, 30000));
    EXPECT_EQ(WindowNetwork::ColumnTexts(hits, TWishHitModel::File), QStringList{"Rainy Day.mp3"});
    EXPECT_EQ(WindowNetwork::ColumnTexts(hits, TWishHitModel::User), QStringList{"dj"});
    EXPECT_EQ(page->WishHitsLabel->text(), "Found for your wishes: (1)");
    EXPECT_EQ(search->ResultListView->model()->rowCount(), 0);

    // A double click downloads the hit like a search result.
    const QString target = net.saves.File("wished.mp3");
    net.ui.saveFileAnswers << target;
    WindowNetwork::DoubleClickRow(hits, 0);
    ASSERT_TRUE(WaitUntil([&] { return net.DownloadCell(target, TTcpDownload::ColRate) == "Done"; },
                          30000));
    EXPECT_EQ(ReadFileBytes(target), net.peerSongs["Rainy Day.mp3"]);

    // The check box of the wish switches its automatic download, and it is stored.
    QTreeView* wishes = page->WishListView;
    EXPECT_FALSE(page->RemoveWish_Button->isEnabled());
    wishes->setFocus();
    wishes->setCurrentIndex(wishes->model()->index(0, TWishListModel::Auto));
    QTest::keyClick(wishes, Qt::Key_Space);
    EXPECT_EQ(wishes->model()->index(0, TWishListModel::Auto).data(Qt::CheckStateRole).toInt(),
              int(Qt::Checked));
    EXPECT_TRUE(w.Core().Wishlist().Wishes().value(0).AutoDownload);
    EXPECT_EQ(TIniFile(net.data.File("Quaver.ini")).ReadString("Wishlist", "1", ""),
              "rainy\t0\t0\t0\tauto");

    // Remove takes the wish and its hits.
    WindowNetwork::ClickRow(wishes, 0);
    ASSERT_TRUE(page->RemoveWish_Button->isEnabled());
    QTest::mouseClick(page->RemoveWish_Button, Qt::LeftButton);
    EXPECT_EQ(wishes->model()->rowCount(), 0);
    EXPECT_EQ(hits->model()->rowCount(), 0);
    EXPECT_EQ(w.PageControl1->tabText(tab), "Wishlist");
    EXPECT_EQ(TIniFile(net.data.File("Quaver.ini")).ReadString("Wishlist", "1", "<absent>"),
              "<absent>");
}

TEST(WindowWishlist, TheSearchMadeAWishKeepsEachResultOnce) {
    WindowNetwork net("127.0.91.11", "127.0.91.12");
    for (const char* name : {"Rainy Day.mp3", "Rainy Night.mp3", "Rainy Road.mp3", "Sunny.mp3"})
        ASSERT_FALSE(net.AddPeerSong(name).isEmpty()) << name;
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();
    TSearchPage* search = w.TabSheet1;
    ASSERT_TRUE(net.Search("rainy", 3));
    QTreeView* results = search->ResultListView;
    ASSERT_TRUE(WaitUntil([&] { return search->Button_Search->isVisible(); }, 30000));
    ASSERT_EQ(results->model()->rowCount(), 3);

    // The peer answers the wish too, with the same three songs: they are its hits, and the
    // search still lists each once.
    QTest::mouseClick(search->AddToWishlist_Button, Qt::LeftButton);
    QTreeView* hits = w.TabSheetWishlist->WishHitsListView;
    ASSERT_TRUE(WaitUntil([&] { return hits->model()->rowCount() == 3; }, 30000));
    EXPECT_EQ(results->model()->rowCount(), 3);
    EXPECT_EQ(search->LabelSongsFound->text(), "(3)");
}

TEST(WindowWishlist, AHitDownloadedByItselfSaysSoOnceItsDownloadIsDone) {
    WindowNetwork net("127.0.91.13", "127.0.91.14");
    ASSERT_FALSE(net.AddPeerSong("Wished Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow("\r\n[Wishlist]\r\n1=wished\t0\t0\t0\tauto\r\n");
    ASSERT_EQ(w.Core().Wishlist().Count(), 1);
    QTreeView* hits = w.TabSheetWishlist->WishHitsListView;
    w.PageControl1->setCurrentWidget(w.TabSheetWishlist);
    ASSERT_TRUE(WaitUntil([&] { return hits->model()->rowCount() == 1; }, 30000));
    const QString file = net.saves.File("Wished Song.mp3");
    ASSERT_TRUE(WaitUntil(
        [&] { return net.DownloadCell(file, TTcpDownload::ColRate).startsWith("Done"); }, 30000));
    EXPECT_EQ(ReadFileBytes(file), net.peerSongs["Wished Song.mp3"]);
    EXPECT_TRUE(WaitUntil([&] {
        return WindowNetwork::ColumnTexts(hits, TWishHitModel::State) ==
               QStringList{"Already here"};
    })) << WindowNetwork::ColumnTexts(hits, TWishHitModel::State).join("|").toStdString();
}

} // namespace
