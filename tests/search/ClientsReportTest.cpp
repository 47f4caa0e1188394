/*
 * Tests TClientsReport, which sends a search query to a list of users over UDP in timed batches,
 * answers a peer's search with packed hit datagrams and sends private messages. A fixture binds a
 * loopback UdpPeer and the sender to one shared port, so datagrams can be checked byte for byte.
 * Other tests swap in a random source, a transmit function or a clock, so that choices can be seen
 * without the network. The sender holds a pointer to a TSearchResults, and once that list is full
 * the fan-out stops.
 */
#include "common/TestUtil.h"
#include "search/UdpTestTools.h"

#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

// Both loopback addresses share the port from SharedUdpPort, so the sender, with kSender as its
// local address, reaches the peer at kPeer by address alone.
const char* const kSender = "127.0.0.2";
const char* const kPeer = "127.0.0.3";

QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

class SenderTest : public ::testing::Test {
protected:
    // Each ASSERT here ends setup at once, so the peer is only made once a port was found, and the
    // sender only once the peer reports Ok.
    void SetUp() override {
        port = SharedUdpPort({kSender, kPeer});
        ASSERT_NE(port, 0);
        peer = std::make_unique<UdpPeer>(kPeer, port);
        ASSERT_TRUE(peer->Ok());
        sender = std::make_unique<TClientsReport>(QString::number(port));
        sender->SetLocalAddr(kSender);
        // The own name "me" is what the search later skips among the targets, and it is compared
        // with case.
        sender->SetOwnName("me");
        sender->SetResults(&results);
    }

    // Targets are named user0, user1 and so on, and share one address and connection type; the
    // default of 6 passes every speed filter used below.
    static QList<TSearchTarget> Users(int count, const QString& ip = kPeer, int connType = 6) {
        QList<TSearchTarget> users;
        for (int i = 0; i < count; ++i)
            users.append({"user" + QByteArray::number(i), ip, connType});
        return users;
    }

    TempDataFolder data;
    quint16 port = 0;
    // Declared before sender, so it is destroyed after it; the sender keeps a pointer to it from
    // SetUp on.
    TSearchResults results;
    std::unique_ptr<UdpPeer> peer;
    std::unique_ptr<TClientsReport> sender;
};

// With 250 users and batches of 100, three ticks empty the list: 250 to 150, 150 to 50, and 50 to
// 0.
TEST_F(SenderTest, TwoHundredFiftyUsersAreAskedInBatchesOfHundred) {
    sender->SetBatchInterval(300);
    // After each batch: users still pending, requests sent so far, time since the search began.
    struct Tick {
        qsizetype pending;
        qint64 sent;
        qint64 ms;
    };
    QList<Tick> ticks;
    QElapsedTimer clock;
    QObject::connect(&sender->Timer(), &QTimer::timeout, [&] {
        ticks.append({sender->Pending().size(), sender->RequestsSent(), clock.elapsed()});
    });
    clock.start();
    ASSERT_TRUE(sender->SearchClients(Users(250), "love me", 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return ticks.size() >= 3; }));
    EXPECT_EQ(ticks[0].pending, 150);
    EXPECT_EQ(ticks[0].sent, 100);
    EXPECT_EQ(ticks[1].pending, 50);
    EXPECT_EQ(ticks[1].sent, 200);
    EXPECT_EQ(ticks[2].pending, 0);
    EXPECT_EQ(ticks[2].sent, 250);
    // The first batch at once, the others one interval after the previous (timers may fire a
    // little early).
    EXPECT_LT(ticks[0].ms, 250);
    EXPECT_GE(ticks[1].ms - ticks[0].ms, 250);
    EXPECT_GE(ticks[2].ms - ticks[1].ms, 250);
    // Header 03 000c 00 00 means kind 3, then a length of 12 that counts the three header bytes,
    // the two filter bytes and the seven bytes of "love me", then no frequency or bitrate filter.
    ASSERT_TRUE(WaitUntil([&] { return peer->Received.size() == 250; }));
    for (const QByteArray& d : peer->Received)
        ASSERT_EQ(d, Hex("03000c0000") + "love me");
    // The timer goes on ticking with nobody left to ask, until the search is stopped.
    EXPECT_TRUE(sender->Searching());
    sender->StopSearch();
    EXPECT_FALSE(sender->Searching());
}

