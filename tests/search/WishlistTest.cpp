// The wishlist: when wishes go out and to whom, where their answers go, what is downloaded by
// itself, and what a restart keeps.
#include "common/TestUtil.h"
#include "search/UdpTestTools.h"

#include "base/IniFile.h"
#include "directory/OnlineUsers.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/UdpListen.h"
#include "search/WishlistService.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

TWish MakeWish(const QString& query, int kbps = 0, int khz = 0, int speed = 0,
               bool automatic = false) {
    TWish w;
    w.Query = query;
    w.MinBitrate = kbps;
    w.MinFrequencyKHz = khz;
    w.MinSpeed = speed;
    w.AutoDownload = automatic;
    return w;
}

// A user list line: nick at ip with connection type conn.
QByteArray UserLine(const QByteArray& nick, const QString& ip, int conn = 7) {
    return "#" + nick + "##" + ip.toLatin1() + "#3#5#6001#" + QByteArray::number(conn);
}

// A noon of some day, so that adding hours stays on that day.
const qint64 kNoon = QDateTime(QDate(2026, 3, 4), QTime(12, 0)).toMSecsSinceEpoch();

// A downloader that remembers what it was asked.
struct FakeDownloader : TWishDownloader {
    QList<QByteArray> have; // "name\tsize" already here
    QList<QByteArray> started;
    bool refuse = false;
    bool AlreadyHave(const QByteArray& name, const QByteArray& size) override {
        return have.contains(name + '\t' + size);
    }
    bool StartDownload(const TSearchResult& hit, QString* localFile) override {
        if (refuse) return false;
        started << hit.FileName + '\t' + hit.Size;
        if (localFile) *localFile = LocalFileOf(hit.FileName, hit.Size);
        return true;
    }
    // Where the fake puts a download: one file per name and size.
    static QString LocalFileOf(const QByteArray& name, const QByteArray& size) {
        return "/saves/" + QString::fromLatin1(size) + "/" + QString::fromLatin1(name);
    }
};

// The service with a hand-moved clock shared with the sender's pacer, and the sender's
// datagrams kept instead of sent.
class WishlistFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sender.SetTransmitFunction([this](const QString& address, const QByteArray& d) {
            sent.append({address, d, now});
        });
        sender.SetPacerClock([this] { return now; });
        sender.SetOwnName("me");
        wishes.SetRequestChannel(&sender);
        wishes.SetClock([this] { return now; });
        wishes.SetOwnNameQuery([] { return QByteArray("me"); });
        wishes.SetRandomSource([](quint32) { return 0u; });
        wishes.SetDownloader(&downloader);
        wishes.StopTimers(); // the test ticks by hand
    }
    void Advance(qint64 ms) {
        now += ms;
        wishes.Tick();
    }
    void Add(const TWish& w) {
        ASSERT_EQ(wishes.Add(w), WishlistService::AddResult::Added);
        wishes.StopTimers();
    }
    QList<QByteArray> SentTo(const QString& address) const {
        QList<QByteArray> out;
        for (const Sent& s : sent)
            if (s.address == address) out << s.datagram;
        return out;
    }

    struct Sent {
        QString address;
        QByteArray datagram;
        qint64 at;
    };
    TempDataFolder data;
    qint64 now = kNoon;
    QList<Sent> sent;
    TOnlineUsers users;
    TClientsReport sender;
    FakeDownloader downloader;
    WishlistService wishes{users};
};

