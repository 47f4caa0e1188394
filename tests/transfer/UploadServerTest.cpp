#include "base/IniFile.h"
#include "transfer/RateLimiter.h"
#include "transfer/TcpClient.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferService.h"

#include "TransferTestUtil.h"
#include "common/TestUtil.h"
#include "library/WirePath.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

const QByteArray FF(1, char(0xFF));
const QByteArray FE(1, char(0xFE));

QByteArray Accept(qint64 size, int limit = 3) {
    return "\x01" + QByteArray::number(size) + FE + QByteArray::number(limit) + FF;
}

struct UploadFixture {
    TempDataFolder data;
    TempFolder root;
    QString shared;
    QByteArray wire;
    QByteArray song = PatternBytes(5000, 7);
    QByteArray list = PatternBytes(300, 9);
    TTcpServer server;

    explicit UploadFixture(bool withList = true) {
        shared = root.Path() + "Music/";
        root.Write("Music/a.mp3", song);
        root.Write("Music/LOUD.MP3", song);
        if (withList) data.Write("SharedDB.zip", list);
        wire = NativeToWire(shared);
        server.SetSharedFolder(shared);
        server.Start("0", data.File("SharedDB.zip"), "127.0.0.1");
    }
    quint16 Port() const { return quint16(server.BoundPort().toUInt()); }
};

} // namespace

// Every exchange of one request on a real connection.
TEST(UploadServer, RequestEdgeCases) {
    struct Case {
        const char* name;
        bool withList;
        QByteArray request; // 0x02 / 0x01 ... without the folder: "{dir}" is replaced
        QByteArray answer;
        bool serverCloses;
    };
    const QByteArray song = PatternBytes(5000, 7);
    const QList<Case> cases = {
        {"whole song", true,
         "\x02"
         "0{dir}a.mp3" +
             FF,
         Accept(5000) + song, true},
        {"extra line ends", true,
         "\x02"
         "0{dir}a.mp3" +
             FF + FF + FF,
         Accept(5000) + song, true},
        {"no offset digits", true, "\x02{dir}a.mp3" + FF, Accept(5000) + song, true},
        {"offset in the middle", true,
         "\x02"
         "4000{dir}a.mp3" +
             FF,
         Accept(5000) + song.mid(4000), true},
        {"offset too big for 32 bits", true,
         "\x02"
         "9999999999{dir}a.mp3" +
             FF,
         Accept(5000) + song, true},
        {"upper-case extension", true,
         "\x02"
         "0{dir}LOUD.MP3" +
             FF,
         Accept(5000) + song, true},
        {"offset at the end", true,
         "\x02"
         "5000{dir}a.mp3" +
             FF,
         Accept(5000), true},
        {"offset past the end", true,
         "\x02"
         "6000{dir}a.mp3" +
             FF,
         Accept(5000), true},
        {"folder differing in case", true,
         "\x02"
         "0{DIR}a.mp3" +
             FF,
         QByteArray("\x02") + FF, false},
        {"not an mp3", true,
         "\x02"
         "0{dir}a.txt" +
             FF,
         QByteArray("\x02") + FF, false},
        {"traversal", true,
         "\x02"
         "0{dir}..\\Music\\a.mp3" +
             FF,
         QByteArray("\x02") + FF, false},
        {"file list", true, "\x01" + FF, Accept(300) + PatternBytes(300, 9), true},
        {"file list missing", false, "\x01" + FF, QByteArray("\x02") + FF, false},
        {"other kind", true, "GET /" + FF, QByteArray(), true},
    };
    for (const Case& c : cases) {
        UploadFixture f(c.withList);
        QByteArray request = c.request;
        request.replace("{dir}", f.wire);
        request.replace("{DIR}", f.wire.toUpper());
        RawPeer peer(f.Port());
        peer.Send(request);
        if (c.serverCloses) {
            EXPECT_TRUE(peer.WaitClosed()) << c.name;
            EXPECT_EQ(peer.Take(), c.answer) << c.name;
        } else {
            EXPECT_EQ(peer.ReadAtLeast(c.answer.size()), c.answer) << c.name;
            // A refused connection stays open for the peer to close.
            SpinFor(50);
            EXPECT_FALSE(peer.Closed()) << c.name;
        }
        EXPECT_EQ(f.server.ActiveUploads().Count(), 0) << c.name;
        // What was sent stays listed as ended; nothing is left running.
        EXPECT_TRUE(WaitUntil([&] {
            for (int i = 0; i < f.server.Model()->Count(); ++i)
                if (f.server.IsUploadRunning(i) || !f.server.Model()->IsEndedAt(i)) return false;
            return true;
        })) << c.name;
    }
}

