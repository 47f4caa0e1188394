// The Search page driven as a person would, against a real directory server and a peer.
#include "gui/WindowNetwork.h"

#include "gui/SearchPage.h"
#include "search/SearchDB.h"

#include <QTreeView>

namespace {

TEST(WindowSearch, AQueryTypedAndEnterShowsThePeersMatchingSongs) {
    WindowNetwork net("127.0.10.1", "127.0.10.2");
    ASSERT_FALSE(net.AddPeerSong("Rain Song.mp3").isEmpty());
    ASSERT_FALSE(net.AddPeerSong("Golden Hour.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();

    ASSERT_TRUE(net.Search("rain", 1));
    QTreeView* results = w.TabSheet1->ResultListView;
    EXPECT_EQ(WindowNetwork::ColumnTexts(results, TResultListModel::File),
              QStringList({"Rain Song.mp3"}));
    EXPECT_EQ(WindowNetwork::ColumnTexts(results, TResultListModel::User), QStringList({"dj"}));
}

} // namespace
