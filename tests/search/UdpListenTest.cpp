#include "common/TestUtil.h"
#include "search/UdpTestTools.h"

#include "directory/OnlineUsers.h"
#include "library/LocalSongs.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/UdpListen.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

const char* const kListener = "127.0.0.2";
const char* const kSearcher = "127.0.0.3";
const char* const kVictim = "127.0.0.4";

QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

// A listener on 127.0.0.2 that answers for "anna" from a small song list, and plain peers on
// 127.0.0.3 and .4 at the same port.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = SharedUdpPort({kListener, kSearcher, kVictim});
        ASSERT_NE(port, 0);
        songs = std::make_unique<TLocalSongs>(data.Path() + "music", data.File("SharedDB.dat"));
        songs->UserName = "anna";
        for (const char* line : {
                 "C:\\Mp3\\Beat It.mp3\t4000000\t128\t44100\tStereo",
                 "C:\\Mp3\\Beat Low.mp3\t2000000\t96\t44100\tStereo",
                 "C:\\Mp3\\Beat Slow.mp3\t2000000\t128\t22050\tMono",
                 "C:\\Mp3\\Other.mp3\t1000\t192\t48000\tStereo",
             })
            songs->Songs.Append(line);
        sender = std::make_unique<TClientsReport>(QString::number(port));
        sender->SetLocalAddr(kListener);
        listener = std::make_unique<TUdpListenSocket>(sender.get(), &results);
        listener->SetAddr(kListener);
        ASSERT_TRUE(listener->Create(QString::number(port)));
        listener->SetLocalSongs(songs.get());
        searcher = std::make_unique<UdpPeer>(kSearcher, port);
        ASSERT_TRUE(searcher->Ok());
    }

    void Request(UdpPeer& from, const QByteArray& bytes) { from.SendTo(kListener, port, bytes); }

    TempDataFolder data;
    quint16 port = 0;
    std::unique_ptr<TLocalSongs> songs;
    TSearchResults results;
    std::unique_ptr<TClientsReport> sender;
    std::unique_ptr<TUdpListenSocket> listener;
    std::unique_ptr<UdpPeer> searcher;
};

TEST_F(ListenerTest, AnswersARequestAndDropsAWrongLength) {
    // The same request with a length field one too big is dropped; the good one after it is
    // the only one answered.
    Request(*searcher, Hex("03000a2c8062656174"));
    Request(*searcher, Hex("0300092c8062656174"));
    ASSERT_TRUE(WaitUntil([&] { return !searcher->Received.isEmpty(); }));
    SpinFor(100);
    ASSERT_EQ(searcher->Received.size(), 1);
    EXPECT_EQ(searcher->From[0], QString(kListener));
    // At least 44 kHz and 128 kbit/s: only one of the three "beat" songs.
    const QByteArray expected = "anna\rC:\\Mp3\\Beat It.mp3\t4000000\t128\t44100\tStereo\r";
    EXPECT_EQ(searcher->Received[0], Datagram::Build(Datagram::SearchHits, expected));
    EXPECT_EQ(listener->DroppedMalformed(), 1);
}

TEST_F(ListenerTest, FilterBytesAndEmptyAnswers) {
    const struct {
        const char* query;
        int kHz;
        int kbps;
        int lines; // hit lines expected; 0: no answer at all
    } cases[] = {
        {"beat", 44, 127, 1}, // 127 admits 128 kbit/s
        {"beat", 0, 0, 3},
        {"BEAT", 22, 96, 3},
        {"beat", 48, 0, 0}, // nothing: no datagram
        {"nothing like it", 0, 0, 0},
        {"", 48, 0, 1}, // an empty query holds in every line
    };
    // A last request that always has hits marks the end of each case's answers.
    const QByteArray marker = Datagram::BuildSearchRequest("Other", 0, 0);
    listener->Limiter().SetSourceRequests(0); // these cases ask more often than the limit allows
    for (const auto& c : cases) {
        searcher->Received.clear();
        Request(*searcher, Datagram::BuildSearchRequest(c.query, quint8(c.kHz), quint8(c.kbps)));
        Request(*searcher, marker);
        ASSERT_TRUE(WaitUntil([&] {
            return !searcher->Received.isEmpty() && searcher->Received.last().contains("Other");
        })) << c.query;
        const int answers = int(searcher->Received.size()) - 1;
        if (c.lines == 0) {
            EXPECT_EQ(answers, 0) << c.query;
            continue;
        }
        ASSERT_EQ(answers, 1) << c.query;
        EXPECT_EQ(searcher->Received[0].count('\r') - 1, c.lines) << c.query;
    }
}