TEST(UploadServer, FourthSongFromOneAddressIsRefused) {
    UploadFixture f;
    // Big enough that an upload nobody reads stays in progress.
    const QByteArray big = PatternBytes(32 * 1024 * 1024, 3);
    f.root.Write("Music/big.mp3", big);
    const QByteArray request = "\x02"
                               "0" +
                               f.wire + "big.mp3" + FF;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>(f.Port()));
        peers.back()->Send(request);
    }
    ASSERT_TRUE(WaitUntil([&] { return f.server.ActiveUploads().Count() == 3; }));
    EXPECT_EQ(f.server.Model()->Count(), 3);

    RawPeer fourth(f.Port());
    fourth.Send(request);
    EXPECT_EQ(fourth.ReadAtLeast(2), QByteArray("\x02") + FF);

    // Another address has its own allowance; the three go on.
    RawPeer other(f.Port(), "127.0.0.2");
    other.Send(request);
    EXPECT_TRUE(other.ReadAtLeast(20).startsWith(Accept(big.size())));
    EXPECT_EQ(f.server.ActiveUploads().Count(), 4);
    const QByteArray all = peers[0]->ReadAtLeast(big.size() + Accept(big.size()).size(), 20000);
    EXPECT_EQ(all, Accept(big.size()) + big);
}

TEST(UploadServer, ResumedUploadRowStartsAtTheOffset) {
    UploadFixture f;
    QString nick = "Unknown";
    f.server.SetNickByIP([&](const QString& a) { return a == "127.0.0.1" ? nick : "Unknown"; });
    const QByteArray big = PatternBytes(32 * 1024 * 1024, 5);
    f.root.Write("Music/big.mp3", big);
    RawPeer peer(f.Port());
    peer.Send("\x02"
              "8388608" +
              f.wire + "big.mp3" + FF);
    ASSERT_TRUE(WaitUntil([&] { return f.server.Model()->Count() == 1; }));
    TTransferListModel* m = f.server.Model();
    // The path as the file system writes it, not with the wire's backslashes.
    EXPECT_EQ(m->RowAt(0), (QStringList{"Unknown", "25 %", "0.0 kb/s", "33554432", "8388608",
                                        f.shared + "big.mp3"}));
    // The peer joins the list of users online: the next tick shows its nick.
    nick = "ann";
    TTcpSrvClient* c = f.server.ActiveUploads().Item(0);
    c->OnUpdateUploadTimer();
    EXPECT_EQ(m->CellAt(0, TTcpServer::ColUser), "ann");
    EXPECT_TRUE(m->CellAt(0, TTcpServer::ColRate).endsWith(" kb/s"));
}

