// The console's commands for uploads, speed limits and the download folder, against a core whose
// upload server a raw peer downloads from.
#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "library/WirePath.h"
#include "transfer/TcpServer.h"

#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// A console over a core on a fresh data folder; its output collected line by line.
class UploadConsole {
public:
    // The default null ini leaves Quaver.ini unwritten, whereas an empty but non-null one is
    // written as an empty file.
    explicit UploadConsole(const QByteArray& ini = QByteArray()) {
        // No directory answers here (port 1 is closed), so a running demo cannot interfere.
        data.Write("Quaver.dat",
                   EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:1"}));
        if (!ini.isNull()) data.Write("Quaver.ini", ini);
        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        // The core binds to the loopback address that the upload peer below connects to.
        core->SetBindOption(ProcessLoopbackAddress());
        // Every printed line goes to out, including lines that no command asked for.
        console = std::make_unique<TConsole>(*core, [this](const QByteArray& l) { out << l; });
        core->Create();
        core->StopTimers();
        core->Start();
        WaitForScans(*core);
    }
    // Returns only the lines this command printed, by slicing out from its length before the call.
    QList<QByteArray> Send(const QByteArray& line) {
        const qsizetype before = out.size();
        console->HandleLine(line);
        return out.mid(before);
    }
    // Also matches lines printed on their own, not only lines printed in answer to a command.
    bool WaitForLine(const QByteArray& start) {
        return WaitUntil([&] {
            for (const QByteArray& l : out)
                if (l.startsWith(start)) return true;
            return false;
        });
    }
    // Reads the file on each call, so it shows what was stored rather than what the core holds;
    // "<absent>" marks a missing key.
    QString Ini(const QString& key) const {
        return TIniFile(data.File("Quaver.ini")).ReadString("Options", key, "<absent>");
    }

    TempDataFolder data;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    QList<QByteArray> out;
};

} // namespace

TEST(UploadCommands, LimitsAreSetAppliedAndStored) {
    UploadConsole run;
    // With no arguments, limits reports the download limit and then the upload limit; a fresh core
    // has both at 0.
    EXPECT_EQ(run.Send("limits"), QList<QByteArray>{"limits\t0\t0"});
    EXPECT_EQ(run.Send("limits\t100\t50"), QList<QByteArray>{"limits\t100\t50"});
    EXPECT_EQ(run.Ini("DownloadLimit"), "100");
    EXPECT_EQ(run.Ini("UploadLimit"), "50");
    // At once, on the budgets every transfer takes from.
    EXPECT_EQ(run.core->Transfers().DownloadRateLimiter().LimitKBps(), 100);
    EXPECT_EQ(run.core->Transfers().UploadRateLimiter().LimitKBps(), 50);

    // Refused: a negative number, a word, a single field, a number too large, a fraction and two
    // empty fields.
    const QByteArray bad[] = {"limits\t-1\t5",      "limits\tx\t5",   "limits\t5",
                              "limits\t5\t9999999", "limits\t1.5\t2", "limits\t\t"};
    for (const QByteArray& line : bad) {
        const QList<QByteArray> answer = run.Send(line);
        ASSERT_EQ(answer.size(), 1) << line.constData();
        EXPECT_TRUE(answer[0].startsWith("error\t")) << line.constData();
    }
    EXPECT_EQ(run.Send("limits"), QList<QByteArray>{"limits\t100\t50"}) << "errors change nothing";
    // 0 means no limit, as Unlimited shows.
    EXPECT_EQ(run.Send("limits\t0\t0"), QList<QByteArray>{"limits\t0\t0"});
    EXPECT_TRUE(run.core->Transfers().UploadRateLimiter().Unlimited());
}

TEST(UploadCommands, SaveDirTakesOnlyAWritableFolder) {
    UploadConsole run;
    TempFolder folders;
    const QString good = folders.Path() + "Downloads";
    ASSERT_TRUE(QDir().mkpath(good));
    folders.Write("plain.txt", "x");
    // The folder is echoed and stored with a trailing slash added.
    EXPECT_EQ(run.Send("savedir\t" + good.toUtf8()),
              QList<QByteArray>{"savedir\t" + good.toUtf8() + "/"});
    EXPECT_EQ(run.Ini("SaveDir"), good + "/");

    // Refused: a missing folder, a plain file, a path below a file and a blank name.
    const QString bad[] = {folders.Path() + "missing", folders.Path() + "plain.txt",
                           folders.Path() + "plain.txt/sub", "   "};
    for (const QString& folder : bad) {
        const QList<QByteArray> answer = run.Send("savedir\t" + folder.toUtf8());
        ASSERT_EQ(answer.size(), 1) << folder.toStdString();
        EXPECT_TRUE(answer[0].startsWith("error\t")) << folder.toStdString();
    }
    EXPECT_EQ(run.Ini("SaveDir"), good + "/") << "a refused folder changes nothing";
    EXPECT_EQ(run.Send("savedir"), QList<QByteArray>{"savedir\t" + good.toUtf8() + "/"});
}