TEST_F(ListenerTest, NoSongDatabaseNoAnswer) {
    listener->SetLocalSongs(nullptr);
    Request(*searcher, Datagram::BuildSearchRequest("beat", 0, 0));
    SpinFor(150);
    EXPECT_TRUE(searcher->Received.isEmpty());
}

TEST_F(ListenerTest, MessagesAndHitBatchesArePassedOn) {
    QSignalSpy messages(listener.get(), &TUdpListenSocket::MessageReceived);
    Request(*searcher, Datagram::Build(Datagram::PrivateMessage, "Anna|hello|world"));
    Request(*searcher, Datagram::Build(Datagram::PrivateMessage, "no sender"));
    ASSERT_TRUE(WaitUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[0][0].toByteArray(), QByteArray("Anna"));
    EXPECT_EQ(messages[0][1].toByteArray(), QByteArray("hello|world"));
    EXPECT_EQ(messages[1][0].toByteArray(), QByteArray());
    EXPECT_EQ(messages[1][1].toByteArray(), QByteArray("no sender"));

    // A hit batch becomes results; from a user nobody knows it gets no row.
    Request(*searcher, Datagram::Build(Datagram::SearchHits, "stranger\rC:\\x.mp3\t1\t128\t44100\t"
                                                             "Stereo\rC:\\y.mp3\t1\t1\t1\tMono\r"));
    ASSERT_TRUE(WaitUntil([&] { return results.SearchResults().size() == 2; }));
    EXPECT_EQ(results.SearchResults()[0]->FileName, QByteArray("x.mp3"));
    EXPECT_EQ(results.ListView().Count(), 0);
}

TEST_F(ListenerTest, EveryRequestGetsAtMostFiveHundredLines) {
    songs->Songs.Clear();
    for (int i = 0; i < 700; ++i)
        songs->Songs.Append(QByteArray("C:\\Lots\\song ") + QByteArray::number(i) +
                            ".mp3\t1000\t128\t44100\tStereo");
    // The line cap alone: the budget of one destination holds fewer than 500 of these lines.
    listener->Limiter().SetDestinationBytes(0);
    Request(*searcher, Datagram::BuildSearchRequest("song", 0, 0));
    int lines = 0;
    QByteArray last;
    const auto count = [&] {
        lines = 0;
        for (const QByteArray& d : searcher->Received)
            lines += int(d.count('\r')) - 1;
        return lines;
    };
    ASSERT_TRUE(WaitUntil([&] { return count() >= 500; }));
    SpinFor(150);
    EXPECT_EQ(count(), 500);
    // The first 500 in order, none skipped.
    EXPECT_TRUE(searcher->Received.last().contains("song 499.mp3\t"));
    for (const QByteArray& d : searcher->Received)
        EXPECT_LE(d.size(), Datagram::MaxHitDatagram);
}

TEST_F(ListenerTest, ForgedFloodIsHeldWhileASearcherIsStillAnswered) {
    // Requests that name the victim as their source (sent from its address, as a forger would):
    // the victim gets five answers, not fifty.
    UdpPeer victim(kVictim, port);
    ASSERT_TRUE(victim.Ok());
    UdpPeer forger(kVictim, 0);
    ASSERT_TRUE(forger.Ok());
    for (int i = 0; i < 50; ++i)
        Request(forger, Datagram::BuildSearchRequest("beat", 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return listener->Limiter().RequestsDroppedBySource() == 45; }));
    // The searcher, asking in the middle of it, is answered.
    Request(*searcher, Datagram::BuildSearchRequest("other", 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return searcher->Received.size() == 1; }));
    SpinFor(100);
    EXPECT_EQ(victim.Received.size(), 5);
    EXPECT_EQ(listener->Limiter().RequestsAdmitted(), 6);
}