TEST(UploadServer, SweepDropsASilentReader) {
    UploadFixture f;
    QSignalSpy changed(&f.server, &TTcpServer::UploadChanged);
    f.root.Write("Music/big.mp3", PatternBytes(32 * 1024 * 1024, 4));
    RawPeer silent(f.Port());
    silent.Send("\x02"
                "0" +
                f.wire + "big.mp3" + FF);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ActiveUploads().Count() == 1; }));
    // Let the socket buffers fill up: the position stops moving.
    TTcpSrvClient* c = f.server.ActiveUploads().Item(0);
    qint64 last = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const qint64 now = c->FilePosition();
            const bool still = now == last;
            last = now;
            SpinFor(100);
            return still;
        },
        10000));
    f.server.CheckStalled(); // records the position
    EXPECT_EQ(f.server.ActiveUploads().Count(), 1);
    f.server.CheckStalled(); // no progress since: dropped
    EXPECT_EQ(f.server.ActiveUploads().Count(), 0);
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));
    // Its row stays, ended, saying why.
    ASSERT_EQ(f.server.Model()->Count(), 1);
    EXPECT_TRUE(f.server.Model()->IsEndedAt(0));
    EXPECT_EQ(f.server.UploadAt(0).State, "stalled");
    EXPECT_EQ(f.server.Model()->CellAt(0, TTcpServer::ColRate), "Stalled");
    EXPECT_TRUE(silent.WaitClosed());
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).toString(), "stalled");
}

TEST(UploadServer, FileTooBigForTheWireIsRefusedAndLeavesNoRegistration) {
    UploadFixture f;
    {
        QFile big(f.shared + "huge.mp3");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(3LL * 1024 * 1024 * 1024)); // sparse
    }
    RawPeer peer(f.Port());
    peer.Send("\x02"
              "0" +
              f.wire + "huge.mp3" + FF);
    EXPECT_EQ(peer.ReadAtLeast(2), QByteArray("\x02") + FF);
    EXPECT_EQ(f.server.ActiveUploads().Count(), 0);
    EXPECT_EQ(f.server.Model()->Count(), 0);
    f.server.CheckStalled();
    f.server.CheckStalled();
}

TEST(UploadServer, IdleAndRefusedConnectionsAreClosed) {
    UploadFixture f;
    f.server.SetIdleTimeoutMs(200);
    RawPeer silent(f.Port());
    ASSERT_TRUE(silent.Connected());
    RawPeer half(f.Port());
    half.Send("\x02"
              "0" +
              f.wire); // never ends its line
    RawPeer refused(f.Port());
    refused.Send("\x02"
                 "0" +
                 f.wire + "none.mp3" + FF);
    EXPECT_TRUE(silent.WaitClosed(3000));
    EXPECT_TRUE(half.WaitClosed(3000));
    EXPECT_TRUE(refused.WaitClosed(3000));
    EXPECT_EQ(refused.Take(), QByteArray("\x02") + FF);
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));
}

TEST(UploadServer, OverlongRequestLineCloses) {
    UploadFixture f;
    RawPeer peer(f.Port());
    peer.Send("\x02"
              "0" +
              f.wire + QByteArray(5000, 'x'));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(peer.Take().isEmpty());
}

TEST(UploadServer, AtMostTwentyWaitingConnectionsPerAddress) {
    UploadFixture f;
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawPeer>(f.Port()));
        ASSERT_TRUE(idle.back()->Connected());
    }
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 20; }));
    RawPeer extra(f.Port());
    EXPECT_TRUE(extra.WaitClosed());
    // Another address is not affected, and a sending connection does not count.
    RawPeer other(f.Port(), "127.0.0.3");
    other.Send("\x02"
               "0" +
               f.wire + "a.mp3" + FF);
    EXPECT_TRUE(other.ReadToEnd().startsWith(Accept(5000)));
    for (const auto& p : idle)
        EXPECT_FALSE(p->Closed());
}

TEST(TransferSpeed, MovingWindowAverage) {
    TTransferSpeed s(10);
    s.AddSample(0);
    EXPECT_EQ(s.Speed(), 0);
    s.AddSample(1000);
    EXPECT_EQ(s.Speed(), 1000);
    for (int i = 2; i <= 20; ++i)
        s.AddSample(i * 1000 + (i > 15 ? 5000 : 0));
    // Eleven samples at most: the last ten intervals.
    EXPECT_EQ(s.SampleCount(), 11);
    EXPECT_EQ(s.Speed(), (25000 - 10000) / 10);
}