TEST(WishlistSending, AUserComingOnlineIsAskedEachWishOnceWithTheSearchButtonsBytes) {
    TempDataFolder data;
    const QString address = ProcessLoopbackAddress();
    const quint16 port = SharedUdpPort({address});
    ASSERT_NE(port, 0);
    UdpPeer peer(address, port);
    ASSERT_TRUE(peer.Ok());
    TClientsReport sender(QString::number(port));
    sender.SetLocalAddr(address);
    qint64 now = 1000;
    sender.SetPacerClock([&] { return now; });
    TOnlineUsers users;
    ASSERT_TRUE(users.AddUser(UserLine("ann", address, 7)));
    WishlistService wishes(users);
    wishes.SetRequestChannel(&sender);
    wishes.SetClock([&] { return now; });
    wishes.SetOwnNameQuery([] { return QByteArray("me"); });
    QObject::connect(&users, &TOnlineUsers::UserCameOnline, &wishes,
                     &WishlistService::UserCameOnline);

    // With ann online the first wish starts the first round: she is asked at once, the second
    // wish a spacing later.
    ASSERT_EQ(wishes.Add(MakeWish("love me", 128, 44)), WishlistService::AddResult::Added);
    ASSERT_EQ(wishes.Add(MakeWish("beat", 0, 48, 7)), WishlistService::AddResult::Added);
    wishes.StopTimers();
    ASSERT_TRUE(WaitUntil([&] { return peer.Received.size() == 1; }));
    EXPECT_EQ(peer.Received[0], QByteArray::fromHex("03000c2c7f") + "love me");
    now += TRequestPacer::DefaultSpacingMs - 1;
    wishes.Tick();
    SpinFor(100);
    EXPECT_EQ(peer.Received.size(), 1);
    now += 1;
    wishes.Tick();
    ASSERT_TRUE(WaitUntil([&] { return peer.Received.size() == 2; }));
    EXPECT_EQ(peer.Received[1], QByteArray::fromHex("0300093000") + "beat");

    // A keep-alive change brings kim: both wishes, the same bytes, the spacing between them.
    now += 10000;
    ASSERT_TRUE(users.ApplyChange(UserLine("kim", address, 7)));
    ASSERT_TRUE(WaitUntil([&] { return peer.Received.size() == 3; }));
    EXPECT_EQ(peer.Received[2], peer.Received[0]);
    now += TRequestPacer::DefaultSpacingMs;
    wishes.Tick();
    ASSERT_TRUE(WaitUntil([&] { return peer.Received.size() == 4; }));
    EXPECT_EQ(peer.Received[3], peer.Received[1]);

    // The Search button sends the same bytes for the same choices.
    now += 10000;
    ASSERT_TRUE(
        sender.SearchClients(QList<TSearchTarget>{{"kim", address, 7}}, "love me", 44, 128, 0));
    ASSERT_TRUE(WaitUntil([&] { return peer.Received.size() == 5; }));
    EXPECT_EQ(peer.Received[4], peer.Received[0]);
    sender.StopSearch();

    // Once: a change of kim's values, or this user's own nick, asks nothing more.
    now += 10000;
    ASSERT_TRUE(users.ApplyChange(UserLine("kim", address, 6)));
    ASSERT_TRUE(users.ApplyChange(UserLine("me", address, 7)));
    wishes.Tick();
    SpinFor(100);
    EXPECT_EQ(peer.Received.size(), 5);
    // A slow user is asked only the wish that takes any speed.
    ASSERT_TRUE(users.ApplyChange(UserLine("slow", address, 2)));
    ASSERT_TRUE(WaitUntil([&] { return peer.Received.size() == 6; }));
    now += 10000;
    wishes.Tick();
    SpinFor(100);
    EXPECT_EQ(peer.Received.size(), 6);
    EXPECT_EQ(wishes.QueuedRequests(), 0);
}

