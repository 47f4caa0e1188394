#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferProtocol.h"

#include "TransferTestUtil.h"
#include "common/TestUtil.h"
#include "library/WirePath.h"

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
        EXPECT_TRUE(WaitUntil([&] { return f.server.Model()->Count() == 0; })) << c.name;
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
    EXPECT_EQ(m->RowAt(0), (QStringList{"Unknown", "25 %", "0.0 kb/s", "33554432", "8388608",
                                        QString::fromLatin1(f.wire + "big.mp3")}));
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
    EXPECT_EQ(f.server.Model()->Count(), 0);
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
