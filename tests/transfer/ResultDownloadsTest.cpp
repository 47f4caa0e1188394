#include "transfer/ResultDownloads.h"

#include "TransferTestUtil.h"
#include "base/IniFile.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "directory/OnlineUsers.h"
#include "transfer/TransferListModel.h"
#include "transfer/WebDownload.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Downloads of search results from a peer that takes the requests and sends nothing back.
class ResultDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        settings.WriteString("Options", "SaveDir", saves.Path());
        downloads.SetUserInterface(&ui);
        downloads.SetSettings(&settings);
        downloads.SetStallTimeoutMs(600000);
        downloads.SetResumeFile(data.File("Resumes.dat"));
        dj->Nick = "dj";
        dj->IP = "127.0.0.1";
        dj->Port = peer.PortText();
        dj->ConnType = 7;
    }
    TSearchResultRef Result(const QByteArray& line, TOnlineUserPtr user) {
        return std::make_shared<TSearchResult>(std::move(user), line);
    }
    // A web row's result: a name, the size its link check was told and the link.
    static TSearchResultRef WebResult(const QByteArray& name,
                                      const QByteArray& link = "http://127.0.0.1:9/songs/x.mp3") {
        auto r = std::make_shared<TSearchResult>();
        r->FileName = name;
        r->Size = "100";
        r->Link = link;
        return r;
    }
    static QStringList Names(const QList<TTcpDownload*>& made) {
        QStringList names;
        for (const TTcpDownload* d : made)
            names << QFileInfo(d->LocalFile()).fileName();
        return names;
    }

    TempDataFolder data;
    TempFolder saves;
    TIniFile settings{data.File("Quaver.ini")};
    FakeUserInterface ui;
    FakeUploadServer peer;
    TDownloads downloads;
    TOnlineUserPtr dj = std::make_shared<TOnlineUser>();
};

TEST_F(ResultDownloads, OneResultIsSavedUnderTheNameChosenInTheSaveDialog) {
    const QString target = saves.File("mine.mp3");
    ui.saveFileAnswers << target;
    const QList<TTcpDownload*> made =
        DownloadResults(downloads, {Result("C:\\Mp3\\Help.mp3\t3000\t128\t44100\tStereo", dj)});
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(made[0]->LocalFile(), target);
    EXPECT_EQ(made[0]->RemoteDir() + made[0]->RemoteName(), "C:\\Mp3\\Help.mp3");
    EXPECT_EQ(made[0]->PeerAddr(), "127.0.0.1");
    ASSERT_EQ(ui.calls.size(), 1);
    EXPECT_EQ(ui.calls[0].kind, "AskSaveFile");
    // Proposed name, the folder saved to last, and a filter Qt reads as "MP3 files".
    EXPECT_EQ(ui.calls[0].args.mid(1),
              QStringList({saves.Path(), "Help.mp3", "MP3 Files (*.mp3)"}));
    // The request reaches the peer (offset 0: a new file).
    ASSERT_TRUE(WaitUntil([&] { return !peer.Requests.isEmpty(); }));
    EXPECT_TRUE(peer.Requests[0].startsWith("\x02"
                                            "0C:\\Mp3\\Help.mp3"));
}

TEST_F(ResultDownloads, SeveralResultsAskOnceForAFolderAndGetFreeNamesInIt) {
    const QString folder = saves.File("batch");
    ASSERT_TRUE(QDir().mkpath(folder));
    ui.folderAnswers << folder;
    const TSearchResultList chosen = {
        Result("C:\\a\\Song.mp3\t100\t128\t44100\tStereo", dj),
        Result("C:\\x\\No.mp3\t100\t128\t44100\tStereo", nullptr), // no user and no link
        Result("C:\\b\\Song.mp3\t200\t128\t44100\tStereo", dj),    // the same name again
        WebResult("../../Up.mp3"), // a web row whose name would climb out of the folder
        // Another song of that name: nothing of the first is on disk yet.
        WebResult("../../Up.mp3", "http://127.0.0.1:9/songs/y.mp3"),
        Result("C:\\c\\..\t300\t128\t44100\tStereo", dj), // no usable name: not downloaded
        Result("C:\\d\\Other.mp3\t400\t128\t44100\tStereo", dj),
    };
    const QList<TTcpDownload*> made = DownloadResults(downloads, chosen);

    EXPECT_EQ(ui.Count("AskFolder"), 1);
    EXPECT_EQ(ui.Count("AskSaveFile"), 0);
    EXPECT_EQ(ui.calls[0].args.value(1), saves.Path());
    const QStringList names = Names(made);
    ASSERT_EQ(names.size(), 5) << names.join(", ").toStdString();
    EXPECT_EQ(names[0], "Song.mp3");
    EXPECT_TRUE(QRegularExpression("^Song\\d{1,3}\\.mp3$").match(names[1]).hasMatch())
        << names[1].toStdString();
    // Neither a folder nor a hidden name comes from a result's name.
    EXPECT_EQ(names[2], "Up.mp3");
    EXPECT_TRUE(QRegularExpression("^Up\\d{1,3}\\.mp3$").match(names[3]).hasMatch())
        << names[3].toStdString();
    EXPECT_EQ(names[4], "Other.mp3");
    for (const TTcpDownload* d : made)
        EXPECT_EQ(QFileInfo(d->LocalFile()).absolutePath(), QFileInfo(folder).absoluteFilePath());
    EXPECT_EQ(made[1]->RemoteDir(), "C:\\b\\");
    // The web row's song comes from its link.
    const auto* web = qobject_cast<const TWebDownload*>(made[2]);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->Url(), "http://127.0.0.1:9/songs/x.mp3");
    // The folder is remembered for the next download.
    EXPECT_EQ(QDir(settings.ReadString("Options", "SaveDir", QString())), QDir(folder));
}

TEST_F(ResultDownloads, NothingHappensWhenTheDialogIsCancelledOrNoResultHasAUser) {
    const struct {
        const char* what;
        int results;
        bool withUser;
    } cases[] = {
        {"save dialog cancelled", 1, true},
        {"folder dialog cancelled", 2, true},
        {"results of no user and no link", 2, false},
        {"nothing selected", 0, true},
    };
    for (const auto& c : cases) {
        TSearchResultList chosen;
        for (int i = 0; i < c.results; ++i)
            chosen << Result("C:\\x\\S" + QByteArray::number(i) + ".mp3\t1\t1\t1\tMono",
                             c.withUser ? dj : nullptr);
        EXPECT_TRUE(DownloadResults(downloads, chosen).isEmpty()) << c.what;
    }
    EXPECT_EQ(downloads.Model()->rowCount(), 0);
    EXPECT_EQ(QDir(saves.Path()).entryList(QDir::Files), QStringList());
}

} // namespace
