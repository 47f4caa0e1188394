#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include "TransferTestUtil.h"
#include "base/IniFile.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "library/LibraryService.h"
#include "library/LocalSongs.h"
#include "library/WirePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <cctype>

#include <gtest/gtest.h>

#include <unistd.h>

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
        EXPECT_TRUE(f.RateAt(0).startsWith(c.rowText))
            << c.name << " " << f.RateAt(0).toStdString();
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
        bool close;     // the peer closes after its part; otherwise it stays silent
        int stallMs;    // a close must be noticed long before this
        QString reason; // the waiting row's text begins with it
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
        EXPECT_TRUE(rates.first().startsWith(c.reason))
            << c.name << " " << rates.first().toStdString();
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
    const QList<std::pair<int, qint64>> table = {{0, 30000},  {1, 60000},  {2, 120000}, {3, 240000},
                                                 {4, 480000}, {5, 600000}, {60, 600000}};
    for (const auto& [tries, wait] : table)
        EXPECT_EQ(TDownloads::RetryWaitMs(30000, tries), wait) << tries;
}

// A waiting row is tried again at once when its peer logs in again (under a new address) or the
// person asks, without waiting out its time; the directory naming the peer again as it was does
// not cut the wait short.
TEST(Downloads, ALoginOrResumeNowRetriesAWaitingRowAtOnce) {
    DownloadFixture f;
    f.downloads.SetRetryBaseMs(600000);
    FakeUploadServer refusing, back;
    for (FakeUploadServer* s : {&refusing, &back})
        s->Answer = [](const QByteArray&) { return QByteArray("\x02") + FF; };
    QStringList waits;
    QObject::connect(&f.downloads, &TDownloads::DownloadChanged,
                     [&](const QString& state, const QString&, const QString&, const QString& rate,
                         const QString&) {
                         if (state == "waiting") waits << rate;
                     });
    const QString local = f.saves.File("r.mp3");
    const TPeerInfo peer{"rex", "127.0.0.1", refusing.PortText(), 0};
    ASSERT_TRUE(f.downloads.Download(SourceFromRemotePath(peer, "\\m\\r.mp3", "10"), local));
    ASSERT_TRUE(WaitUntil([&] { return waits.size() == 1; }));
    EXPECT_EQ(waits.first(), "Waiting for rex's free slot, retry in 00:10:00");
    EXPECT_EQ(f.downloads.StateAt(0), "waiting");
    f.downloads.ResumeUser(peer);
    EXPECT_EQ(f.downloads.StateAt(0), "waiting");
    f.downloads.ResumeUser({"rex", "127.0.0.1", back.PortText(), 0});
    EXPECT_EQ(f.downloads.StateAt(0), "connecting");
    ASSERT_TRUE(WaitUntil([&] { return waits.size() == 2; }));
    ASSERT_TRUE(f.downloads.ResumeNow(local));
    ASSERT_TRUE(WaitUntil([&] { return waits.size() == 3; }));
    EXPECT_EQ(refusing.Requests.size(), 1);
    EXPECT_EQ(back.Requests.size(), 2);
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

// A save folder that cannot take the song is refused with its reason and the dialog is shown
// again in it; the same answer twice (a front end that cannot choose) adds no row. /proc takes no
// file, not even root's.
TEST(Downloads, ASaveFolderThatCannotBeWrittenIsSaidAndAskedAgain) {
    DownloadFixture f;
    FakeUploadServer mute;
    const TPeerInfo ivy{"ivy", "127.0.0.1", mute.PortText(), 0};
    struct Case {
        QString folder;
        const char* reason;
    } cases[] = {{"/proc", "cannot write in folder: /proc"},
                 {f.saves.File("gone"), "no such folder: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        f.ui.calls.clear();
        const QString refused = c.folder + "/song.mp3";
        f.ui.saveFileAnswers = {refused, f.saves.File(QFileInfo(c.folder).fileName() + ".mp3")};
        TTcpDownload* d = f.downloads.Download(
            SourceFromRemotePath(ivy, ("\\m\\" + QFileInfo(c.folder).fileName() + ".mp3").toUtf8(),
                                 "10"),
            QString());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->LocalFile(), f.saves.File(QFileInfo(c.folder).fileName() + ".mp3"));
        ASSERT_EQ(f.ui.Messages().size(), 1);
        EXPECT_TRUE(f.ui.Messages()[0].contains(QLatin1String(c.reason)))
            << f.ui.Messages()[0].toStdString();
        // The dialog came back where it was, not in the folder that was refused.
        QStringList starts;
        for (const auto& call : f.ui.calls)
            if (call.kind == "AskSaveFile") starts << call.args.value(1);
        ASSERT_EQ(starts.size(), 2);
        EXPECT_EQ(starts[1], starts[0]);
    }
    const int rows = f.downloads.Model()->Count();
    f.ui.calls.clear();
    f.ui.saveFileAnswers = {"/proc/a.mp3", "/proc/a.mp3"};
    EXPECT_EQ(f.downloads.Download(SourceFromRemotePath(ivy, "\\m\\a.mp3", "10"), QString()),
              nullptr);
    EXPECT_EQ(f.downloads.LastError(), "cannot write in folder: /proc");
    EXPECT_EQ(f.ui.Messages().size(), 2);
    EXPECT_EQ(f.downloads.Model()->Count(), rows);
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

// Quitting half-way keeps every row: the next start lists them as "Resume Later", and they
// continue by themselves when their peer is online, ending byte-identical.
TEST(Downloads, QuittingHalfWayKeepsEveryRowForTheNextStart) {
    TempDataFolder data;
    TempFolder saves;
    const QByteArray a = PatternBytes(300000, 31), b = PatternBytes(200000, 32);
    Peer peer("127.0.0.1", "kit");
    const TDownloadSource sa = peer.Share("a.mp3", a), sb = peer.Share("b.mp3", b);
    FakeUploadServer stalling; // half of a, then nothing
    stalling.Answer = [&](const QByteArray&) { return Accept(a.size()) + a.left(150000); };
    {
        TDownloads before;
        before.SetResumeFile(data.File("Resumes.dat"));
        before.SetMaxSimDownloads(1);
        TDownloadSource first = sa;
        first.User.Port = stalling.PortText();
        ASSERT_TRUE(before.Download(first, saves.File("a.mp3")));
        ASSERT_TRUE(before.Download(sb, saves.File("b.mp3"))); // queued behind it
        ASSERT_TRUE(
            WaitUntil([&] { return QFileInfo(saves.File("a.mp3.part")).size() == 150000; }));
        EXPECT_EQ(before.ResumeList().ReadLines().size(), 2);
    }
    // Nothing partial under a song's name; both rows in Resumes.dat.
    EXPECT_FALSE(QFileInfo::exists(saves.File("a.mp3")));
    EXPECT_FALSE(QFileInfo::exists(saves.File("b.mp3")));
    EXPECT_EQ(TResumeList(data.File("Resumes.dat")).ReadLines().size(), 2);

    TDownloads after;
    QStringList done;
    QObject::connect(&after, &TDownloads::DownloadChanged,
                     [&](const QString& state, const QString& path, const QString&, const QString&,
                         const QString&) {
                         if (state == "done") done << QFileInfo(path).fileName();
                     });
    after.SetResumeFile(data.File("Resumes.dat"));
    ASSERT_EQ(after.Model()->Count(), 2);
    EXPECT_EQ(after.StateAt(0), "resumelater");
    EXPECT_EQ(after.StateAt(1), "resumelater");
    EXPECT_EQ(after.LocalFileAt(0), saves.File("a.mp3"));
    EXPECT_EQ(after.Model()->CellAt(0, TTcpDownload::ColPercent), "50 %");
    EXPECT_EQ(after.Model()->CellAt(0, TTcpDownload::ColUser), "kit");
    after.ResumeUser(peer.info);
    ASSERT_TRUE(WaitUntil([&] { return done.size() == 2; }, 10000));
    EXPECT_EQ(ReadFileBytes(saves.File("a.mp3")), a);
    EXPECT_EQ(ReadFileBytes(saves.File("b.mp3")), b);
    EXPECT_TRUE(after.ResumeList().ReadLines().isEmpty());
    EXPECT_EQ(after.Model()->Count(), 2);
}

// Every state with every action: what the action returns, the row's state after it, whether the
// partial file stays, and how many lines Resumes.dat keeps.
TEST(Downloads, StatesAndActions) {
    enum Action { Resume, Abort, Remove, Clear, Later };
    struct Case {
        const char* state; // made first: resumelater, waiting, done or aborted
        Action action;
        bool result;   // ResumeNow/RemoveDownload's answer, ClearFinished's count > 0
        QString after; // state of the row after; empty: no row
        bool partKept;
        int resumeLines;
    };
    const QList<Case> cases = {
        {"resumelater", Resume, true, "connecting", true, 1},
        {"resumelater", Abort, true, "aborted", false, 0},
        {"resumelater", Remove, true, "", true, 0},
        {"resumelater", Clear, false, "resumelater", true, 1},
        {"waiting", Resume, true, "connecting", true, 1},
        {"waiting", Abort, true, "aborted", false, 0},
        {"waiting", Remove, true, "", true, 0},
        {"waiting", Later, true, "resumelater", true, 1},
        {"waiting", Clear, false, "waiting", true, 1},
        {"done", Resume, false, "done", false, 0},
        {"done", Remove, true, "", false, 0},
        {"done", Clear, true, "", false, 0},
        {"aborted", Resume, false, "aborted", false, 0},
        {"aborted", Clear, true, "", false, 0},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.state) + " " + std::to_string(int(c.action));
        DownloadFixture f;
        f.downloads.SetCheckCompleted(false);
        f.downloads.SetStallTimeoutMs(200);
        f.downloads.SetRetryBaseMs(600000);
        FakeUploadServer peer; // says nothing unless the case is "done"
        if (QString(c.state) == "done")
            peer.Answer = [](const QByteArray&) { return Accept(10) + QByteArray(10, 'x'); };
        const QString local = f.saves.File("s.mp3");
        if (QString(c.state) != "done") f.saves.Write("s.mp3.part", "part");
        ASSERT_TRUE(f.downloads.Download(
            SourceFromRemotePath({"sal", "127.0.0.1", peer.PortText(), 0}, "\\m\\s.mp3", "10"),
            local))
            << name;
        if (QString(c.state) == "resumelater") f.downloads.AbortDownload(local, true);
        if (QString(c.state) == "aborted") f.downloads.AbortDownload(local, false);
        ASSERT_TRUE(WaitUntil([&] { return f.downloads.StateAt(0) == c.state && f.AllEnded(); }))
            << name << " " << f.downloads.StateAt(0).toStdString();
        bool result = false;
        switch (c.action) {
        case Resume:
            result = f.downloads.ResumeNow(local);
            break;
        case Abort:
            f.downloads.AbortDownload(local, false);
            result = true;
            break;
        case Later:
            f.downloads.AbortDownload(local, true);
            result = true;
            break;
        case Remove:
            result = f.downloads.RemoveDownload(local);
            break;
        case Clear:
            result = f.downloads.ClearFinished() > 0;
            break;
        }
        EXPECT_EQ(result, c.result) << name;
        if (c.after.isEmpty())
            EXPECT_EQ(f.downloads.Model()->Count(), 0) << name;
        else
            EXPECT_EQ(f.downloads.StateAt(0), c.after) << name;
        EXPECT_EQ(QFileInfo::exists(local + ".part"), c.partKept) << name;
        EXPECT_EQ(f.downloads.ResumeList().ReadLines().size(), c.resumeLines) << name;
        // A done song's file stays whatever happens to its row.
        if (QString(c.state) == "done") EXPECT_EQ(ReadFileBytes(local), QByteArray(10, 'x'));
        EXPECT_EQ(f.ui.Count("AskYesNo"), 0) << name;
    }
}

// Right after a resume the rate counts only what this connection brought, not the bytes that
// were on disk before it.
TEST(Downloads, TheRateCountsOnlyThisConnectionsBytes) {
    DownloadFixture f;
    f.downloads.SetInfoIntervalMs(50);
    const QByteArray song = PatternBytes(2000000, 8);
    f.saves.Write("big.mp3.part", song.left(1999000));
    FakeUploadServer peer; // sends 500 bytes of the 1,000 still missing, then nothing
    peer.Answer = [&](const QByteArray&) { return Accept(song.size()) + song.mid(1999000, 500); };
    const QString local = f.saves.File("big.mp3");
    ASSERT_TRUE(
        f.downloads.Download(SourceFromRemotePath({"ray", "127.0.0.1", peer.PortText(), 0},
                                                  "\\m\\big.mp3", QString::number(song.size())),
                             local));
    ASSERT_TRUE(WaitUntil([&] { return f.RateAt(0).endsWith(" kb/s"); }));
    // 500 bytes in about one refresh interval (50 ms): some 10 kb/s. Counting the bytes on disk
    // would say some 4000 times that.
    EXPECT_LE(f.RateAt(0).section(' ', 0, 0).toDouble(), 20.0) << f.RateAt(0).toStdString();
    EXPECT_EQ(f.downloads.Model()->CellAt(0, TTcpDownload::ColPercent), "100 %");
}

// With the save folder inside the shared folder and the folder watched, half a song is never
// listed: not by a full scan while it arrives, not by the watch while it stalls; the whole song is
// listed once, at its full size.
TEST(Downloads, APartialDownloadIsNeverShared) {
    TempDataFolder data;
    TempFolder shared;
    LibrarySettings quick;
    quick.QuietMs = 200;
    LibraryService library(quick);
    int scans = 0;
    QObject::connect(&library, &LibraryService::ScanFinished, [&](int, int) { ++scans; });
    library.Scan(shared.Path(), "me");
    ASSERT_TRUE(WaitUntil([&] { return scans == 1; }, 30000));
    QByteArrayList listed;
    QObject::connect(&library, &LibraryService::SongsReplaced, [&](const TLocalSongs* songs) {
        if (!songs) return;
        for (const QByteArray& line : songs->Songs.Lines())
            if (line.contains("tune")) listed << line;
    });

    TIniFile ini(data.File("Quaver.ini"));
    ini.WriteString("Options", "SaveDir", shared.Path());
    TDownloads downloads;
    downloads.SetSettings(&ini);
    downloads.SetResumeFile(data.File("Resumes.dat"));
    downloads.SetStallTimeoutMs(1000);
    downloads.SetRetryBaseMs(50);
    const QByteArray song = QByteArray::fromHex("FFFB9064") + PatternBytes(200000, 3);
    FakeUploadServer peer; // half the song, silence, and the rest when asked again
    peer.Answer = [&](const QByteArray&) {
        return Accept(song.size()) +
               (peer.Requests.size() == 1 ? song.left(100000) : song.mid(100000));
    };
    ASSERT_TRUE(
        downloads.Download(SourceFromRemotePath({"tia", "127.0.0.1", peer.PortText(), 0},
                                                "C:\\m\\tune.mp3", QString::number(song.size())),
                           QString()));
    const QString part = shared.File("tune.mp3.part");
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(part).size() == 100000; }));
    library.Scan(shared.Path(), "me");
    ASSERT_TRUE(WaitUntil([&] { return scans == 2; }, 30000));
    EXPECT_FALSE(ReadFileBytes(data.File("SharedDB.dat")).contains("tune"));

    ASSERT_TRUE(WaitUntil([&] { return !listed.isEmpty(); }, 15000));
    EXPECT_EQ(ReadFileBytes(shared.File("tune.mp3")), song);
    for (const QByteArray& line : listed)
        EXPECT_TRUE(line.contains("tune.mp3\t" + QByteArray::number(song.size()) + "\t"))
            << line.toStdString();
    EXPECT_TRUE(ReadFileBytes(data.File("SharedDB.dat")).contains("tune.mp3"));
}