TEST_F(SenderTest, UsersAreTakenAtRandomAndSomeAreSkipped) {
    QList<TSearchTarget> users = {
        {"me", "127.0.0.3", 9},   // this user
        {"slow", "127.0.0.3", 2}, // below the speed filter
        {"ME", "127.0.0.3", 9},   // another user: names compare with case
        {"fast", "127.0.0.3", 3},
    };
    // Draws from the end: the users are taken last first.
    QList<quint32> draws;
    QStringList taken, asked;
    // Returning bound - 1 always takes the last pending user, and the bound shrinks by one per
    // draw, as the recorded 4, 3, 2, 1 shows.
    sender->SetRandomSource([&](quint32 bound) {
        draws << bound;
        taken << QString::fromUtf8(sender->Pending()[bound - 1].Nick);
        return bound - 1;
    });
    // Nothing goes through the socket: each transmit is credited to the user drawn just before it.
    sender->SetTransmitFunction([&](const QString&, const QByteArray&) { asked << taken.last(); });
    // The last argument, 3, is the speed filter, so "slow" with type 2 is drawn but not asked, and
    // "me" is drawn but skipped as the own name.
    ASSERT_TRUE(sender->SearchClients(users, "x", 0, 0, 3));
    ASSERT_TRUE(WaitUntil([&] { return sender->Pending().isEmpty(); }));
    EXPECT_EQ(draws, (QList<quint32>{4, 3, 2, 1}));
    EXPECT_EQ(taken, (QStringList{"fast", "ME", "slow", "me"}));
    EXPECT_EQ(asked, (QStringList{"fast", "ME"}));
    sender->StopSearch();
}

TEST_F(SenderTest, OnlyTheOwnUserMeansNothingIsSent) {
    ASSERT_TRUE(sender->SearchClients({{"me", kPeer, 9}}, "beat", 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return sender->Pending().isEmpty(); }));
    // Gives any late datagram time to arrive before checking that none did.
    SpinFor(100);
    EXPECT_EQ(sender->RequestsSent(), 0);
    EXPECT_TRUE(peer->Received.isEmpty());
    sender->StopSearch();
}

// The kHz value goes into one byte as it is and the kbps value less one, with 0 kept at 0 and both
// capped at 0xff: 44 gives 0x2c, 128 gives 0x7f, 256 gives 0xff and 999 gives 0xff.
TEST_F(SenderTest, FilterBytesOnTheWire) {
    const struct {
        int kHz;
        int kbps;
        const char* header; // kind, length, the two filter bytes
    } cases[] = {
        {0, 0, "03000c0000"},     {48, 0, "03000c3000"},
        {44, 128, "03000c2c7f"}, // "less 1": peers compare at least
        {0, 256, "03000c00ff"},   {0, 1, "03000c0000"},
        {300, 999, "03000cffff"}, // clamped to what a byte holds
    };
    for (const auto& c : cases) {
        peer->Received.clear();
        // Each pass starts a new search on the same sender without stopping the one before.
        ASSERT_TRUE(sender->SearchClients(Users(1), "love me", c.kHz, c.kbps, 0));
        ASSERT_TRUE(WaitUntil([&] { return peer->Received.size() == 1; })) << c.header;
        EXPECT_EQ(peer->Received[0], Hex(c.header) + "love me");
    }
    sender->StopSearch();
}

TEST_F(SenderTest, AFullResultListEndsTheFanOut) {
    results.SetMaxSearchResults(2);
    sender->SetBatchInterval(50);
    // The first batch of 100 goes out, and 50 users stay pending for the next tick.
    ASSERT_TRUE(sender->SearchClients(Users(150), "q", 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return sender->RequestsSent() == 100; }));
    // Two hits arrive: the next tick sends nothing and the timer stays off.
    results.AddSearchResult("bob\ra.mp3\t1\t128\t44100\t0\rb.mp3\t1\t128\t44100\t0\r");
    // One payload with two lines gives two results, which fills the list of two.
    ASSERT_EQ(results.SearchResults().size(), 2);
    ASSERT_TRUE(WaitUntil([&] { return !sender->Searching(); }));
    SpinFor(120);
    EXPECT_EQ(sender->RequestsSent(), 100);
    EXPECT_EQ(sender->Pending().size(), 50);
    // A new search clears the results and starts again.
    ASSERT_TRUE(sender->SearchClients(Users(3), "q", 0, 0, 0));
    EXPECT_TRUE(results.SearchResults().isEmpty());
    // A new search does not reset the sent count: 100 from before plus 3.
    ASSERT_TRUE(WaitUntil([&] { return sender->RequestsSent() == 103; }));
    sender->StopSearch();
}

