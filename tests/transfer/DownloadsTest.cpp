#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include "TransferTestUtil.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "library/WirePath.h"

#include <QDir>
#include <cctype>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

const QByteArray FF(1, char(0xFF));
const QByteArray FE(1, char(0xFE));

QByteArray Accept(qint64 size, int limit = 3) {
    return "\x01" + QByteArray::number(size) + FE + QByteArray::number(limit) + FF;
}

// One peer: an upload server on its own loopback address sharing one folder.
struct Peer {
    TempFolder folder;
    TTcpServer server;
    TPeerInfo info;
    Peer(const QString& addr, const QString& nick) {
        server.SetSharedFolder(folder.Path());
        server.Start("0", folder.File("SharedDB.zip"), addr);
        info = {nick, addr, server.BoundPort(), 6};
    }
    TDownloadSource Share(const QString& name, const QByteArray& bytes) {
        folder.Write(name, bytes);
        TDownloadSource s;
        s.User = info;
        s.Path = NativeToWire(folder.Path());
        s.FileName = name.toUtf8();
        s.Size = QString::number(bytes.size());
        return s;
    }
};

struct DownloadFixture {
    TempDataFolder data;
    TempFolder saves;
    FakeUserInterface ui;
    TDownloads downloads;
    QStringList events;
    DownloadFixture() {
        downloads.SetUserInterface(&ui);
        downloads.SetResumeFile(data.File("Resumes.dat"));
        QObject::connect(
            &downloads, &TDownloads::DownloadChanged,
            [this](const QString& state, const QString& path, const QString&, const QString&) {
                events << state + " " + QFileInfo(path).fileName();
            });
    }
    QString Rate(TTcpDownload* d) const {
        return downloads.Model()->Cell(d->ListItem(), TTcpDownload::ColRate);
    }
    QString RateAt(int row) const { return downloads.Model()->CellAt(row, TTcpDownload::ColRate); }
    bool AllEnded() const {
        return downloads.ActiveDownloads().Count() == 0 &&
               downloads.QueuedDownloads().Count() == 0 && downloads.FinishedDownloads().isEmpty();
    }
};

} // namespace

TEST(Downloads, WholeAndResumedSongArriveByteIdentical) {
    DownloadFixture f;
    Peer peer("127.0.0.1", "ann");
    const QByteArray song = PatternBytes(3 * 1024 * 1024 + 17, 11);
    const TDownloadSource src = peer.Share("a.mp3", song);

    TTcpDownload* d = f.downloads.Download(src, f.saves.File("whole.mp3"));
    ASSERT_TRUE(d);
    ASSERT_TRUE(WaitUntil([&] { return f.events.contains("done whole.mp3"); }, 10000));
    EXPECT_EQ(ReadFileBytes(f.saves.File("whole.mp3")), song);
    EXPECT_EQ(f.RateAt(0), "Done");
    EXPECT_EQ(f.downloads.Model()->CellAt(0, TTcpDownload::ColPercent), "100 %");

    // A partial file is continued from its length, and takes the final name once whole.
    f.saves.Write("part.mp3.part", song.left(1234567));
    ASSERT_TRUE(f.downloads.Download(src, f.saves.File("part.mp3")));
    ASSERT_TRUE(WaitUntil([&] { return f.events.contains("done part.mp3"); }, 10000));
    EXPECT_EQ(ReadFileBytes(f.saves.File("part.mp3")), song);
    EXPECT_FALSE(QFileInfo::exists(f.saves.File("part.mp3.part")));
    EXPECT_TRUE(WaitUntil([&] { return f.AllEnded(); }));
}