// Resumes.dat of an older version: a partial file under the song's name is continued and keeps
// that name; a song already whole is done at once, never asked for again nor hidden as a
// partial file; a line naming a link is never written through.
TEST(Downloads, OlderResumeLinesAreTakenUpSafely) {
    DownloadFixture f;
    TempFolder outside;
    Peer peer("127.0.0.1", "old");
    const QByteArray a = PatternBytes(5000, 61), b = PatternBytes(6000, 62);
    const TDownloadSource sa = peer.Share("a.mp3", a), sb = peer.Share("b.mp3", b);
    const QString victim = outside.Write("victim.mp3", "mine");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                        QFile::encodeName(f.saves.File("c.mp3")).constData()),
              0);
    f.saves.Write("a.mp3", a.left(2000));
    f.saves.Write("b.mp3", b);
    TResumeList old(f.data.File("Resumes.dat"));
    old.Add("old", f.saves.File("a.mp3"), sa.Path + "a.mp3", "5000");
    old.Add("old", f.saves.File("b.mp3"), sb.Path + "b.mp3", "6000");
    old.Add("old", f.saves.File("c.mp3"), sa.Path + "a.mp3", "5000");

    TDownloads later;
    later.SetResumeFile(f.data.File("Resumes.dat"));
    ASSERT_EQ(later.Model()->Count(), 3);
    EXPECT_EQ(later.StateAt(1), "done");
    EXPECT_EQ(later.ResumeList().ReadLines().size(), 2);
    later.ResumeUser(peer.info);
    ASSERT_TRUE(WaitUntil([&] { return later.StateAt(0) == "done"; }, 10000));
    EXPECT_EQ(ReadFileBytes(f.saves.File("a.mp3")), a);
    EXPECT_EQ(ReadFileBytes(f.saves.File("b.mp3")), b);
    EXPECT_EQ(ReadFileBytes(victim), "mine");
    EXPECT_NE(later.StateAt(2), "done");
    EXPECT_EQ(later.ResumeList().ReadLines().size(), 1);
}
