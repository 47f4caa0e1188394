// Two peers on one machine, each with its own songs, directory, listener and sender, find each
// other's songs with the filters applied on both sides.
#include "common/TestUtil.h"
#include "search/UdpTestTools.h"

#include "directory/OnlineUsers.h"
#include "library/LocalSongs.h"
#include "search/ClientsReport.h"
#include "search/SearchResults.h"
#include "search/UdpListen.h"

#include <gtest/gtest.h>

namespace {

struct Peer {
    Peer(const QString& nick, const QString& address, quint16 port, const QString& dbFile,
         const QList<QByteArray>& songLines) {
        songs = std::make_unique<TLocalSongs>(QString(), dbFile);
        songs->UserName = nick.toUtf8();
        for (const QByteArray& l : songLines)
            songs->Songs.Append(l);
        results.SetOnlineUsers(&users);
        sender = std::make_unique<TClientsReport>(QString::number(port));
        sender->SetLocalAddr(address);
        sender->SetOwnName(nick.toUtf8());
        sender->SetResults(&results);
        listener = std::make_unique<TUdpListenSocket>(sender.get(), &results);
        listener->SetAddr(address);
        ok = listener->Create(QString::number(port));
        listener->SetLocalSongs(songs.get());
    }
    bool ok = false;
    std::unique_ptr<TLocalSongs> songs;
    TOnlineUsers users;
    TSearchResults results;
    std::unique_ptr<TClientsReport> sender;
    std::unique_ptr<TUdpListenSocket> listener;
};

QStringList Files(const TResultListModel& rows) {
    QStringList files;
    for (int r = 0; r < rows.Count(); ++r)
        files << rows.Cell(r, TResultListModel::File) + "@" + rows.Cell(r, TResultListModel::User);
    files.sort();
    return files;
}

TEST(Peers, FindEachOthersSongsWithFiltersOnBothSides) {
    TempDataFolder data;
    const quint16 port = SharedUdpPort({"127.0.0.2", "127.0.0.3", "127.0.0.5"});
    ASSERT_NE(port, 0);
    Peer ann("ann", "127.0.0.2", port, data.File("a.dat"),
             {"C:\\Ann\\Love Me Do.mp3\t3000000\t128\t44100\tStereo",
              "C:\\Ann\\Love Me Tender.mp3\t2000000\t96\t44100\tStereo",
              "C:\\Ann\\Other.mp3\t1000\t192\t48000\tStereo"});
    Peer bob("bob", "127.0.0.3", port, data.File("b.dat"),
             {"\\home\\bob\\Rock\\love me two times.mp3\t4000000\t160\t44100\tStereo",
              "\\home\\bob\\Rock\\love me low.mp3\t4000000\t128\t22050\tMono",
              "\\home\\bob\\Rock\\Other.mp3\t1000\t192\t48000\tStereo"});
    ASSERT_TRUE(ann.ok && bob.ok);
    // Both directories list both users and a slow third one, who must not be asked.
    for (Peer* p : {&ann, &bob}) {
        ASSERT_TRUE(p->users.AddUser("#ann##127.0.0.2#3#5#6001#7"));
        ASSERT_TRUE(p->users.AddUser("#bob##127.0.0.3#3#8#6002#6"));
        ASSERT_TRUE(p->users.AddUser("#carl##127.0.0.5#3#8#6003#1"));
    }
    UdpPeer carl("127.0.0.5", port);
    ASSERT_TRUE(carl.Ok());

    // Ann: "love me", at least 128 kb/s and 44 kHz, users of at least ISDN 56k.
    ASSERT_TRUE(ann.sender->SearchClients(ann.users.Users(), "love me", 44, 128, 4));
    ASSERT_TRUE(WaitUntil([&] { return ann.results.ListView().Count() == 1; }));
    // Bob: "LOVE ME" without filters, any user.
    ASSERT_TRUE(bob.sender->SearchClients(bob.users.Users(), "LOVE ME", 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return bob.results.ListView().Count() == 2; }));
    SpinFor(150);

    EXPECT_EQ(Files(ann.results.ListView()), (QStringList{"love me two times.mp3@bob"}));
    EXPECT_EQ(Files(bob.results.ListView()),
              (QStringList{"Love Me Do.mp3@ann", "Love Me Tender.mp3@ann"}));
    // The row knows the user's record: address and upload port for the download.
    const TSearchResultRef hit = ann.results.ListView().ResultAt(0);
    ASSERT_TRUE(hit && hit->User);
    EXPECT_EQ(hit->User->IP, "127.0.0.3");
    EXPECT_EQ(hit->User->Port, "6002");
    EXPECT_EQ(hit->FullName(), QByteArray("\\home\\bob\\Rock\\love me two times.mp3"));
    EXPECT_EQ(
        ann.results.ListView().RowCells(0),
        (QStringList{"love me two times.mp3", "4000000", "160", "44", "bob", "Cable", "", "Rock"}));
    // Carl is below Ann's speed filter; Bob asked him, and neither peer asked itself.
    EXPECT_EQ(carl.Received.size(), 1);
    EXPECT_EQ(ann.sender->RequestsSent(), 1);
    EXPECT_EQ(bob.sender->RequestsSent(), 2);
    ann.sender->StopSearch();
    bob.sender->StopSearch();
}

} // namespace