// A completed song is checked on the side: the next download starts at once, and the song's
// "done" comes with the check's verdict, in the row and in the event.
TEST(Downloads, ACompletedSongIsCheckedWhileTheQueueMovesOn) {
    if (QStandardPaths::findExecutable("lame").isEmpty()) GTEST_SKIP() << "no lame";
    DownloadFixture f;
    f.downloads.SetMaxSimDownloads(1);
    QStringList checks;
    QObject::connect(&f.downloads, &TDownloads::DownloadChanged,
                     [&](const QString& state, const QString& path, const QString& percent,
                         const QString& rate, const QString& check) {
                         if (state == "done")
                             checks << QFileInfo(path).fileName() + "|" + percent + "|" + rate +
                                           "|" + check;
                         else
                             EXPECT_TRUE(check.isEmpty()) << state.toStdString();
                     });
    Peer peer("127.0.0.1", "ann");
    const QByteArray song = MakeMp3(peer.folder.File("song.mp3"), 128, 44100, 8.0, 3);
    ASSERT_GT(song.size(), 100000);
    // The second half zeros, as a peer's unfinished file made full size at once.
    const qsizetype half = qsizetype(song.size() * 0.505);
    const QByteArray broken = song.left(half) + QByteArray(song.size() - half, '\0');
    ASSERT_TRUE(f.downloads.Download(peer.Share("broken.mp3", broken), f.saves.File("a.mp3")));
    TDownloadSource lying = peer.Share("song.mp3", song);
    lying.Bitrate = 320;
    ASSERT_TRUE(f.downloads.Download(lying, f.saves.File("b.mp3")));
    ASSERT_TRUE(WaitUntil([&] { return checks.size() == 2; }, 20000));
    EXPECT_EQ(checks, QStringList({"a.mp3|100 %|Done, damaged at 50 %|damaged 50",
                                   "b.mp3|100 %|Done, 128 kb/s, listed as 320|bitrate 128 320"}));
    // The second started before the first one's verdict was told.
    EXPECT_LT(f.events.indexOf("connecting b.mp3"), f.events.indexOf("done a.mp3"));
    EXPECT_EQ(f.events.count("done a.mp3"), 1);
    EXPECT_EQ(f.RateAt(0), "Done, damaged at 50 %");
    EXPECT_EQ(f.RateAt(1), "Done, 128 kb/s, listed as 320");
    EXPECT_EQ(f.downloads.CheckFieldAt(0), "damaged 50");
    EXPECT_EQ(f.downloads.CheckFieldAt(1), "bitrate 128 320");
    EXPECT_EQ(ReadFileBytes(f.saves.File("a.mp3")), broken);
    EXPECT_TRUE(WaitUntil([&] { return f.AllEnded(); }));
}

TEST(Downloads, ThreeOfFivePeersStartAndTwoQueue) {
    DownloadFixture f;
    f.downloads.SetMaxSimDownloads(3);
    std::vector<std::unique_ptr<Peer>> peers;
    QList<QByteArray> songs;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(
            std::make_unique<Peer>(QString("127.0.0.%1").arg(10 + i), "p" + QString::number(i)));
        songs << PatternBytes(512 * 1024, 20 + i);
        ASSERT_TRUE(f.downloads.Download(peers.back()->Share("s.mp3", songs.last()),
                                         f.saves.File(QString("s%1.mp3").arg(i))));
    }
    EXPECT_EQ(f.downloads.ActiveDownloads().Count(), 3);
    EXPECT_EQ(f.downloads.QueuedDownloads().Count(), 2);
    // Waiting for a place of ours, not the peers'.
    EXPECT_EQ(f.RateAt(3), "Waiting for a free download slot");
    EXPECT_EQ(f.RateAt(4), "Waiting for a free download slot");
    ASSERT_TRUE(WaitUntil([&] { return f.AllEnded(); }, 20000));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ReadFileBytes(f.saves.File(QString("s%1.mp3").arg(i))), songs[i]) << i;
        EXPECT_EQ(f.RateAt(i), "Done") << i;
    }
    // The queued ones start oldest first.
    EXPECT_LT(f.events.indexOf("connecting s3.mp3"), f.events.indexOf("connecting s4.mp3"));
}

TEST(Downloads, FiveFromOnePeerStartAsTheLimitIsLearned) {
    DownloadFixture f;
    f.downloads.SetMaxSimDownloads(10);
    // The events in the order of completion: a checked song's "done" would follow the start of
    // the next one.
    f.downloads.SetCheckCompleted(false);
    Peer peer("127.0.0.20", "bob");
    QList<QByteArray> songs;
    for (int i = 0; i < 5; ++i) {
        songs << PatternBytes(6 * 1024 * 1024, 40 + i);
        ASSERT_TRUE(f.downloads.Download(peer.Share(QString("t%1.mp3").arg(i), songs.last()),
                                         f.saves.File(QString("t%1.mp3").arg(i))));
    }
    // Until the peer has answered, one download per peer.
    EXPECT_EQ(f.downloads.ActiveDownloads().Count(), 1);
    EXPECT_EQ(f.downloads.QueuedDownloads().Count(), 4);
    ASSERT_TRUE(WaitUntil([&] { return f.AllEnded(); }, 30000));
    // The acceptance announced 3: three ran before the first completed, the rest followed.
    const int firstDone = int(f.events.indexOf(QRegularExpression("done .*")));
    ASSERT_GE(firstDone, 0);
    EXPECT_EQ(f.events.mid(0, firstDone).filter(QRegularExpression("^connecting ")).size(), 3);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ReadFileBytes(f.saves.File(QString("t%1.mp3").arg(i))), songs[i]) << i;
}