TEST_F(WishlistFixture, EveryoneIsAskedHourlyInBatchesAndNoPeerTwiceWithinThreeSeconds) {
    // u0 .. u249; the draws take the last one pending, so batches go u249 .. u150, u149 .. u50,
    // u49 .. u0.
    wishes.SetRandomSource([](quint32 bound) { return bound - 1; });
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(users.AddUser(UserLine(
            "u" + QByteArray::number(i), QStringLiteral("10.0.%1.%2").arg(i / 100).arg(i % 100))));
    const QString searched = "10.0.2.49"; // u249
    // The Search button asked u249 just now.
    ASSERT_TRUE(sender.SearchClients(QList<TSearchTarget>{{"u249", searched, 7}}, "x", 0, 0, 0));
    sender.SearchClientsTimer();
    sender.StopSearch();
    ASSERT_EQ(sent.size(), 1);
    sent.clear();
    const qint64 start = now;

    // The first wish starts the first round at once: a batch of 100, less u249, which waits for
    // the spacing.
    Add(MakeWish("one"));
    EXPECT_EQ(sent.size(), 99);
    EXPECT_TRUE(SentTo(searched).isEmpty());
    // A second wish joins the round: nobody is asked it before their batch.
    Add(MakeWish("two"));
    EXPECT_EQ(sent.size(), 99);
    Advance(TRequestPacer::DefaultSpacingMs);
    EXPECT_EQ(sent.size(), 100);
    EXPECT_EQ(SentTo(searched).size(), 1);
    // The next batches every 10 seconds; each peer's second wish 3 seconds after its first.
    const struct {
        qint64 at;
        int sent;
    } steps[] = {{10000, 200}, {20000, 300}, {23000, 400}, {30000, 450}, {33000, 500}};
    for (const auto& step : steps) {
        Advance(start + step.at - now);
        EXPECT_EQ(sent.size(), step.sent) << step.at;
    }
    EXPECT_EQ(wishes.RoundPending(), 0);
    EXPECT_EQ(wishes.QueuedRequests(), 0);

    // Each peer: both wishes once, at least the spacing apart.
    QHash<QString, QList<qint64>> times;
    for (const Sent& s : sent)
        times[s.address] << s.at;
    EXPECT_EQ(times.size(), 250);
    for (auto it = times.cbegin(); it != times.cend(); ++it) {
        ASSERT_EQ(it->size(), 2) << it.key().toStdString();
        EXPECT_GE(it->at(1) - it->at(0), TRequestPacer::DefaultSpacingMs);
    }
    EXPECT_EQ(SentTo("10.0.0.7"), (QList<QByteArray>{Datagram::BuildSearchRequest("one", 0, 0),
                                                     Datagram::BuildSearchRequest("two", 0, 0)}));

    // Nothing more until the hour is over; then everyone again, the first batch at once.
    Advance(start + WishlistService::DefaultRoundIntervalMs - 1 - now);
    EXPECT_EQ(sent.size(), 500);
    Advance(1);
    EXPECT_EQ(sent.size(), 600);
}

TEST_F(WishlistFixture, HitsGoToTheWishlistAndLeaveTheRunningSearchAlone) {
    ASSERT_TRUE(users.AddUser(UserLine("bob", "10.1.1.1", 6)));
    TSearchResults results;
    results.SetOnlineUsers(&users);
    TUdpListenSocket listener(&sender, &results);
    listener.SetHitRouter(&wishes);
    QObject::connect(&sender, &TClientsReport::SearchStarted, &wishes,
                     &WishlistService::SetRunningSearch);
    Add(MakeWish("rain"));
    Add(MakeWish("sun", 128, 44));
    QList<int> hitNumbers;
    QObject::connect(&wishes, &WishlistService::HitAdded,
                     [&](int n, const TSearchResultRef&) { hitNumbers << n; });

    auto deliver = [&](const QByteArray& lines) {
        listener.HandleDatagram(Datagram::Build(Datagram::SearchHits, "BOB\r" + lines), "10.1.1.1");
    };
    auto files = [](const QAbstractItemModel& m, int column) {
        QStringList out;
        for (int r = 0; r < m.rowCount(); ++r)
            out << m.index(r, column).data().toString();
        return out;
    };
    const QByteArray rain = "C:\\Mp3\\Rain Song.mp3\t3000\t128\t44100\tStereo\r";
    const QByteArray sunLow = "C:\\Mp3\\Sun Song.mp3\t3000\t96\t44100\tStereo\r";
    const QByteArray sun = "C:\\Sun\\Sunny.mp3\t4000\t128\t44100\tStereo\r";
    const QByteArray other = "C:\\Mp3\\Other.mp3\t5000\t128\t44100\tStereo\r";
    const QByteArray rainSun = "C:\\Rain\\Sun.mp3\t6000\t192\t48000\tStereo\r";

    // No search yet: the lines of a wish are all the wishes'; the others are the results'.
    deliver(rain + sunLow + sun + other);
    EXPECT_EQ(files(wishes.Hits(), TWishHitModel::File),
              (QStringList{"Rain Song.mp3", "Sunny.mp3"}));
    EXPECT_EQ(files(wishes.Hits(), TWishHitModel::Wish), (QStringList{"rain", "sun"}));
    EXPECT_EQ(files(wishes.Hits(), TWishHitModel::User), (QStringList{"bob", "bob"}));
    EXPECT_EQ(files(results.ListView(), TResultListModel::File),
              (QStringList{"Sun Song.mp3", "Other.mp3"}));
    EXPECT_EQ(hitNumbers, (QList<int>{1, 2}));

    // A search for "sun": its lines stay its own even where a wish takes them too.
    ASSERT_TRUE(sender.SearchClients(users.Users(), "SUN", 0, 0, 0));
    sender.StopSearch();
    results.Clear();
    deliver(rain + sun + rainSun + other);
    EXPECT_EQ(files(results.ListView(), TResultListModel::File),
              (QStringList{"Sunny.mp3", "Sun.mp3", "Other.mp3"}));
    // Sunny.mp3 was listed already; Sun.mp3 answers both wishes.
    EXPECT_EQ(files(wishes.Hits(), TWishHitModel::File),
              (QStringList{"Rain Song.mp3", "Sunny.mp3", "Sun.mp3", "Sun.mp3"}));
    EXPECT_EQ(hitNumbers, (QList<int>{1, 2, 1, 2}));

    // A sender nobody lists gets no rows anywhere; removing a wish takes its hits along.
    listener.HandleDatagram(Datagram::Build(Datagram::SearchHits, "ghost\r" + rain), "10.9.9.9");
    EXPECT_EQ(wishes.Hits().Count(), 4);
    ASSERT_TRUE(wishes.Remove(0));
    EXPECT_EQ(files(wishes.Hits(), TWishHitModel::File), (QStringList{"Sunny.mp3", "Sun.mp3"}));
    // With no wishes the batch reaches the results untouched.
    ASSERT_TRUE(wishes.Remove(0));
    results.Clear();
    deliver(rain + sun);
    EXPECT_EQ(results.ListView().Count(), 2);
}