// A peer downloads a shared song; the console lists it, stops it, lists it as stopped, and clears
// it; the totals count what was sent.
TEST(UploadCommands, StopListAndClearAnUpload) {
    TempFolder music;
    const QString shared = music.Path();
    {
        // resize makes the 8 MiB song in one call.
        QFile song(shared + "Long Song.mp3");
        ASSERT_TRUE(song.open(QIODevice::WriteOnly));
        ASSERT_TRUE(song.resize(8 * 1024 * 1024));
    }
    // With uploads capped at 16 KB/s, the 8 MiB song needs about 512 s, so it is still sending
    // whenever the console looks.
    UploadConsole run("[Options]\nFirstTime=0\nAcceptTerms=1\nBaseDir=" + shared.toUtf8() +
                      "\nUploadLimit=16\n");
    ASSERT_EQ(run.core->Transfers().UploadRateLimiter().LimitKBps(), 16);
    TTcpServer* server = run.core->Transfers().UploadServer();
    ASSERT_NE(server, nullptr);
    // The server looks for shared songs in the music folder.
    server->SetSharedFolderSource([shared] { return shared; });

    QTcpSocket peer;
    peer.connectToHost(ProcessLoopbackAddress(), quint16(run.core->UploadPort()));
    ASSERT_TRUE(peer.waitForConnected(5000));
    const QString path = shared + "Long Song.mp3";
    // A raw download request for the song's path, in the wire form the server reads.
    peer.write("\x02"
               "0" +
               NativeToWire(path) + char(0xFF));
    // The limit keeps the upload running while the console looks at it.
    ASSERT_TRUE(run.WaitForLine("upload\tsending\t"));
    // The peer never names itself, so the row's user is Unknown.
    const QByteArray row = "Unknown\t" + path.toUtf8() + "\t";
    const QList<QByteArray> listed = run.Send("uploads");
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed[0].startsWith("upload\tsending\t" + row)) << listed[0].constData();
    EXPECT_EQ(listed[1], "end\tuploads");

    // A path with one letter added matches no upload and is refused.
    EXPECT_EQ(run.Send("stopupload\tUnknown\t" + path.toUtf8() + "x").value(0).left(6), "error\t");
    const QList<QByteArray> stopped = run.Send("stopupload\tUnknown\t" + path.toUtf8());
    ASSERT_EQ(stopped.size(), 1);
    EXPECT_TRUE(stopped[0].startsWith("upload\tstopped\t" + row)) << stopped[0].constData();
    const QList<QByteArray> after = run.Send("uploads");
    ASSERT_EQ(after.size(), 2);
    EXPECT_TRUE(after[0].startsWith("upload\tstopped\t" + row)) << after[0].constData();
    // A stopped row ends with the song's full size, 8 * 1024 * 1024 = 8388608 bytes.
    EXPECT_TRUE(after[0].endsWith("\t" + QByteArray::number(8 * 1024 * 1024)));
    // Stopping an upload that is already stopped is refused.
    EXPECT_EQ(run.Send("stopupload\tUnknown\t" + path.toUtf8()).value(0).left(6), "error\t");

    const QList<QByteArray> totals = run.Send("uploadtotals");
    ASSERT_EQ(totals.size(), 1);
    const QList<QByteArray> t = totals[0].split('\t');
    ASSERT_EQ(t.size(), 3);
    EXPECT_EQ(t[0], "uploadtotals");
    // Some bytes went out before the stop.
    EXPECT_GT(t[1].toLongLong(), 0);
    EXPECT_EQ(t[2], "0");

    // clearuploads prints nothing, and afterwards the list holds only its end line.
    EXPECT_TRUE(run.Send("clearuploads").isEmpty());
    EXPECT_EQ(run.Send("uploads"), QList<QByteArray>{"end\tuploads"});
}