TEST(Downloads, AbortingAQueuedDownloadDeletesItsFileAndNeverStartsIt) {
    DownloadFixture f;
    f.downloads.SetMaxSimDownloads(1);
    FakeUploadServer slow; // answers nothing: the first download stays connecting
    TPeerInfo info{"cy", "127.0.0.1", slow.PortText(), 0};
    TDownloadSource src = SourceFromRemotePath(info, "\\m\\a.mp3", "100");
    ASSERT_TRUE(f.downloads.Download(src, f.saves.File("first.mp3")));
    f.saves.Write("second.mp3.part", "partial");
    ASSERT_TRUE(f.downloads.Download(SourceFromRemotePath(info, "\\m\\b.mp3", "100"),
                                     f.saves.File("second.mp3")));
    ASSERT_EQ(f.downloads.QueuedDownloads().Count(), 1);

    f.downloads.AbortDownload(f.saves.File("second.mp3"), false);
    ASSERT_TRUE(WaitUntil([&] { return f.events.contains("aborted second.mp3"); }));
    EXPECT_EQ(f.RateAt(1), "Aborted");
    EXPECT_FALSE(QFileInfo::exists(f.saves.File("second.mp3.part")));
    EXPECT_FALSE(QFileInfo::exists(f.saves.File("second.mp3")));
    EXPECT_EQ(f.downloads.QueuedDownloads().Count(), 0);
    ASSERT_TRUE(WaitUntil([&] { return slow.Requests.size() == 1; }));
    f.downloads.AbortDownload(f.saves.File("first.mp3"), false);
    ASSERT_TRUE(WaitUntil([&] { return f.AllEnded(); }));
    SpinFor(100);
    EXPECT_FALSE(f.events.contains("connecting second.mp3"));
    EXPECT_EQ(slow.Requests.size(), 1);
}

TEST(Downloads, ResumeLaterWritesOneLineAndRestartsWhenThePeerReturns) {
    DownloadFixture f;
    const QByteArray song = PatternBytes(200000, 77);
    // First the peer sends part of the song and then nothing more.
    FakeUploadServer stalling;
    stalling.Answer = [&](const QByteArray&) { return Accept(song.size()) + song.left(70000); };
    TPeerInfo was{"dee", "127.0.0.1", stalling.PortText(), 7};
    Peer later("127.0.0.1", "dee");
    const TDownloadSource real = later.Share("song.mp3", song);
    TDownloadSource src = real;
    src.User = was;
    const QString local = f.saves.File("song.mp3");
    ASSERT_TRUE(f.downloads.Download(src, local));
    const QString part = local + ".part";
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(part).size() == 70000; }));
    EXPECT_FALSE(QFileInfo::exists(local));

    f.downloads.AbortDownload(local, true);
    ASSERT_TRUE(WaitUntil([&] { return f.events.contains("resumelater song.mp3"); }));
    EXPECT_EQ(f.RateAt(0), "Resume Later");
    EXPECT_EQ(QFileInfo(part).size(), 70000);
    const QByteArray line = "dee\t" + QFile::encodeName(local) + "\t" + real.Path + "song.mp3\t" +
                            QByteArray::number(song.size()) + "\r\n";
    EXPECT_EQ(ReadFileBytes(f.data.File("Resumes.dat")), line);

    // Another nick changes nothing; the same nick restarts it without a dialog.
    f.downloads.ResumeUser({"other", "127.0.0.1", later.info.Port, 0});
    EXPECT_EQ(ReadFileBytes(f.data.File("Resumes.dat")), line);
    f.downloads.ResumeUser(later.info);
    // Listed until it is done, then gone at once.
    EXPECT_EQ(ReadFileBytes(f.data.File("Resumes.dat")), line);
    ASSERT_TRUE(WaitUntil([&] { return f.events.contains("done song.mp3"); }, 10000));
    EXPECT_TRUE(ReadFileBytes(f.data.File("Resumes.dat")).isEmpty());
    EXPECT_EQ(ReadFileBytes(local), song);
    EXPECT_EQ(f.downloads.Model()->Count(), 1);
    EXPECT_EQ(f.ui.Count("AskSaveFile"), 0);
}

