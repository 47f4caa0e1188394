// A whole network on one machine: a directory server and console clients on their own loopback
// addresses, each with its own data folder and a shared folder of generated songs. Each test
// uses its own addresses, so tests may run side by side although the UDP port is fixed.
#include "e2e/E2eProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

using Fields = QList<QByteArray>;

// Whether a download line reports the end state for the path.
auto DownloadIs(const QByteArray& state, const QString& path) {
    return [state, path = path.toUtf8()](const Fields& f) {
        return f.value(1) == state && f.value(2) == path;
    };
}

// The song line number of a file in a user's list, 0 when missing.
int FileNumber(Program& p, const QByteArray& nick, const QByteArray& name) {
    for (const Fields& f : p.List("files\t" + nick, "files"))
        if (f.value(3).endsWith("\\\\" + name)) return f.value(2).toInt();
    return 0;
}

TEST(NetworkTest, ThreeClientsSeeEachOtherSearchDownloadBrowseAndTalk) {
    DirectoryServer server;
    ASSERT_NE(server.port, 0);
    Peer ann("ann", "127.0.0.2"), bob("bob", "127.0.0.3"), cat("cat", "127.0.0.4");
    struct Song {
        Peer* owner;
        const char* name;
        int kbps;
        int hz;
    };
    const Song songs[] = {
        {&ann, "Alpha Own.mp3", 128, 44100},   // the searcher's own: never a result
        {&bob, "Alpha Song.mp3", 128, 44100},  // exactly at both minimums
        {&bob, "Alpha Low.mp3", 64, 22050},    // below both
        {&bob, "Alpha Thin.mp3", 96, 44100},   // bit rate below
        {&bob, "Beta Tune.mp3", 160, 48000},   // other words
        {&cat, "Alpha Remix.mp3", 192, 48000}, // above both
        {&cat, "Alpha Radio.mp3", 128, 32000}, // frequency below
    };
    QMap<QByteArray, QByteArray> bytes; // "nick/name" -> file bytes
    quint32 seed = 1;
    for (const Song& s : songs) {
        const QByteArray b = MakeMp3(s.owner->shared.File(s.name), s.kbps, s.hz, 1.5, seed++);
        ASSERT_FALSE(b.isEmpty()) << s.name;
        bytes.insert(s.owner->nick + '/' + s.name, b);
    }
    for (Peer* p : {&ann, &bob, &cat}) {
        p->WriteHome(server.port);
        ASSERT_NO_FATAL_FAILURE(p->Start());
    }

    // Everyone sees everyone at the address and upload port each one has.
    for (Peer* p : {&ann, &bob, &cat}) {
        QMap<QByteArray, Fields> seen;
        ASSERT_TRUE(WaitUntil([&] { return (seen = p->program->Users()).size() == 3; }, 60000))
            << p->nick.constData() << " sees " << seen.size();
        for (Peer* q : {&ann, &bob, &cat}) {
            EXPECT_EQ(seen[q->nick].value(2), q->bind.toUtf8());
            EXPECT_EQ(seen[q->nick].value(3).toInt(), q->uploadPort);
            EXPECT_EQ(seen[q->nick].value(6), "DSL");
        }
    }

    // A search for "alpha" of at least 128 kb/s and 44 kHz finds one song on each of the others.
    ann.program->Send("search\talpha\t128\t44\t0\t100");
    QSet<QByteArray> found;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const Fields& f : ann.program->List("results", "results"))
                found.insert(f.value(2) + '/' + f.value(3));
            return found.size() >= 2;
        },
        60000));
    // Each peer answers in one go, so nothing else is on its way.
    Fields remix;
    for (const Fields& f : ann.program->List("results", "results")) {
        found.insert(f.value(2) + '/' + f.value(3));
        if (f.value(3) == "Alpha Remix.mp3") remix = f;
    }
    EXPECT_EQ(found, QSet<QByteArray>({"bob/Alpha Song.mp3", "cat/Alpha Remix.mp3"}));
    ASSERT_EQ(remix.size(), 8);
    EXPECT_EQ(remix[4].toLongLong(), bytes["cat/Alpha Remix.mp3"].size());
    EXPECT_EQ(remix[5], "192");
    EXPECT_EQ(remix[6], "48");

    // The result downloads byte for byte.
    TempFolder downloads;
    const QString remixPath = downloads.File("remix.mp3");
    ann.program->Send("download\t" + remix[1] + '\t' + remixPath.toUtf8());
    ASSERT_FALSE(ann.program->WaitFor("download\t", DownloadIs("done", remixPath)).isEmpty());
    EXPECT_EQ(ReadFileBytes(remixPath), bytes["cat/Alpha Remix.mp3"]);

    // bob's file list: every shared song, and a chosen line downloads byte for byte.
    ann.program->Send("browse\tbob");
    EXPECT_EQ(ann.program->WaitFor("files\tbob\t").value(2), "4");
    const int beta = FileNumber(*ann.program, "bob", "Beta Tune.mp3");
    ASSERT_GT(beta, 0);
    const QString betaPath = downloads.File("beta.mp3");
    ann.program->Send("getfile\tbob\t" + QByteArray::number(beta) + '\t' + betaPath.toUtf8());
    ASSERT_FALSE(ann.program->WaitFor("download\t", DownloadIs("done", betaPath)).isEmpty());
    EXPECT_EQ(ReadFileBytes(betaPath), bytes["bob/Beta Tune.mp3"]);

    // Private messages both ways, with text beyond ASCII.
    ann.program->Send("msg\tcat\thello cat, grüße");
    EXPECT_EQ(cat.program->WaitFor("message\t"), Fields({"message", "ann", "hello cat, grüße"}));
    cat.program->Send("msg\tann\thi ann");
    EXPECT_EQ(ann.program->WaitFor("message\t"), Fields({"message", "cat", "hi ann"}));

    for (Peer* p : {&ann, &bob, &cat})
        EXPECT_EQ(p->program->Quit(), 0) << p->nick.constData();
}