// A song sent to its end stays listed as done, with its path as the file system writes it, and
// counts in the session's totals until the list is cleared.
TEST(UploadServer, AFinishedUploadStaysListedAsDone) {
    UploadFixture f;
    f.server.SetNickByIP([](const QString&) { return QStringLiteral("bob"); });
    QSignalSpy changed(&f.server, &TTcpServer::UploadChanged);
    RawPeer peer(f.Port());
    peer.Send("\x02"
              "1000" +
              f.wire + "a.mp3" + FF);
    EXPECT_EQ(peer.ReadToEnd(), Accept(5000) + f.song.mid(1000));
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));

    TUploadListModel* m = f.server.Model();
    ASSERT_EQ(m->Count(), 1);
    EXPECT_EQ(m->RowAt(0),
              (QStringList{"bob", "100 %", "Done", "5000", "5000", f.shared + "a.mp3"}));
    EXPECT_TRUE(m->IsEndedAt(0));
    EXPECT_TRUE(m->index(0, 0).data(TUploadListModel::EndedRole).toBool());
    EXPECT_FALSE(f.server.IsUploadRunning(0));
    const TTcpServer::TUploadInfo info = f.server.UploadAt(0);
    EXPECT_EQ(info.State, "done");
    EXPECT_EQ(info.Path, f.shared + "a.mp3");
    EXPECT_EQ(info.Done, 5000);
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).toString(), "done");
    EXPECT_EQ(changed.last().at(2).toString(), f.shared + "a.mp3");
    // The bytes put on the wire, not the part the peer had already.
    EXPECT_EQ(f.server.Totals().Bytes, 4000);
    EXPECT_EQ(f.server.Totals().Files, 1);

    f.server.ClearFinishedUploads();
    EXPECT_EQ(m->Count(), 0);
    EXPECT_EQ(f.server.Totals().Files, 1) << "the totals are the session's, not the list's";
}

// A list nobody clears keeps the newest ended rows up to its cap.
TEST(UploadServer, EndedRowsAreCappedOldestFirst) {
    UploadFixture f;
    f.root.Write("Music/b.mp3", f.song);
    f.server.SetMaxEndedRows(2);
    for (const char* name : {"a.mp3", "LOUD.MP3", "b.mp3"}) {
        RawPeer peer(f.Port());
        peer.Send("\x02"
                  "0" +
                  f.wire + name + FF);
        EXPECT_TRUE(peer.WaitClosed());
        ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));
    }
    QStringList listed;
    for (int i = 0; i < f.server.Model()->Count(); ++i)
        listed << f.server.UploadAt(i).Path;
    EXPECT_EQ(listed, (QStringList{f.shared + "LOUD.MP3", f.shared + "b.mp3"}));
    EXPECT_EQ(f.server.Totals().Bytes, 3 * 5000);
    EXPECT_EQ(f.server.Totals().Files, 3);
}