TEST(Downloads, TwoResumeLinesOfOneNickAreBothTakenUp) {
    DownloadFixture f;
    Peer peer("127.0.0.1", "eve");
    const QByteArray a = PatternBytes(1000, 1), b = PatternBytes(2000, 2);
    const TDownloadSource sa = peer.Share("a.mp3", a), sb = peer.Share("b.mp3", b);
    TResumeList saved(f.downloads.ResumeList().FileName());
    saved.Add("eve", f.saves.File("a.mp3"), sa.Path + "a.mp3", "1000");
    saved.Add("zed", f.saves.File("z.mp3"), sa.Path + "z.mp3", "5");
    saved.Add("eve", f.saves.File("b.mp3"), sb.Path + "b.mp3", "2000");
    f.downloads.ResumeUser(peer.info);
    ASSERT_TRUE(WaitUntil([&] { return f.AllEnded() && f.events.filter("done").size() == 2; }));
    EXPECT_EQ(ReadFileBytes(f.saves.File("a.mp3")), a);
    EXPECT_EQ(ReadFileBytes(f.saves.File("b.mp3")), b);
    EXPECT_EQ(f.downloads.ResumeList().ReadLines().size(), 1);
    EXPECT_TRUE(f.downloads.ResumeList().ReadLines().first().startsWith("zed\t"));
}

// What the downloading side makes of odd answers from a peer.
TEST(Downloads, PeerAnswers) {
    struct Case {
        const char* name;
        QByteArray existing; // partial file before
        QByteArray answer;   // everything the peer sends, in one write
        QByteArray expected; // the song, or the partial file when it does not complete
        QString endState;    // the event that ends the attempt
        QString rowText;
    };
    const QByteArray song = PatternBytes(100, 5);
    const QList<Case> cases = {
        {"acceptance and data in one read", "", Accept(100) + song, song, "done", "Done"},
        {"more bytes than announced", "", Accept(100) + song + "trailing junk", song, "done",
         "Done"},
        {"resumed, rest in one read", song.left(40), Accept(100) + song.mid(40), song, "done",
         "Done"},
        {"file already complete", song, Accept(100), song, "done", "Done"},
        {"refusal followed by junk", "", QByteArray("\x02") + FF + "junk", "", "waiting",
         "Waiting for fay's free slot"},
        {"acceptance not decimal", "",
         "\x01"
         "1x0" +
             FE + "3" + FF + song,
         "", "waiting", "Waiting for fay's free slot"},
        // The listed size is what was asked for: a bigger announcement is refused before a byte
        // is written, and the partial file goes.
        {"announced more than listed", "", Accept(2000000000) + song + song, QByteArray(),
         "aborted", "Aborted: Peer announced more than the listed size"},
    };
    for (const Case& c : cases) {
        DownloadFixture f;
        f.downloads.SetStallTimeoutMs(300);
        FakeUploadServer peer;
        peer.Answer = [&](const QByteArray&) { return c.answer; };
        const QString local = f.saves.File("x.mp3");
        if (!c.existing.isNull()) f.saves.Write("x.mp3.part", c.existing);
        TDownloadSource src =
            SourceFromRemotePath({"fay", "127.0.0.1", peer.PortText(), 0}, "\\m\\x.mp3", "100");
        ASSERT_TRUE(f.downloads.Download(src, local)) << c.name;
        ASSERT_TRUE(WaitUntil(
            [&] { return f.AllEnded() && f.events.contains(c.endState + " x.mp3"); }, 5000))
            << c.name;
        EXPECT_TRUE(f.RateAt(0).startsWith(c.rowText)) << c.name << " " << f.RateAt(0).toStdString();
        if (c.endState == "done") {
            EXPECT_EQ(ReadFileBytes(local), c.expected) << c.name;
        } else {
            EXPECT_FALSE(QFileInfo::exists(local)) << c.name;
            EXPECT_EQ(QFileInfo::exists(local + ".part"), !c.expected.isNull()) << c.name;
            EXPECT_EQ(ReadFileBytes(local + ".part"), c.expected) << c.name;
        }
        ASSERT_EQ(peer.Requests.size(), 1) << c.name;
        EXPECT_EQ(peer.Requests[0], "\x02" + QByteArray::number(c.existing.size()) + "\\m\\x.mp3")
            << c.name;
    }
}