TEST(NetworkTest, DownloadBrokenByAStoppedPeerResumesWhenThePeerReturns) {
    DirectoryServer server;
    ASSERT_NE(server.port, 0);
    Peer ann("ann", "127.0.1.2"), bob("bob", "127.0.1.3");
    // A long song (frames of one short one, repeated) keeps the transfer running long enough
    // to stop bob in the middle of it.
    const QByteArray frames = MakeMp3(bob.shared.File("part.mp3"), 320, 44100, 4, 7);
    ASSERT_FALSE(frames.isEmpty());
    QFile::remove(bob.shared.File("part.mp3"));
    const QByteArray song = frames.repeated(qsizetype(64 * 1024 * 1024 / frames.size()));
    bob.shared.Write("Long Song.mp3", song);
    for (Peer* p : {&ann, &bob}) {
        p->WriteHome(server.port);
        ASSERT_NO_FATAL_FAILURE(p->Start());
    }
    ASSERT_TRUE(WaitUntil([&] { return ann.program->Users().contains("bob"); }, 60000));

    ann.program->Send("search\tlong song\t0\t0\t0\t100");
    const Fields hit = ann.program->WaitFor("result\t");
    ASSERT_EQ(hit.value(3), "Long Song.mp3");
    TempFolder downloads;
    const QString path = downloads.File("long.mp3");
    ann.program->Send("download\t" + hit[1] + '\t' + path.toUtf8());

    // bob stops in the middle of the transfer and dies.
    const QString partFile = path + ".part";
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(partFile).size() > 0; }, 60000));
    bob.program->Freeze();
    const qint64 part = QFileInfo(partFile).size();
    bob.program->Kill();
    ASSERT_LT(part, song.size()) << "the transfer ended before bob could be stopped";

    // The broken download waits to be tried again, with what has arrived, never under the
    // song's name.
    ASSERT_FALSE(ann.program->WaitFor("download\t", DownloadIs("waiting", path), 120000).isEmpty());
    EXPECT_GE(QFileInfo(partFile).size(), part);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(ReadFileBytes(ann.home.File("Resumes.dat")).startsWith("bob\t"));

    // bob comes back with a new upload port; the download goes on by itself and completes.
    ASSERT_NO_FATAL_FAILURE(bob.Start());
    ASSERT_FALSE(ann.program->WaitFor("download\t", DownloadIs("done", path), 120000).isEmpty());
    EXPECT_TRUE(ReadFileBytes(path) == song);
    EXPECT_TRUE(ReadFileBytes(ann.home.File("Resumes.dat")).isEmpty());
    EXPECT_EQ(ann.program->Quit(), 0);
}