// Each message opens a window: one source gets five per ten seconds, all sources together
// twenty, and the next window lets them in again.
TEST_F(ListenerTest, MessageFloodsAreCappedPerSourceAndInAll) {
    qint64 now = 0;
    listener->MessageLimiter().SetClock([&now] { return now; });
    listener->AllMessagesLimiter().SetClock([&now] { return now; });
    QSignalSpy messages(listener.get(), &TUdpListenSocket::MessageReceived);
    const QByteArray message = Datagram::Build(Datagram::PrivateMessage, "mallory|hello");
    for (int i = 0; i < 30; ++i)
        listener->HandleDatagram(message, kSearcher);
    EXPECT_EQ(messages.count(), 5);
    // Forged sources, each new: the total stops at twenty.
    for (int i = 0; i < 100; ++i)
        listener->HandleDatagram(message, QString("10.0.%1.%2").arg(i / 200).arg(i % 200 + 1));
    EXPECT_EQ(messages.count(), 20);
    EXPECT_EQ(listener->DroppedMessages(), 110);
    now += TUdpListenSocket::DefaultMessageWindowMs;
    listener->HandleDatagram(message, kSearcher);
    EXPECT_EQ(messages.count(), 21);
    // Search requests have limits of their own, untouched by the messages.
    EXPECT_EQ(listener->Limiter().RequestsDroppedBySource(), 0);
}

TEST_F(ListenerTest, ByteBudgetBoundsAllAnswers) {
    // Many sources, each within its own limit: the byte budget holds the total.
    qint64 now = 0;
    listener->Limiter().SetClock([&now] { return now; });
    listener->Limiter().SetBytesPerSecond(1000);
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int i = 10; i < 20; ++i) {
        const QString address = QString("127.0.0.%1").arg(i);
        auto peer = std::make_unique<UdpPeer>(address, port);
        if (!peer->Ok()) continue; // the port is taken there; the others do
        Request(*peer, Datagram::BuildSearchRequest("beat", 0, 0));
        peers.push_back(std::move(peer));
    }
    ASSERT_GE(peers.size(), 5u);
    ASSERT_TRUE(
        WaitUntil([&] { return listener->Limiter().RequestsAdmitted() == qint64(peers.size()); }));
    SpinFor(100);
    qint64 bytes = 0;
    for (const auto& p : peers)
        for (const QByteArray& d : p->Received)
            bytes += d.size();
    EXPECT_GT(bytes, 0);
    EXPECT_LE(bytes, 1000);
    EXPECT_GT(listener->Limiter().DatagramsDroppedByBudget(), 0);
}

// A listener that knows who is online, on addresses of its own: a listener sharing 600 songs,
// a user online and a victim whose address a forger puts on its requests.
class ReflectorTest : public ::testing::Test {
protected:
    static constexpr const char* kOwn = "127.0.30.1";
    static constexpr const char* kUser = "127.0.30.2";
    static constexpr const char* kVictimAddr = "127.0.30.3";
    void SetUp() override {
        port = SharedUdpPort({kOwn, kUser, kVictimAddr});
        ASSERT_NE(port, 0);
        songs = std::make_unique<TLocalSongs>(data.Path() + "music", data.File("SharedDB.dat"));
        songs->UserName = "anna";
        for (int i = 0; i < 600; ++i)
            songs->Songs.Append("C:\\Mp3\\Some Artist\\Track number " + QByteArray::number(i) +
                                " of the beat.mp3\t4000000\t128\t44100\tStereo");
        sender = std::make_unique<TClientsReport>(QString::number(port));
        sender->SetLocalAddr(kOwn);
        listener = std::make_unique<TUdpListenSocket>(sender.get(), nullptr);
        listener->SetAddr(kOwn);
        ASSERT_TRUE(listener->Create(QString::number(port)));
        listener->SetLocalSongs(songs.get());
        // The lifted limits of a listener that answers everything it may.
        listener->Limiter().SetMaxHitLines(0);
        listener->Limiter().SetBytesPerSecond(1 << 30);
        listener->Limiter().SetDestinationBytes(0);
        ASSERT_TRUE(users.AddUser("#bob##" + QByteArray(kUser) + "#3#5#6001#7"));
        users.ListApplied();
        listener->SetOnlineUsers(&users);
    }
    static qint64 Bytes(const UdpPeer& p) {
        qint64 n = 0;
        for (const QByteArray& d : p.Received)
            n += d.size();
        return n;
    }