namespace {
// The offset a song request asks for.
qint64 RequestOffset(const QByteArray& request) {
    qsizetype i = 1;
    while (i < request.size() && std::isdigit(static_cast<unsigned char>(request[i])))
        ++i;
    return request.mid(1, i - 1).toLongLong();
}
} // namespace

// A peer that closes half-way or goes silent: the row says so at once (no question), the
// download waits and is tried again from where it stopped while the peer stays online, and the
// song ends byte-identical.
TEST(Downloads, LostAndSilentPeersAreRetriedWithoutAQuestion) {
    struct Case {
        const char* name;
        bool close;      // the peer closes after its part; otherwise it stays silent
        int stallMs;     // a close must be noticed long before this
        QString reason;  // the waiting row's text begins with it
    };
    const QList<Case> cases = {
        {"closed half-way", true, 600000, "Peer closed the connection at 50 %"},
        {"silent half-way", false, 300, "No data from hal for 1 s"},
    };
    const QByteArray song = PatternBytes(100000, 9);
    for (const Case& c : cases) {
        DownloadFixture f;
        f.downloads.SetStallTimeoutMs(c.stallMs);
        f.downloads.SetRetryBaseMs(50);
        FakeUploadServer peer;
        peer.CloseAfterAnswer = c.close;
        peer.Answer = [&](const QByteArray& request) {
            // The first attempt gets half the song, the retry the rest.
            const qint64 from = RequestOffset(request);
            return Accept(song.size()) + (from == 0 ? song.left(50000) : song.mid(from));
        };
        QStringList rates;
        QObject::connect(&f.downloads, &TDownloads::DownloadChanged,
                         [&](const QString& state, const QString&, const QString&,
                             const QString& rate, const QString&) {
                             if (state == "waiting") rates << rate;
                         });
        const QString local = f.saves.File("h.mp3");
        TDownloadSource src = SourceFromRemotePath({"hal", "127.0.0.1", peer.PortText(), 0},
                                                   "\\m\\h.mp3", QString::number(song.size()));
        ASSERT_TRUE(f.downloads.Download(src, local)) << c.name;
        ASSERT_TRUE(WaitUntil([&] { return !rates.isEmpty(); }, 10000)) << c.name;
        EXPECT_TRUE(rates.first().startsWith(c.reason)) << c.name << " " << rates.first().toStdString();
        EXPECT_TRUE(rates.first().contains("retry in")) << c.name;
        ASSERT_TRUE(WaitUntil([&] { return f.events.contains("done h.mp3"); }, 10000)) << c.name;
        EXPECT_EQ(ReadFileBytes(local), song) << c.name;
        ASSERT_GE(peer.Requests.size(), 2) << c.name;
        EXPECT_EQ(RequestOffset(peer.Requests[1]), 50000) << c.name;
        EXPECT_EQ(f.ui.Count("AskYesNo"), 0) << c.name;
        EXPECT_TRUE(f.downloads.ResumeList().ReadLines().isEmpty()) << c.name;
    }
}

// The waits between tries: 30 s, 1 min, 2 min ... at most 10 min.
TEST(Downloads, RetryWaitsGrowToTenMinutes) {
    const QList<std::pair<int, qint64>> table = {
        {0, 30000}, {1, 60000}, {2, 120000}, {3, 240000}, {4, 480000}, {5, 600000}, {60, 600000}};
    for (const auto& [tries, wait] : table)
        EXPECT_EQ(TDownloads::RetryWaitMs(30000, tries), wait) << tries;
}