TEST_F(WishlistFixture, AutomaticDownloadKeepsTheFiltersTheDailyLimitAndOneFilePerNameAndSize) {
    ASSERT_TRUE(users.AddUser(UserLine("fast", "10.1.1.1", 7)));
    ASSERT_TRUE(users.AddUser(UserLine("slow", "10.1.1.2", 3)));
    Add(MakeWish("song", 128, 44, 5, true));
    Add(MakeWish("tune", 0, 0, 0, false));
    using S = TWishHitModel::HitState;
    const S noHit = S(-1);
    // The state of the row the line added; noHit when it added none.
    auto hit = [&](const QByteArray& user, const QByteArray& line) {
        const int before = wishes.Hits().Count();
        wishes.RouteHits(user + "\r" + line + "\r");
        const TWishHitModel& m = wishes.Hits();
        return m.Count() > before ? m.RowAt(m.Count() - 1).State : noHit;
    };
    const struct {
        const char* what;
        QByteArray user, line;
        S state;
    } cases[] = {
        {"passes", "fast", "a\\song 1.mp3\t1000\t128\t44100\tStereo", S::Downloading},
        {"the same name and size again", "fast", "b\\song 1.mp3\t1000\t320\t48000\tStereo",
         S::HaveIt},
        {"the same name, another size", "fast", "song 1.mp3\t1001\t128\t44100\tStereo",
         S::Downloading},
        // Peers offer 127 kb/s for a minimum of 128 (the request says "at least 127").
        {"rate one below", "fast", "song 2.mp3\t1000\t127\t44100\tStereo", S::None},
        {"no hit: frequency too low", "fast", "song 3.mp3\t1000\t128\t32000\tStereo", noHit},
        {"user too slow", "slow", "song 4.mp3\t1000\t192\t44100\tStereo", S::None},
        {"here already", "fast", "song 5.mp3\t1000\t128\t44100\tStereo", S::HaveIt},
        {"size no number", "fast", "song 6.mp3\tbig\t128\t44100\tStereo", S::None},
        {"manual wish", "fast", "tune 1.mp3\t1000\t128\t44100\tStereo", S::None},
    };
    downloader.have << "song 5.mp3\t1000";
    for (const auto& c : cases)
        EXPECT_EQ(hit(c.user, c.line), c.state) << c.what;
    EXPECT_EQ(downloader.started, (QList<QByteArray>{"song 1.mp3\t1000", "song 1.mp3\t1001"}));

    // Ten a day in all; a refused start does not count.
    downloader.refuse = true;
    EXPECT_EQ(hit("fast", "song 7.mp3\t1000\t128\t44100\tStereo"), S::Failed);
    downloader.refuse = false;
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(hit("fast", "song " + QByteArray::number(i) + ".mp3\t1\t128\t44100\tStereo"),
                  S::Downloading);
    EXPECT_EQ(wishes.AutoDownloadsToday(), 10);
    EXPECT_EQ(hit("fast", "song 16.mp3\t1\t128\t44100\tStereo"), S::DailyLimit);
    // The next day counts afresh; the wish still remembers what it fetched.
    Advance(24 * 3600 * 1000);
    EXPECT_EQ(wishes.AutoDownloadsToday(), 0);
    EXPECT_EQ(hit("slow", "song 16.mp3\t1\t320\t48000\tStereo"), S::None); // too slow
    EXPECT_EQ(hit("fast", "x\\song 16.mp3\t1\t128\t44100\tStereo"), S::Downloading);
    EXPECT_EQ(hit("fast", "y\\song 8.mp3\t1\t128\t44100\tStereo"), S::HaveIt);
    EXPECT_EQ(downloader.started.size(), 11);

    // Switched off, nothing more is fetched.
    ASSERT_TRUE(wishes.SetAutoDownload(0, false));
    EXPECT_EQ(hit("fast", "song 17.mp3\t1\t128\t44100\tStereo"), S::None);
    EXPECT_EQ(downloader.started.size(), 11);
}