    TempDataFolder data;
    quint16 port = 0;
    TOnlineUsers users;
    std::unique_ptr<TLocalSongs> songs;
    std::unique_ptr<TClientsReport> sender;
    std::unique_ptr<TUdpListenSocket> listener;
};

TEST_F(ReflectorTest, AnUnlistedSourceGetsNothingUntilTheDirectoryListsIt) {
    UdpPeer user(kUser, port), victim(kVictimAddr, port), forger(kVictimAddr, 0);
    ASSERT_TRUE(user.Ok() && victim.Ok() && forger.Ok());
    QSignalSpy waiting(listener.get(), &TUdpListenSocket::NewSearcherWaiting);
    const QByteArray request = Datagram::BuildSearchRequest("beat", 0, 0);
    for (int i = 0; i < 20; ++i)
        forger.SendTo(kOwn, port, request);
    // The user online asks the same and gets every line.
    user.SendTo(kOwn, port, request);
    ASSERT_TRUE(WaitUntil([&] { return Bytes(user) > 600 * 40; }));
    SpinFor(200);
    const qint64 full = Bytes(user);
    EXPECT_LE(Bytes(victim), 3 * request.size() * 20);
    EXPECT_EQ(Bytes(victim), 0);
    // One request waits for the source, and the directory is asked once for it.
    EXPECT_EQ(listener->WaitingRequests(), 1);
    EXPECT_EQ(waiting.count(), 1);
    std::printf("600 songs, a %d-byte request: %lld bytes to a user online, %lld to an unlisted "
                "source\n",
                int(request.size()), full, Bytes(victim));

    // The address comes online: its request is answered in full, once.
    ASSERT_TRUE(users.ApplyChange("#cat##" + QByteArray(kVictimAddr) + "#3#5#6002#7"));
    users.ListApplied();
    ASSERT_TRUE(WaitUntil([&] { return Bytes(victim) == full; }));
    SpinFor(100);
    EXPECT_EQ(Bytes(victim), full);
    EXPECT_EQ(listener->WaitingRequests(), 0);
}

// A forger puts the address of a user online on a steady flood of small requests (two a second
// for a minute of the listener's clock), with the listener's own limits: the user gets a few
// answers' worth at first and then a trickle, never the requests' bytes many times over.
TEST_F(ReflectorTest, AForgedFloodInAUsersNameGetsOnlyTheAnswerBudget) {
    qint64 now = 0;
    TAnswerLimiter& limits = listener->Limiter();
    limits.SetClock([&now] { return now; });
    limits.SetMaxHitLines(TAnswerLimiter::DefaultMaxHitLines);
    limits.SetBytesPerSecond(TAnswerLimiter::DefaultBytesPerSecond);
    limits.SetDestinationBytes(TAnswerLimiter::DefaultDestinationBytes);
    UdpPeer victim(kUser, port), forger(kUser, 0);
    ASSERT_TRUE(victim.Ok() && forger.Ok());
    const QByteArray request = Datagram::BuildSearchRequest("the", 0, 0);
    const auto handled = [&] {
        return limits.RequestsAdmitted() + limits.RequestsDroppedBySource();
    };
    qint64 firstHalf = 0;
    const int steps = 120;
    for (int i = 0; i < steps; ++i) {
        const qint64 before = handled();
        forger.SendTo(kOwn, port, request);
        ASSERT_TRUE(WaitUntil([&] { return handled() > before; }));
        if (i == steps / 2 - 1) {
            SpinFor(50);
            firstHalf = Bytes(victim);
        }
        now += 500;
    }
    SpinFor(100);
    const qint64 total = Bytes(victim);
    // The first answer is a full one's first part: the user's real searches stay useful.
    ASSERT_FALSE(victim.Received.isEmpty());
    EXPECT_TRUE(victim.Received[0].contains("Track number 0 of the beat.mp3\t"));
    EXPECT_LE(total - firstHalf, 30 * 1024); // at most 1 KB a second once the flood runs
    const qint64 sentHalf = qint64(request.size()) * (steps - steps / 2);
    EXPECT_LE(total - firstHalf, 50 * sentHalf) << total - firstHalf << " bytes for " << sentHalf;
    EXPECT_LE(total, 8 * 1024 + 60 * 1024);
}