// Stopping a running upload closes it and refuses the same file to the same nick for the rest of
// the session; other files and other nicks are served as before.
TEST(UploadServer, AStoppedUploadIsRefusedAgainToThatNick) {
    UploadFixture f;
    f.server.SetNickByIP([](const QString& a) {
        return a == "127.0.0.1" ? QStringLiteral("bob") : QStringLiteral("carl");
    });
    const QByteArray big = PatternBytes(32 * 1024 * 1024, 6);
    f.root.Write("Music/big.mp3", big);
    QSignalSpy changed(&f.server, &TTcpServer::UploadChanged);
    RawPeer peer(f.Port());
    peer.Send("\x02"
              "0" +
              f.wire + "big.mp3" + FF);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ActiveUploads().Count() == 1; }));
    ASSERT_TRUE(f.server.IsUploadRunning(0));
    EXPECT_FALSE(f.server.StopUpload(5)) << "no such row";

    EXPECT_TRUE(f.server.StopUpload(0));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_LT(peer.Take().size(), big.size());
    ASSERT_EQ(f.server.Model()->Count(), 1);
    EXPECT_EQ(f.server.Model()->CellAt(0, TTcpServer::ColRate), "Stopped by you");
    EXPECT_EQ(f.server.UploadAt(0).State, "stopped");
    EXPECT_TRUE(f.server.Model()->IsEndedAt(0));
    EXPECT_FALSE(f.server.StopUpload(0)) << "an ended upload cannot be stopped again";
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_EQ(changed.last().at(0).toString(), "stopped");
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));

    struct Case {
        const char* name;
        QString from;
        const char* file;
        bool served;
    };
    const Case cases[] = {
        {"same nick, same file", "127.0.0.1", "big.mp3", false},
        {"same nick, same file again", "127.0.0.1", "big.mp3", false},
        {"same nick, another file", "127.0.0.1", "a.mp3", true},
        {"another nick, same file", "127.0.0.2", "big.mp3", true},
    };
    for (const Case& c : cases) {
        RawPeer again(f.Port(), c.from);
        again.Send("\x02"
                   "0" +
                   f.wire + c.file + FF);
        const QByteArray answer = again.ReadAtLeast(2);
        if (c.served)
            EXPECT_EQ(answer.left(1), QByteArray("\x01")) << c.name;
        else
            EXPECT_EQ(answer, QByteArray("\x02") + FF) << c.name;
    }
    // The refusals leave one row that says why, however often the peer asks.
    int refused = 0;
    for (int i = 0; i < f.server.Model()->Count(); ++i) {
        if (f.server.UploadAt(i).State != "refused") continue;
        ++refused;
        EXPECT_EQ(f.server.Model()->CellAt(i, TTcpServer::ColRate), "Refused: stopped by you");
        EXPECT_EQ(f.server.Model()->CellAt(i, TTcpServer::ColUser), "bob");
    }
    EXPECT_EQ(refused, 1);

    // Stopping by nick and path, as the console does, takes the wire's backslashes too.
    const int carl = [&] {
        for (int i = 0; i < f.server.Model()->Count(); ++i)
            if (f.server.UploadAt(i).Nick == "carl" && f.server.IsUploadRunning(i)) return i;
        return -1;
    }();
    ASSERT_GE(carl, 0);
    EXPECT_FALSE(f.server.StopUpload("bob", f.shared + "big.mp3"));
    EXPECT_TRUE(f.server.StopUpload("carl", QString::fromLatin1(f.wire + "big.mp3")));
    EXPECT_EQ(f.server.UploadAt(carl).State, "stopped");
}

// A peer refused at its limit gets one "refused" row that gives way to the upload once it is
// served.
TEST(UploadServer, ARefusalAtTheLimitIsListedOnceAndGivesWay) {
    UploadFixture f;
    f.server.SetMaxUploadsPerPeer(1);
    const QByteArray big = PatternBytes(32 * 1024 * 1024, 8);
    f.root.Write("Music/big.mp3", big);
    RawPeer first(f.Port());
    first.Send("\x02"
               "0" +
               f.wire + "big.mp3" + FF);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ActiveUploads().Count() == 1; }));
    for (int i = 0; i < 3; ++i) {
        RawPeer refused(f.Port());
        refused.Send("\x02"
                     "0" +
                     f.wire + "a.mp3" + FF);
        EXPECT_EQ(refused.ReadAtLeast(2), QByteArray("\x02") + FF);
    }
    ASSERT_EQ(f.server.Model()->Count(), 2);
    EXPECT_EQ(f.server.UploadAt(1).State, "refused");
    EXPECT_EQ(f.server.UploadAt(1).Path, f.shared + "a.mp3");

    ASSERT_TRUE(f.server.StopUpload(0));
    RawPeer served(f.Port());
    served.Send("\x02"
                "0" +
                f.wire + "a.mp3" + FF);
    EXPECT_EQ(served.ReadToEnd(), Accept(5000, 1) + f.song);
    QStringList states;
    for (int i = 0; i < f.server.Model()->Count(); ++i)
        states << f.server.UploadAt(i).State;
    EXPECT_EQ(states, (QStringList{"stopped", "done"}));
}

