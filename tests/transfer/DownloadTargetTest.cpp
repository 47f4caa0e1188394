// Where a download's bytes go, against names and files a hostile peer or a planted link would
// use: a plain song name inside the save folder, never a hidden file, never a file that is not
// this client's, never through a link.
#include "transfer/DownloadTarget.h"
#include "transfer/Downloads.h"
#include "transfer/TransferListModel.h"

#include "TransferTestUtil.h"
#include "common/TestUtil.h"

#include "base/DataFolder.h"
#include "base/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const QByteArray FF(1, char(0xFF));
const QByteArray FE(1, char(0xFE));

QByteArray Accept(qint64 size) {
    return "\x01" + QByteArray::number(size) + FE + "3" + FF;
}

// Bytes of every file under the folder, links not followed.
qint64 BytesUnder(const QString& folder) {
    qint64 total = 0;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::System | QDir::Hidden))
        if (!f.isSymLink()) total += f.size();
    return total;
}

} // namespace

TEST(DownloadTarget, APeersNameBecomesAPlainSongName) {
    const QString a251(251, 'a');
    const QString e125 = QString(125, QChar(0xE9)); // two bytes each in UTF-8
    const QList<std::pair<QString, QString>> table = {
        {"Song.mp3", "Song.mp3"},
        {"C:\\rain\\.bash_profile", ""}, // no song: refused
        {"C:\\rain\\.hidden.mp3", "hidden.mp3"},
        {"..\\..\\up.mp3", "up.mp3"},
        {"a/b/../c.mp3", "c.mp3"},
        {"...mp3", ""}, // nothing left but dots
        {"x<>:\"|?*.MP3", "x_______.MP3"},
        {QString("bell\x07") + "and\x1b[31m.mp3", "bell_and_[31m.mp3"},
        {QString("osc") + QChar(0x9D) + ".mp3", "osc_.mp3"},
        {"  spaced  .mp3  ", "spaced.mp3"},
        {"song.mp3.exe", ""},
        {"song.mp3.part", ""},
        {QString(300, 'a') + ".mp3", a251 + ".mp3"},
        {QString(200, QChar(0xE9)) + ".mp3", e125 + ".mp3"},
    };
    for (const auto& [remote, local] : table) {
        const QString got = DownloadTarget::LocalNameOf(remote);
        EXPECT_EQ(got, local) << remote.toStdString();
        EXPECT_LE(got.toUtf8().size(), DownloadTarget::MaxNameBytes);
    }
}

TEST(DownloadTarget, TheSaveFolderIsSaveDirElseTheDataFoldersDownloadsNeverHome) {
    TempDataFolder data;
    TIniFile ini(data.File("Quaver.ini"));
    EXPECT_EQ(DownloadTarget::SaveFolder(nullptr), DataFolder::FilePath("downloads/"));
    EXPECT_EQ(DownloadTarget::SaveFolder(&ini), DataFolder::FilePath("downloads/"));
    EXPECT_NE(DownloadTarget::SaveFolder(&ini), QDir::homePath() + '/');
    ini.WriteString("Options", "SaveDir", data.File("mine"));
    EXPECT_EQ(DownloadTarget::SaveFolder(&ini), data.File("mine/"));
}