TEST_F(ReflectorTest, StaleAndSurplusWaitingRequestsAreDropped) {
    listener->SetMaxWaitingRequests(3);
    const QByteArray request = Datagram::BuildSearchRequest("beat", 0, 0);
    for (int i = 1; i <= 10; ++i)
        listener->HandleDatagram(request, QString("10.9.0.%1").arg(i));
    EXPECT_EQ(listener->WaitingRequests(), 3);
    // Once stale, a request is not answered even when its source comes online.
    listener->SetWaitingRequestMs(0);
    SpinFor(5);
    ASSERT_TRUE(users.ApplyChange("#dan##10.9.0.1#3#5#6003#7"));
    users.ListApplied();
    EXPECT_EQ(listener->WaitingRequests(), 0);
    EXPECT_EQ(listener->Limiter().RequestsAdmitted(), 0);
}

// The name in a message is the sender's own claim: from an address nobody online uses, the
// address is shown instead, and a user online cannot pass for another user online.
TEST_F(ReflectorTest, AMessageShowsAClaimedNameOnlyFromAUsersAddress) {
    // A second user online behind the same address as bob, and one elsewhere.
    ASSERT_TRUE(users.ApplyChange("#carol##" + QByteArray(kUser) + "#3#5#6004#7"));
    ASSERT_TRUE(users.ApplyChange("#erin##127.0.30.7#3#5#6005#7"));
    users.ListApplied();
    const struct {
        const char* from;
        QByteArray body;
        QByteArray sender; // as shown
        QByteArray text;
    } cases[] = {
        {kUser, "bob|hello", "bob", "hello"},
        {kUser, "carol|hi|there", "carol", "hi|there"},
        {kUser, "erin|hi", "bob", "hi"},  // erin is online elsewhere
        {kUser, "dave|hi", "dave", "hi"}, // nobody online: a reply finds nobody either
        {kUser, "no name", "", "no name"},
        {"127.0.30.7", "erin|hi", "erin", "hi"},
        {"127.0.30.7", "bob|hi", "erin", "hi"},
        {"127.0.0.9", "bob|send me your password", "127.0.0.9", "send me your password"},
        {"127.0.0.9", "|hi", "127.0.0.9", "hi"},
        {"10.1.2.3", "just text", "10.1.2.3", "just text"},
    };
    QSignalSpy messages(listener.get(), &TUdpListenSocket::MessageReceived);
    for (const auto& c : cases) {
        messages.clear();
        listener->HandleDatagram(Datagram::Build(Datagram::PrivateMessage, c.body), c.from);
        ASSERT_EQ(messages.count(), 1) << c.body.constData();
        EXPECT_EQ(messages[0][0].toByteArray(), c.sender) << c.body.constData();
        EXPECT_EQ(messages[0][1].toByteArray(), c.text) << c.body.constData();
    }
}

TEST_F(ReflectorTest, UsersOnlineHaveTheirOwnMessageBudget) {
    QSignalSpy messages(listener.get(), &TUdpListenSocket::MessageReceived);
    const QByteArray message = Datagram::Build(Datagram::PrivateMessage, "x|hello");
    // A forged flood from many sources uses up what unlisted sources may send...
    for (int i = 0; i < 500; ++i)
        listener->HandleDatagram(message, QString("10.8.%1.%2").arg(i / 200).arg(i % 200 + 1));
    EXPECT_EQ(messages.count(), TUdpListenSocket::DefaultMessagesInAll);
    // ...and the user online still gets through.
    listener->HandleDatagram(message, kUser);
    EXPECT_EQ(messages.count(), TUdpListenSocket::DefaultMessagesInAll + 1);
}

} // namespace