// The bucket's budget at points in time: it starts full, fills at its rate up to its burst, and
// an unlimited bucket grants whatever is asked.
TEST(TokenBucket, GrantsWhatTheRateAndBurstAllow) {
    struct Step {
        qint64 atMs;
        qint64 want;
        qint64 granted;
        qint64 msUntil1k; // after the take: wait for 1024 bytes
    };
    struct Case {
        const char* name;
        qint64 rate, burst;
        QList<Step> steps;
    };
    const QList<Case> cases = {
        {"starts full, then empty",
         10240,
         4096,
         {{0, 10000, 4096, 100}, {0, 100, 0, 100}, {50, 1000, 512, 100}}},
        {"fills at its rate", 1000, 2000, {{0, 2000, 2000, 1024}, {500, 2000, 500, 1024}}},
        {"never above the burst", 1000, 2000, {{0, 2000, 2000, 1024}, {60000, 5000, 2000, 1024}}},
        {"a clock that steps back fills nothing",
         1000,
         1000,
         {{1000, 1000, 1000, 1000}, {500, 1000, 0, 1000}}},
        {"fractions of a byte add up",
         1500,
         1500,
         {{0, 1500, 1500, 683}, {1, 10, 1, 683}, {2, 10, 2, 683}}},
        {"a burst below the wait asks only for the burst", 1000, 100, {{0, 100, 100, 100}}},
        {"unlimited", 0, 1, {{0, 1 << 30, 1 << 30, 0}}},
        {"a huge rate after a long pause",
         qint64(1) << 40,
         1 << 20,
         {{0, 1 << 20, 1 << 20, 1}, {qint64(1) << 40, 2 << 20, 1 << 20, 1}}},
    };
    for (const Case& c : cases) {
        TTokenBucket bucket;
        bucket.Configure(c.rate, c.burst, 0);
        for (const Step& s : c.steps) {
            EXPECT_EQ(bucket.Take(s.want, s.atMs), s.granted) << c.name << " at " << s.atMs;
            EXPECT_EQ(bucket.MsUntil(1024, s.atMs), s.msUntil1k) << c.name << " at " << s.atMs;
        }
    }
    // What was taken and not used goes back, up to the burst.
    TTokenBucket b;
    b.Configure(1000, 1000, 0);
    EXPECT_EQ(b.Take(1000, 0), 1000);
    b.Refund(400);
    EXPECT_EQ(b.Available(0), 400);
    b.Refund(5000);
    EXPECT_EQ(b.Available(0), 1000);
}

namespace {

// A song download over a real connection, reading as the downloads do.
class SongFetch : public TTcpClient {
public:
    SongFetch(quint16 port, const QByteArray& request, const QString& localFile)
        : TTcpClient("127.0.0.1", QString::number(port)) {
        Request = request;
        FileStream = std::make_unique<QFile>(localFile);
        FileStream->open(QIODevice::WriteOnly);
    }
    qint64 Length() const { return LocalLength; }
    bool Done() const { return Complete; }
    // The session ended before the file was whole: a download takes that as cut short.
    bool ClosedShort = false;

protected:
    void SessionClosed(int) override { ClosedShort = !Complete; }
};

} // namespace