// A peer's song whose name meets a file the person keeps, or a link planted in the save folder:
// the file (and what a link points to) keeps its bytes; the song goes to a free name, or is
// refused when it was asked for under exactly that name.
TEST(DownloadTarget, FilesAndLinksInTheSaveFolderAreNeverWrittenThrough) {
    enum Plant { OwnFile, HardLink, SymLink };
    struct Case {
        const char* name;
        Plant plant;
        const char* planted; // the name planted in the save folder
        bool chosen;         // the song asked for under "my notes.mp3" itself
        const char* savedAs; // where the song lands; empty: refused
    };
    const QList<Case> cases = {
        {"own file, no path", OwnFile, "my notes.mp3", false, "my notes1.mp3"},
        {"own file, chosen", OwnFile, "my notes.mp3", true, "my notes1.mp3"},
        {"hard link, no path", HardLink, "my notes.mp3", false, "my notes1.mp3"},
        {"hard link as the part file, no path", HardLink, "my notes.mp3.part", false,
         "my notes1.mp3"},
        {"hard link as the part file, chosen", HardLink, "my notes.mp3.part", true, ""},
        {"symlink, no path", SymLink, "my notes.mp3", false, "my notes1.mp3"},
        {"symlink as the part file, chosen", SymLink, "my notes.mp3.part", true, ""},
    };
    const QByteArray mine = "23 bytes of my own text";
    const QByteArray song = PatternBytes(3000, 4);
    for (const Case& c : cases) {
        TempDataFolder data;
        TempFolder saves, outside;
        TIniFile ini(data.File("Quaver.ini"));
        ini.WriteString("Options", "SaveDir", saves.Path());
        TDownloads downloads;
        downloads.SetSettings(&ini);
        downloads.SetResumeFile(data.File("Resumes.dat"));
        downloads.SetCheckCompleted(false);
        const QString victim =
            c.plant == OwnFile ? saves.Write(c.planted, mine) : outside.Write("victim.mp3", mine);
        const QByteArray plantedPath = QFile::encodeName(saves.File(c.planted));
        if (c.plant == HardLink)
            ASSERT_EQ(::link(QFile::encodeName(victim).constData(), plantedPath.constData()), 0);
        if (c.plant == SymLink)
            ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), plantedPath.constData()), 0);

        FakeUploadServer peer;
        peer.Answer = [&](const QByteArray&) { return Accept(song.size()) + song; };
        const TDownloadSource src =
            SourceFromRemotePath({"mal", "127.0.0.1", peer.PortText(), 0}, "C:\\x\\my notes.mp3",
                                 QString::number(song.size()));
        QStringList done;
        QObject::connect(&downloads, &TDownloads::DownloadChanged,
                         [&](const QString& state, const QString& path, const QString&,
                             const QString&, const QString&) {
                             if (state == "done") done << path;
                         });
        TTcpDownload* d =
            downloads.Download(src, c.chosen ? saves.File("my notes.mp3") : QString());
        if (QString(c.savedAs).isEmpty()) {
            EXPECT_EQ(d, nullptr) << c.name;
            EXPECT_FALSE(downloads.LastError().isEmpty()) << c.name;
        } else {
            ASSERT_NE(d, nullptr) << c.name;
            ASSERT_TRUE(WaitUntil([&] { return !done.isEmpty(); })) << c.name;
            EXPECT_EQ(done.first(), saves.File(c.savedAs)) << c.name;
            EXPECT_EQ(ReadFileBytes(saves.File(c.savedAs)), song) << c.name;
        }
        EXPECT_EQ(ReadFileBytes(victim), mine) << c.name;
        EXPECT_EQ(QFileInfo(victim).size(), mine.size()) << c.name;
    }
}

// A hit listed at 3,000 bytes whose peer announces 2,000,000,000 and streams zeros costs no
// more than the listed size on disk, and the row says why it stopped.
TEST(DownloadTarget, APeerAnnouncingMoreThanTheListedSizeIsStopped) {
    TempDataFolder data;
    TempFolder saves;
    TDownloads downloads;
    downloads.SetResumeFile(data.File("Resumes.dat"));
    FakeUploadServer peer;
    peer.Answer = [](const QByteArray&) { return Accept(2000000000) + QByteArray(4 << 20, '\0'); };
    QStringList states;
    QObject::connect(&downloads, &TDownloads::DownloadChanged,
                     [&](const QString& state, const QString&, const QString&, const QString&,
                         const QString&) { states << state; });
    const TDownloadSource src =
        SourceFromRemotePath({"mal", "127.0.0.1", peer.PortText(), 0}, "C:\\x\\hit.mp3", "3000");
    ASSERT_TRUE(downloads.Download(src, saves.File("hit.mp3")));
    ASSERT_TRUE(WaitUntil([&] { return states.contains("aborted"); }));
    SpinFor(200);
    EXPECT_LE(BytesUnder(saves.Path()), 3000);
    EXPECT_EQ(downloads.Model()->CellAt(0, TTcpDownload::ColRate),
              "Aborted: Peer announced more than the listed size");
    EXPECT_EQ(downloads.StateAt(0), "aborted");
    // Not tried again, and not kept for later.
    EXPECT_EQ(peer.Requests.size(), 1);
    EXPECT_TRUE(downloads.ResumeList().ReadLines().isEmpty());
}