// The downloading program killed (kill -9) in the middle of a song: the next start lists the
// download again, continues it by itself once its peer is online, and the song ends
// byte-identical; nothing partial ever had the song's name.
TEST(NetworkTest, ADownloadSurvivesAKilledDownloader) {
    DirectoryServer server;
    ASSERT_NE(server.port, 0);
    Peer ann("ann", "127.0.3.2"), bob("bob", "127.0.3.3");
    const QByteArray frames = MakeMp3(bob.shared.File("part.mp3"), 320, 44100, 4, 9);
    ASSERT_FALSE(frames.isEmpty());
    QFile::remove(bob.shared.File("part.mp3"));
    const QByteArray song = frames.repeated(qsizetype(64 * 1024 * 1024 / frames.size()));
    bob.shared.Write("Killed Song.mp3", song);
    for (Peer* p : {&ann, &bob}) {
        p->WriteHome(server.port);
        ASSERT_NO_FATAL_FAILURE(p->Start());
    }
    ASSERT_TRUE(WaitUntil([&] { return ann.program->Users().contains("bob"); }, 60000));
    ann.program->Send("search\tkilled song\t0\t0\t0\t100");
    const Fields hit = ann.program->WaitFor("result\t");
    ASSERT_EQ(hit.value(3), "Killed Song.mp3");
    TempFolder downloads;
    const QString path = downloads.File("killed.mp3");
    ann.program->Send("download\t" + hit[1] + '\t' + path.toUtf8());

    // The sender stops where it stands, and the downloader is killed meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(path + ".part").size() > 0; }, 60000));
    bob.program->Freeze();
    ann.program->Kill();
    bob.program->Kill();
    ASSERT_LT(QFileInfo(path + ".part").size(), song.size())
        << "the transfer ended before it could be stopped";
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(ReadFileBytes(ann.home.File("Resumes.dat")).startsWith("bob\t"));

    ASSERT_NO_FATAL_FAILURE(ann.Start());
    const QList<Fields> rows = ann.program->List("downloads", "downloads");
    ASSERT_EQ(rows.size(), 1);
    // Kept for later, or being tried (or tried already) at the dead peer's old address, which
    // the directory may still list.
    const QByteArray state = rows[0].value(1);
    EXPECT_TRUE(state == "resumelater" || state == "connecting" || state == "waiting")
        << state.constData();
    EXPECT_EQ(rows[0].value(2), path.toUtf8());
    ASSERT_NO_FATAL_FAILURE(bob.Start());
    ASSERT_FALSE(ann.program->WaitFor("download\t", DownloadIs("done", path), 120000).isEmpty());
    EXPECT_TRUE(ReadFileBytes(path) == song);
    EXPECT_FALSE(QFileInfo::exists(path + ".part"));
    EXPECT_TRUE(ReadFileBytes(ann.home.File("Resumes.dat")).isEmpty());
    EXPECT_EQ(ann.program->Quit(), 0);
}

TEST(NetworkTest, FavouritesSurviveARestart) {
    DirectoryServer server;
    ASSERT_NE(server.port, 0);
    Peer ann("ann", "127.0.2.2"), bob("bob", "127.0.2.3"), cat("cat", "127.0.2.4");
    for (Peer* p : {&ann, &bob, &cat}) {
        p->shared.Write("x.mp3", QByteArray());
        p->WriteHome(server.port);
        ASSERT_NO_FATAL_FAILURE(p->Start());
    }
    ASSERT_TRUE(WaitUntil([&] { return ann.program->Users().size() == 3; }, 60000));

    // Marked: bob, cat and dan (offline); cat unmarked again.
    for (const char* line : {"fav\tadd\tbob", "fav\tadd\tcat", "fav\tadd\tdan", "fav\tremove\tcat"})
        ann.program->Send(line);
    auto favs = [&] {
        QSet<QByteArray> nicks;
        for (const Fields& f : ann.program->List("favs", "favs"))
            nicks.insert(f.value(1));
        return nicks;
    };
    EXPECT_EQ(favs(), QSet<QByteArray>({"bob"}));

    EXPECT_EQ(ann.program->Quit(), 0);
    ASSERT_NO_FATAL_FAILURE(ann.Start());
    QSet<QByteArray> after;
    EXPECT_TRUE(WaitUntil([&] { return (after = favs()).contains("bob"); }, 60000));
    EXPECT_EQ(after, QSet<QByteArray>({"bob"}));
    EXPECT_EQ(favs(), QSet<QByteArray>({"bob"}));
}

} // namespace

// A search answer goes only to addresses the directory lists. A user who logged in after the
// answering peer's last keep-alive is learnt of at once, so the answer is not held for long.
TEST(NetworkTest, AUserJustLoggedInIsAnsweredWithinSeconds) {
    DirectoryServer server(300);
    ASSERT_NE(server.port, 0);
    Peer bob("bob", "127.0.31.2"), ann("ann", "127.0.31.1");
    ASSERT_FALSE(MakeMp3(bob.shared.File("Gamma Song.mp3"), 128, 44100, 1.0, 7).isEmpty());
    for (Peer* p : {&bob, &ann}) {
        p->WriteHome(server.port);
        // No keep-alive would come in time to learn of the other user.
        QByteArray ini = ReadFileBytes(p->home.File("Quaver.ini"));
        ini.replace("KeepAliveInterval=500", "KeepAliveInterval=600000");
        p->home.Write("Quaver.ini", ini);
    }
    ASSERT_NO_FATAL_FAILURE(bob.Start());
    ASSERT_NO_FATAL_FAILURE(ann.Start());
    EXPECT_EQ(bob.program->Users().size(), 1);
    QElapsedTimer asked;
    asked.start();
    ann.program->Send("search\tgamma");
    bool found = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const Fields& f : ann.program->List("results", "results"))
                found = found || f.value(3) == "Gamma Song.mp3";
            return found;
        },
        8000));
    std::printf("answered %lld ms after the search\n", qint64(asked.elapsed()));
    EXPECT_EQ(bob.program->Users().size(), 2);
}
