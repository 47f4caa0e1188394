// Automatic downloads of the wishes' hits: what counts as had already, and a hit that arrives by
// UDP fetched from the peer's upload server into the save folder once and never again.
#include "app/AppCore.h"

#include "TransferTestUtil.h"
#include "common/CoreTestUtil.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "search/UdpTestTools.h"

#include "base/IniFile.h"
#include "library/LocalSongs.h"
#include "library/WirePath.h"
#include "search/Datagram.h"
#include "search/WishlistService.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/WishDownloads.h"

#include "base/DataFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

TWish AutoWish(const QString& query) {
    TWish w;
    w.Query = query;
    w.AutoDownload = true;
    return w;
}

// A wish's hit is fetched without anyone looking: a peer's name never makes a hidden file or a
// file that is no song, and without SaveDir the song goes to downloads/ of the data folder, never
// to the home folder.
TEST(WishDownloads, AHitNeverWritesADotfileOrIntoTheHomeFolder) {
    TempDataFolder data;
    TempFolder home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.Path()));
    TIniFile ini(data.File("Quaver.ini")); // no SaveDir
    TDownloads downloads;
    downloads.SetSettings(&ini);
    downloads.SetMaxSimDownloads(0); // whatever is started waits in the queue
    downloads.SetResumeFile(data.File("Resumes.dat"));
    TWishDownloads wishes(downloads, ini, [] { return nullptr; });
    const struct {
        const char* remote;
        const char* local; // empty: refused
    } cases[] = {
        {"C:\\rain\\.bash_profile", ""},
        {"C:\\rain\\rain.txt", ""},
        {"C:\\rain\\.rain.mp3", "rain.mp3"},
        {"C:\\rain\\..\\..\\Rain Song.mp3", "Rain Song.mp3"},
    };
    for (const auto& c : cases) {
        TSearchResult hit(std::make_shared<TOnlineUser>(),
                          QByteArray(c.remote) + "\t19\t128\t44100\tStereo");
        hit.User->Nick = "mal";
        hit.User->IP = "127.0.0.1";
        hit.User->Port = "9";
        const bool started = wishes.StartDownload(hit);
        EXPECT_EQ(started, QByteArray(c.local).size() > 0) << c.remote;
        if (started)
            EXPECT_TRUE(downloads.Writing(DataFolder::FilePath("downloads/") + c.local))
                << c.remote;
    }
    EXPECT_EQ(QDir(home.Path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    qputenv("HOME", oldHome);
}

TEST(WishDownloads, ASongIsHadWhenItsNameAndSizeAreHereOrOnTheirWay) {
    TempDataFolder data;
    TempFolder saves;
    TIniFile ini(data.File("Quaver.ini"));
    ini.WriteString("Options", "SaveDir", saves.Path());
    FakeUserInterface ui;
    TDownloads downloads;
    downloads.SetUserInterface(&ui);
    downloads.SetSettings(&ini);
    downloads.SetMaxSimDownloads(0); // whatever is started waits in the queue
    downloads.SetResumeFile(data.File("Resumes.dat"));
    TLocalSongs shared(data.File("music/"), data.File("SharedDB.dat"));
    shared.Songs.Append("\\music\\Shared.mp3\t300\t128\t44100\tStereo");
    TWishDownloads wishes(downloads, ini, [&shared] { return &shared; });

    saves.Write("Saved.mp3", "12345");
    data.Write("Resumes.dat", "kim\t/x/Resumed.mp3\t\\r\\Resumed.mp3\t400\r\n");
    TSearchResult queued(std::make_shared<TOnlineUser>(),
                         "\\r\\Queued.mp3\t500\t128\t44100\tStereo");
    queued.User->Nick = "kim";
    queued.User->IP = "127.0.0.1";
    queued.User->Port = "9";
    ASSERT_TRUE(wishes.StartDownload(queued));
    ASSERT_EQ(downloads.QueuedDownloads().Count(), 1);

    const struct {
        const char* name;
        const char* size;
        bool have;
    } cases[] = {
        {"Saved.mp3", "5", true},     {"Saved.mp3", "6", false},    {"Shared.mp3", "300", true},
        {"Shared.mp3", "301", false}, {"Resumed.mp3", "400", true}, {"Resumed.mp3", "40", false},
        {"Queued.mp3", "500", true},  {"Queued.mp3", "501", false}, {"music", "300", false},
        {"Other.mp3", "5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wishes.AlreadyHave(c.name, c.size), c.have) << c.name << " " << c.size;

    // Another song of a name the save folder holds goes to a name of its own: the file there is
    // never continued with another song's bytes.
    TSearchResult other = queued;
    other.FileName = "Saved.mp3";
    other.Size = "6";
    ASSERT_TRUE(wishes.StartDownload(other));
    EXPECT_EQ(ReadFileBytes(saves.File("Saved.mp3")), "12345");
    EXPECT_EQ(EntriesUnder(saves.Path()).size(), 3); // Saved.mp3, Queued.mp3, SavedNNN.mp3
    EXPECT_EQ(ui.calls.size(), 0);                   // no dialog
}

TEST(WishDownloads, AHitArrivingByUdpIsFetchedOnceAndNeverTwice) {
    TempDataFolder data;
    TempFolder peerHome;
    TempFolder saves;
    const QString address = ProcessLoopbackAddress();
    const quint16 udpPort = SharedUdpPort({address});
    ASSERT_NE(udpPort, 0);
    const QByteArray song = PatternBytes(300000, 5);
    peerHome.Write("Music/song.mp3", song);
    const QByteArray remote = NativeToWire(peerHome.File("Music/song.mp3"));
    TTcpServer peer;
    peer.SetSharedFolder(peerHome.File("Music/"));
    ASSERT_TRUE(peer.Start("0", peerHome.File("SharedDB.zip"), address));

    data.Write("Quaver.ini", "[Options]\r\nFirstTime=0\r\nAcceptTerms=1\r\nSaveDir=" +
                                 saves.Path().toUtf8() + "\r\n");
    FakeUserInterface ui;
    AppCore core;
    NeverAskToTellAFriend(core);
    core.SetBindOption(address);
    core.Search().SetUdpPort(udpPort);
    core.SetUserInterface(&ui);
    core.Create();
    core.StopTimers();
    core.Start(); // no login: the search port is opened, the login dialog would be asked for
    ASSERT_EQ(core.Search().ListeningUdpPort(), udpPort);
    ASSERT_TRUE(core.Directory().OnlineUsers().AddUser("x#kim#r#" + address.toLatin1() + "#2#1#" +
                                                       peer.BoundPort().toLatin1() + "#6"));
    WishlistService& wishes = core.Wishlist();
    ASSERT_EQ(wishes.Add(AutoWish("song")), WishlistService::AddResult::Added);
    QList<QStringList> downloadEvents;
    QObject::connect(
        core.Transfers().Downloads(), &TDownloads::DownloadChanged,
        [&](const QString& state, const QString& path, const QString&, const QString&) {
            downloadEvents.append({state, path});
        });

    UdpPeer kim(address, 0);
    const QByteArray hits =
        Datagram::Build(Datagram::SearchHits, "kim\r" + remote + "\t300000\t128\t44100\tStereo\r");
    kim.SendTo(address, udpPort, hits);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(saves.File("song.mp3")) == song; }, 10000));
    ASSERT_TRUE(WaitUntil(
        [&] { return !downloadEvents.isEmpty() && downloadEvents.last().value(0) == "done"; }));
    EXPECT_EQ(ui.Count("AskSaveFile"), 0);
    EXPECT_EQ(wishes.AutoDownloadsToday(), 1);
    // Not a row of the search results.
    EXPECT_EQ(core.Search().SearchResults().ListView().Count(), 0);

    // The same song from other users, before and after the file was moved away: it is listed,
    // and not fetched again.
    const qsizetype events = downloadEvents.size();
    for (const QByteArray nick : {"lee", "max"})
        ASSERT_TRUE(core.Directory().OnlineUsers().AddUser("x#" + nick + "#r#" +
                                                           address.toLatin1() + "#2#1#" +
                                                           peer.BoundPort().toLatin1() + "#6"));
    kim.SendTo(
        address, udpPort,
        Datagram::Build(Datagram::SearchHits, "lee\r" + remote + "\t300000\t128\t44100\tStereo\r"));
    ASSERT_TRUE(WaitUntil([&] { return wishes.Hits().Count() == 2; }));
    ASSERT_TRUE(QFile::remove(saves.File("song.mp3")));
    kim.SendTo(
        address, udpPort,
        Datagram::Build(Datagram::SearchHits, "max\r" + remote + "\t300000\t128\t44100\tStereo\r"));
    ASSERT_TRUE(WaitUntil([&] { return wishes.Hits().Count() == 3; }));
    SpinFor(300);
    EXPECT_EQ(wishes.Hits().RowAt(1).State, TWishHitModel::HitState::HaveIt);
    EXPECT_EQ(wishes.Hits().RowAt(2).State, TWishHitModel::HitState::HaveIt);
    EXPECT_EQ(downloadEvents.size(), events);
    EXPECT_TRUE(EntriesUnder(saves.Path()).isEmpty());
    EXPECT_EQ(core.Transfers().Downloads()->ActiveDownloads().Count() +
                  core.Transfers().Downloads()->QueuedDownloads().Count(),
              0);
    EXPECT_EQ(wishes.AutoDownloadsToday(), 1);
    core.StopTimers();
}

} // namespace