TEST_F(SenderTest, OverlongQueriesAndMessagesAreRefused) {
    const QByteArray longest(Datagram::MaxQueryBytes, 'q');
    ASSERT_TRUE(sender->SearchClients(Users(1), longest, 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return peer->Received.size() == 1; }));
    // 1024 bytes: three header bytes, two filter bytes and the longest query.
    EXPECT_EQ(peer->Received[0].size(), 1024);
    sender->StopSearch();

    results.AddSearchResult("bob\ra.mp3\t1\t128\t44100\t0\r");
    ASSERT_EQ(results.SearchResults().size(), 1);
    // One byte over the limit is refused before anything happens, so the results stay and no
    // search starts.
    EXPECT_FALSE(sender->SearchClients(Users(1), longest + 'q', 0, 0, 0));
    EXPECT_EQ(results.SearchResults().size(), 1); // a refused search changes nothing
    EXPECT_FALSE(sender->Searching());

    const QByteArray message = "me|" + QByteArray(Datagram::MaxMessageBody - 3, 'm');
    EXPECT_TRUE(sender->SendMessage(kPeer, message));
    EXPECT_FALSE(sender->SendMessage(kPeer, message + 'm'));
    ASSERT_TRUE(WaitUntil([&] { return peer->Received.size() == 2; }));
    EXPECT_EQ(peer->Received[1], Datagram::Build(Datagram::PrivateMessage, message));
    // Three header bytes plus a body of exactly Datagram::MaxMessageBody bytes.
    EXPECT_EQ(peer->Received[1].size(), 9024);
    SpinFor(100);
    // The refused message never went out.
    EXPECT_EQ(peer->Received.size(), 2);
}

TEST_F(SenderTest, AnswerGoesOutInDatagramsOfAtMost512Bytes) {
    QByteArrayList hits{"sixsix"};
    for (int i = 0; i < 20; ++i)
        hits << QByteArray(100, char('a' + i));
    // The first entry is the own name, sent at the head of every datagram; the other 20 are hit
    // lines.
    sender->AnswerClientSearch(kPeer, hits);
    ASSERT_TRUE(WaitUntil([&] { return peer->Received.size() == 5; }));
    QByteArray lines;
    for (const QByteArray& d : peer->Received) {
        // 3 header bytes, then "sixsix\r", then four lines of 100 bytes, each with its CR: 3 + 7 +
        // 404 = 414, which is 0x019e in the header.
        EXPECT_EQ(d.size(), 414);
        EXPECT_TRUE(d.startsWith(Hex("04019e") + "sixsix\r"));
        // Skipping the 10 bytes of header and name leaves the lines, which keep their order across
        // datagrams.
        lines += d.mid(10);
    }
    QByteArray expected;
    for (int i = 1; i < hits.size(); ++i)
        expected += hits[i] + '\r';
    EXPECT_EQ(lines, expected);
    // Only the name: nothing to send.
    sender->AnswerClientSearch(kPeer, {"sixsix"});
    SpinFor(100);
    EXPECT_EQ(peer->Received.size(), 5);
}

// The spacing set on the sender is the one its requests keep, whether they go out one by one or
// in the fan-out; other peers are not held up.
TEST(SenderSpacing, TheSpacingSetOnTheSenderGovernsEveryPeer) {
    // waitAtOnce is the wait expected right after both sends, and waitLater the wait once the
    // clock has moved 400 ms; a spacing of -1 leaves the default in place.
    const struct {
        int spacing;
        qint64 waitAtOnce, waitLater; // after 0 ms and after 400 ms
    } cases[] = {
        {-1, TRequestPacer::DefaultSpacingMs, TRequestPacer::DefaultSpacingMs - 400},
        {500, 500, 100},
        {300, 300, 0},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        TClientsReport sender;
        qint64 now = 1000;
        // A fake clock starting at 1000 ms makes the waits exact.
        sender.SetPacerClock([&now] { return now; });
        if (c.spacing >= 0) sender.SetRequestSpacing(c.spacing);
        QStringList sentTo;
        sender.SetTransmitFunction(
            [&](const QString& address, const QByteArray&) { sentTo << address; });
        sender.SetOwnName("me");
        sender.SetRandomSource([](quint32) { return 0u; });

        ASSERT_TRUE(sender.SendRequest("10.0.0.1", TClientsReport::SearchRequest("q", 0, 0)));
        ASSERT_TRUE(sender.SearchClients(QList<TSearchTarget>{{"ann", "10.0.0.2", 6}}, "q", 0, 0,
                                         0));
        sender.SearchClientsTimer();
        sender.StopSearch();
        ASSERT_EQ(sentTo, (QStringList{"10.0.0.1", "10.0.0.2"})) << c.spacing;
        EXPECT_EQ(sender.RequestsSent(), 2) << c.spacing;
        for (const char* address : {"10.0.0.1", "10.0.0.2"})
            EXPECT_EQ(sender.WaitBeforeRequest(address), c.waitAtOnce) << c.spacing << address;
        // An address that was never sent to needs no wait.
        EXPECT_EQ(sender.WaitBeforeRequest("10.0.0.3"), 0) << c.spacing;
        now += 400;
        // The wait shrinks by the time passed and stops at zero: 500 - 400 gives 100, and 300 -
        // 400 gives 0.
        EXPECT_EQ(sender.WaitBeforeRequest("10.0.0.1"), c.waitLater) << c.spacing;
        EXPECT_EQ(sender.Pacer().SpacingMs(),
                  c.spacing >= 0 ? c.spacing : TRequestPacer::DefaultSpacingMs);
    }
}

} // namespace