TEST_F(WishlistFixture, SwitchingAutomaticDownloadOnFetchesTheHitsFoundSoFar) {
    ASSERT_TRUE(users.AddUser(UserLine("fast", "10.1.1.1", 7)));
    Add(MakeWish("song", 0, 0, 0, false));
    Add(MakeWish("tune", 0, 0, 0, false));
    wishes.RouteHits("fast\rsong 1.mp3\t1000\t128\t44100\tStereo\r"
                     "song 2.mp3\t2000\t128\t44100\tStereo\r"
                     "tune 1.mp3\t3000\t128\t44100\tStereo\r");
    downloader.have << "song 2.mp3\t2000";
    ASSERT_EQ(wishes.Hits().Count(), 3);
    EXPECT_TRUE(downloader.started.isEmpty());

    using S = TWishHitModel::HitState;
    ASSERT_TRUE(wishes.SetAutoDownload(0, true));
    EXPECT_EQ(downloader.started, QList<QByteArray>{"song 1.mp3\t1000"});
    QList<S> states;
    for (int row = 0; row < wishes.Hits().Count(); ++row)
        states << wishes.Hits().RowAt(row).State;
    // The other wish's hit stays as it was.
    EXPECT_EQ(states, (QList<S>{S::Downloading, S::HaveIt, S::None}));
    // Switched on again, nothing is fetched twice.
    ASSERT_TRUE(wishes.SetAutoDownload(0, false));
    ASSERT_TRUE(wishes.SetAutoDownload(0, true));
    EXPECT_EQ(downloader.started.size(), 1);
}

TEST_F(WishlistFixture, AnAutomaticDownloadsHitShowsHowItsDownloadEnded) {
    ASSERT_TRUE(users.AddUser(UserLine("fast", "10.1.1.1", 7)));
    Add(MakeWish("song", 0, 0, 0, true));
    wishes.RouteHits("fast\rsong 1.mp3\t1000\t128\t44100\tStereo\r"
                     "song 2.mp3\t2000\t128\t44100\tStereo\r"
                     "song 3.mp3\t3000\t128\t44100\tStereo\r");
    ASSERT_EQ(wishes.Hits().Count(), 3);
    auto shown = [&] {
        QStringList states;
        for (int row = 0; row < wishes.Hits().Count(); ++row)
            states << wishes.Hits().Cell(row, TWishHitModel::State);
        return states;
    };
    const QString one = FakeDownloader::LocalFileOf("song 1.mp3", "1000");
    const QString two = FakeDownloader::LocalFileOf("song 2.mp3", "2000");
    const QString three = FakeDownloader::LocalFileOf("song 3.mp3", "3000");
    const QString running = "Downloading automatically";
    // Steps of the downloads, and what the three rows show after each.
    const struct {
        const char* state;
        QString file;
        QStringList rows;
    } steps[] = {
        {"receiving", one, {running, running, running}},
        {"done", one, {"Already here", running, running}},
        {"done", "/saves/other.mp3", {"Already here", running, running}}, // no wish's download
        {"aborted", two, {"Already here", "Not downloaded", running}},
        {"resumelater", three, {"Already here", "Not downloaded", "Not downloaded"}},
        // Kept for later, it is taken up again and finished.
        {"connecting", three, {"Already here", "Not downloaded", running}},
        {"done", three, {"Already here", "Not downloaded", "Already here"}},
        // The row of a finished download stays as it is.
        {"aborted", one, {"Already here", "Not downloaded", "Already here"}},
    };
    EXPECT_EQ(shown(), (QStringList{running, running, running}));
    for (const auto& s : steps) {
        wishes.DownloadChanged(s.state, s.file);
        EXPECT_EQ(shown(), s.rows) << s.state << " " << s.file.toStdString();
    }
}