// A real transfer over loopback holds each global limit within 10 % over 30 s: the upload limit
// at the sending server, the download limit at the reading client.
TEST(SpeedLimits, ARealTransferHoldsTheLimitOver30Seconds) {
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload limit" : "download limit");
        constexpr int kbps = 256;
        constexpr int windowMs = 30000;
        UploadFixture f;
        // More than the window can carry at the limit, so that the transfer never ends in it.
        const qint64 size = qint64(kbps) * 1024 * 40;
        {
            QFile song(f.shared + "long.mp3");
            ASSERT_TRUE(song.open(QIODevice::WriteOnly));
            ASSERT_TRUE(song.resize(size));
        }
        TRateLimiter limiter;
        limiter.SetLimitKBps(kbps);
        if (upload)
            f.server.SetRateLimiter(&limiter);
        else
            TTcpClient::SetReadLimiter(&limiter);
        TempFolder out;
        SongFetch fetch(f.Port(),
                        "\x02"
                        "0" +
                            f.wire + "long.mp3",
                        out.File("long.mp3"));
        ASSERT_TRUE(fetch.Connect());
        // The start is left out: the bucket's first burst and the socket buffers filling.
        ASSERT_TRUE(WaitUntil([&] { return fetch.Length() > 0; }));
        SpinFor(2000);
        const qint64 before = fetch.Length();
        QElapsedTimer window;
        window.start();
        while (window.elapsed() < windowMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const qint64 moved = fetch.Length() - before;
        const double expected = double(kbps) * 1024 * double(window.elapsed()) / 1000.0;
        RecordProperty(upload ? "upload_ratio" : "download_ratio",
                       QString::number(double(moved) / expected, 'f', 4).toStdString());
        EXPECT_GT(moved, expected * 0.9) << moved << " bytes";
        EXPECT_LT(moved, expected * 1.1) << moved << " bytes";
        EXPECT_LT(fetch.Length(), size) << "the transfer must still run at the end";
        TTcpClient::SetReadLimiter(nullptr);
    }
}

// Under a download limit, a peer that has sent everything and closed still gives a complete
// file: what waits in the socket's buffers is read at once, not dropped with the session.
TEST(SpeedLimits, AThrottledDownloadCompletesWhenThePeerClosesEarly) {
    UploadFixture f;
    const QByteArray song = PatternBytes(3 * 1024 * 1024, 11);
    f.root.Write("Music/whole.mp3", song);
    TRateLimiter limiter;
    // A few seconds' worth, its burst below what the socket's read buffer holds.
    limiter.SetLimitKBps(512);
    TTcpClient::SetReadLimiter(&limiter);
    TempFolder out;
    SongFetch fetch(f.Port(),
                    "\x02"
                    "0" +
                        f.wire + "whole.mp3",
                    out.File("whole.mp3"));
    ASSERT_TRUE(fetch.Connect());
    EXPECT_TRUE(WaitUntil([&] { return fetch.Done() || fetch.ClosedShort; }, 30000));
    EXPECT_FALSE(fetch.ClosedShort);
    TTcpClient::SetReadLimiter(nullptr);
    EXPECT_EQ(ReadFileBytes(out.File("whole.mp3")), song);
}

// The stored limits as read: a missing, negative or unreadable value is no limit, a huge one is
// capped.
TEST(SpeedLimits, StoredValuesAreReadWithinRange) {
    struct Case {
        const char* stored; // the Options lines
        int down, up;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"DownloadLimit=120\nUploadLimit=30\n", 120, 30},
        {"DownloadLimit=-5\nUploadLimit=fast\n", 0, 0},
        {"DownloadLimit=99999999\nUploadLimit=1048576\n", SpeedLimits::MaxKBps, 1048576},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        folder.Write("Quaver.ini", QByteArray("[Options]\n") + c.stored);
        const SpeedLimits s = SpeedLimits::Load(TIniFile(folder.File("Quaver.ini")));
        EXPECT_EQ(s.DownloadKBps, c.down) << c.stored;
        EXPECT_EQ(s.UploadKBps, c.up) << c.stored;
    }
}
