// The start-up scan runs beside the event loop: peers that search meanwhile are answered from a
// complete song database or not at all.
#include "app/AppCore.h"

#include "base/Crypt.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "directory/OnlineUsers.h"
#include "search/Datagram.h"
#include "search/UdpListen.h"
#include "search/UdpTestTools.h"

#include <QSet>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const QByteArray kStereo128 = QByteArray::fromHex("FFFB9064"); // MPEG 1 layer 3, joint stereo
// The core's own addresses and its searchers', used by no other test.
const char* const kCore = "127.0.50.1";
const int kSearchers = 10;
QString SearcherAddress(int i) {
    return QStringLiteral("127.0.50.%1").arg(10 + i);
}

// The song lines of hit datagrams, without the answering nick.
QSet<QByteArray> HitLines(const QList<QByteArray>& datagrams) {
    QSet<QByteArray> lines;
    for (const QByteArray& d : datagrams) {
        Datagram::Parsed parsed;
        if (!Datagram::Parse(d, &parsed) || parsed.Kind != Datagram::SearchHits) continue;
        QList<QByteArray> parts = parsed.Body.toByteArray().split('\r');
        parts.removeFirst(); // the nick
        for (const QByteArray& p : parts)
            if (!p.isEmpty()) lines.insert(p);
    }
    return lines;
}

} // namespace

TEST(AppCoreScan, APeerSearchingDuringTheStartUpScanGetsTheWholeDatabaseOrNothing) {
    TempDataFolder data;
    TempFolder shared;
    // Thousands of files, a few of them hits spread over every folder: a database still being
    // built would answer with some of the hits only.
    for (int i = 0; i < 6000; ++i) {
        const QString name =
            i % 40 == 0 ? QStringLiteral("marker %1.mp3") : QStringLiteral("song %1.mp3");
        shared.Write(QStringLiteral("d%1/").arg(i % 30) + name.arg(i),
                     kStereo128 + QByteArray(200, 'x'));
    }
    const QByteArray dat =
        EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"});
    data.Write("Quaver.dat", dat);
    data.Write("Quaver.ini", "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\nConnectionType=6\r\n"
                             "BaseDir=" +
                                 shared.Path().toUtf8() + "\r\nFirstTime=0\r\nAcceptTerms=1\r\n");

    QStringList addresses{kCore};
    for (int i = 0; i < kSearchers; ++i)
        addresses << SearcherAddress(i);
    const quint16 port = SharedUdpPort(addresses);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<UdpPeer>> searchers;
    TOnlineUsers users;
    for (int i = 0; i < kSearchers; ++i) {
        searchers.push_back(std::make_unique<UdpPeer>(SearcherAddress(i), port));
        ASSERT_TRUE(searchers.back()->Ok());
        ASSERT_TRUE(users.AddUser(
            QStringLiteral("#peer%1##%2#3#5#6001#7").arg(i).arg(SearcherAddress(i)).toUtf8()));
    }

    AppCore core;
    NeverAskToTellAFriend(core);
    core.SetBindOption(kCore);
    core.Search().SetUdpPort(port);
    core.Search().SetSearchSources(nullptr, &users);
    core.Create();
    core.StopTimers();

    // Each searcher asks once: the first at once, the next ones as the scan reports progress.
    const QByteArray request = Datagram::BuildSearchRequest("marker", 0, 0);
    int asked = 0;
    int askedWhileScanning = 0;
    auto ask = [&] {
        if (asked >= kSearchers - 1) return;
        if (core.Library().Scanning()) ++askedWhileScanning;
        searchers[asked++]->SendTo(kCore, port, request);
    };
    QObject::connect(&core, &AppCore::ScanProgress, &core, [&] { ask(); });
    core.Start();
    ASSERT_TRUE(core.Search().UdpListener());
    // No limit may hide a part of an answer.
    core.Search().UdpListener()->Limiter().SetMaxHitLines(0);
    core.Search().UdpListener()->Limiter().SetSourceRequests(0);
    core.Search().UdpListener()->Limiter().SetBytesPerSecond(0);
    core.Search().UdpListener()->Limiter().SetDestinationBytes(0);
    ask();
    ASSERT_TRUE(WaitForScans(core, 30000));
    EXPECT_GT(askedWhileScanning, 0);

    ASSERT_NE(core.Library().Songs(), nullptr);
    QList<QByteArray> complete = core.Library().Songs()->Search("marker", 0, 0);
    complete.removeFirst();
    const QSet<QByteArray> whole(complete.begin(), complete.end());
    ASSERT_EQ(whole.size(), 150);

    // The last searcher asks once the scan has finished: the whole database answers.
    UdpPeer& last = *searchers.back();
    last.SendTo(kCore, port, request);
    ASSERT_TRUE(WaitUntil([&] { return HitLines(last.Received) == whole; }, 10000));
    SpinFor(200);
    for (int i = 0; i < asked; ++i) {
        SCOPED_TRACE(i);
        const QSet<QByteArray> got = HitLines(searchers[i]->Received);
        EXPECT_TRUE(got.isEmpty() || got == whole) << got.size() << " of " << whole.size();
    }
}