TEST(WishlistStore, WishesAndTheDaysDownloadsSurviveARestart) {
    TempDataFolder data;
    TOnlineUsers users;
    ASSERT_TRUE(users.AddUser(UserLine("bob", "10.1.1.1", 7)));
    FakeDownloader downloader;
    qint64 now = kNoon;
    {
        TIniFile ini(data.File("Quaver.ini"));
        WishlistService wishes(users);
        wishes.SetClock([&] { return now; });
        wishes.SetDownloader(&downloader);
        wishes.Load(ini);
        ASSERT_EQ(wishes.Add(MakeWish("love me", 128, 44, 6, true)),
                  WishlistService::AddResult::Added);
        ASSERT_EQ(wishes.Add(MakeWish("  beat ")), WishlistService::AddResult::Added);
        ASSERT_EQ(wishes.Add(MakeWish("gone")), WishlistService::AddResult::Added);
        ASSERT_TRUE(wishes.Remove(2));
        wishes.RouteHits("bob\rlove me.mp3\t1000\t128\t44100\tStereo\r");
        EXPECT_EQ(downloader.started.size(), 1);
    }
    const TIniFile ini(data.File("Quaver.ini"));
    EXPECT_EQ(ini.ReadString("Wishlist", "1", ""), "love me\t128\t44\t6\tauto");
    // Blanks around a query are kept: the peers match them too.
    EXPECT_EQ(ini.ReadString("Wishlist", "2", ""), "  beat \t0\t0\t0\tmanual");
    EXPECT_EQ(ini.ReadString("Wishlist", "3", "<absent>"), "<absent>");

    TIniFile again(data.File("Quaver.ini"));
    again.WriteString("Wishlist", "5", "not a wish");
    WishlistService wishes(users);
    wishes.SetClock([&] { return now + 3600 * 1000; });
    wishes.SetDownloader(&downloader);
    wishes.Load(again);
    const QList<TWish> loaded = wishes.Wishes();
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_TRUE(loaded[0].SameSearch(MakeWish("love me", 128, 44, 6)));
    EXPECT_TRUE(loaded[0].AutoDownload);
    EXPECT_TRUE(loaded[1].SameSearch(MakeWish("  beat ")));
    EXPECT_FALSE(loaded[1].AutoDownload);
    EXPECT_EQ(wishes.WishesModel().Count(), 2);
    EXPECT_EQ(wishes.AutoDownloadsToday(), 1);
    // What the wish fetched before the restart is not fetched again.
    wishes.RouteHits("bob\rother\\love me.mp3\t1000\t128\t44100\tStereo\r");
    EXPECT_EQ(downloader.started.size(), 1);
    EXPECT_EQ(wishes.Hits().RowAt(0).State, TWishHitModel::HitState::HaveIt);
}

TEST(WishlistStore, WishesThatCannotBeKeptAreRefused) {
    TempDataFolder data;
    TOnlineUsers users;
    WishlistService wishes(users);
    using R = WishlistService::AddResult;
    const struct {
        QString query;
        R result;
    } cases[] = {
        {"", R::Empty},
        {"   ", R::Empty},
        {"a\tb", R::BadText},
        {"a\nb", R::BadText},
        {QString(Datagram::MaxQueryBytes + 1, 'q'), R::TooLong},
        {QString(Datagram::MaxQueryBytes, 'q'), R::Added},
        {"rain", R::Added},
        {"rain", R::Duplicate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wishes.Add(MakeWish(c.query)), c.result) << c.query.left(20).toStdString();
    for (int i = wishes.Count(); i < TWishlistSettings::MaxWishes; ++i)
        ASSERT_EQ(wishes.Add(MakeWish("w" + QString::number(i))), R::Added);
    EXPECT_EQ(wishes.Add(MakeWish("one more")), R::Full);
    EXPECT_EQ(wishes.Count(), TWishlistSettings::MaxWishes);
    wishes.StopTimers();
}

} // namespace