// A waiting row is tried again at once when its peer logs in again or the person asks, without
// waiting out its time.
TEST(Downloads, ALoginOrResumeNowRetriesAWaitingRowAtOnce) {
    DownloadFixture f;
    f.downloads.SetRetryBaseMs(600000);
    FakeUploadServer refusing;
    refusing.Answer = [](const QByteArray&) { return QByteArray("\x02") + FF; };
    QStringList waits;
    QObject::connect(&f.downloads, &TDownloads::DownloadChanged,
                     [&](const QString& state, const QString&, const QString&,
                         const QString& rate, const QString&) {
                         if (state == "waiting") waits << rate;
                     });
    const QString local = f.saves.File("r.mp3");
    const TPeerInfo peer{"rex", "127.0.0.1", refusing.PortText(), 0};
    ASSERT_TRUE(f.downloads.Download(SourceFromRemotePath(peer, "\\m\\r.mp3", "10"), local));
    ASSERT_TRUE(WaitUntil([&] { return waits.size() == 1; }));
    EXPECT_EQ(waits.first(), "Waiting for rex's free slot, retry in 00:10:00");
    EXPECT_EQ(f.downloads.StateAt(0), "waiting");
    f.downloads.ResumeUser(peer);
    ASSERT_TRUE(WaitUntil([&] { return waits.size() == 2; }));
    ASSERT_TRUE(f.downloads.ResumeNow(local));
    ASSERT_TRUE(WaitUntil([&] { return waits.size() == 3; }));
    EXPECT_EQ(refusing.Requests.size(), 3);
    EXPECT_EQ(f.downloads.Model()->Count(), 1);
    EXPECT_EQ(f.ui.Count("AskYesNo"), 0);
}

TEST(Downloads, SaveDialogAndFileInUse) {
    DownloadFixture f;
    FakeUploadServer mute;
    const TPeerInfo ivy{"ivy", "127.0.0.1", mute.PortText(), 0};
    TDownloadSource src = SourceFromRemotePath(ivy, "\\m\\y.mp3", "10");
    const QString busy = f.saves.File("busy.mp3");
    TTcpDownload* first = f.downloads.Download(src, busy);
    ASSERT_TRUE(first);
    // The chosen file is being downloaded already: the person is told and asked again.
    f.ui.saveFileAnswers = {busy, f.saves.File("free.mp3")};
    TTcpDownload* d =
        f.downloads.Download(SourceFromRemotePath(ivy, "\\m\\..\\x/z.mp3", "10"), QString());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->LocalFile(), f.saves.File("free.mp3"));
    EXPECT_EQ(f.ui.Messages(),
              QStringList{"The file " + busy + " is in use. Please choose another file name."});
    // A name from the peer never carries a folder into the proposal.
    EXPECT_EQ(f.ui.calls.first().args.value(2), "z.mp3");
    EXPECT_EQ(f.ui.calls.first().args.value(3), "MP3 Files (*.mp3)");
    // The same song asked for again joins its row, without a dialog.
    const qsizetype asked = f.ui.calls.size();
    EXPECT_EQ(f.downloads.Download(src, QString()), first);
    EXPECT_EQ(f.downloads.Download(src, f.saves.File("elsewhere.mp3")), first);
    EXPECT_EQ(f.ui.calls.size(), asked);
    EXPECT_EQ(f.downloads.Model()->Count(), 2);
    // Two downloads never append to one file.
    EXPECT_EQ(f.downloads.Download(SourceFromRemotePath(ivy, "\\m\\w.mp3", "10"), busy), nullptr);
    EXPECT_FALSE(f.downloads.LastError().isEmpty());
}

TEST(Downloads, UniqueAndRandomizedNames) {
    DownloadFixture f;
    FakeUploadServer mute;
    TDownloadSource src =
        SourceFromRemotePath({"jo", "127.0.0.1", mute.PortText(), 0}, "\\m\\s.mp3", "10");
    const QString folder = f.saves.Path();
    EXPECT_EQ(f.downloads.FindUniqueFileName(folder, "s.mp3"), folder + "s.mp3");
    ASSERT_TRUE(f.downloads.Download(src, folder + "s.mp3"));
    const QString other = f.downloads.FindUniqueFileName(folder, "s.mp3");
    EXPECT_TRUE(QRegularExpression("/s[0-9]{1,3}\\.mp3$").match(other).hasMatch())
        << other.toStdString();
    // Neither a folder nor a hidden name comes from the peer's name.
    EXPECT_EQ(f.downloads.FindUniqueFileName(folder, "../up.mp3"), folder + "up.mp3");

    QString noDot = "/x/y/song";
    RandomizeFileName(noDot);
    EXPECT_TRUE(QRegularExpression("^/x/y/[0-9]{1,3}song$").match(noDot).hasMatch())
        << noDot.toStdString();
    QString dottedFolder = "/x.y/song";
    RandomizeFileName(dottedFolder);
    EXPECT_TRUE(QRegularExpression("^/x\\.y/[0-9]{1,3}song$").match(dottedFolder).hasMatch())
        << dottedFolder.toStdString();
}
