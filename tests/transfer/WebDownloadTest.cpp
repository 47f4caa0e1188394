// Songs of web rows fetched over HTTP from a scripted web server: whole, redirected, cut short,
// continued, aborted; the chosen file only ever holds a whole song.
#include "transfer/WebDownload.h"
#include "transfer/TransferListModel.h"

#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A web server on loopback: each request's head is recorded and answered with the bytes the
// script makes of it; the connection then closes, or stays open when hold is set (a server
// that stops sending).
class TSongServer : public QObject {
public:
    TSongServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                Sockets << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
            }
        });
    }
    QByteArray Url(const QByteArray& path) const {
        return "http://127.0.0.1:" + QByteArray::number(m_server.serverPort()) + path;
    }
    // The value of a header of a recorded request head, empty when absent.
    static QByteArray Header(const QByteArray& head, const QByteArray& name) {
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ":"))
                return line.mid(name.size() + 1).trimmed();
        return QByteArray();
    }

    std::function<QByteArray(const QByteArray& head)> Answer;
    bool hold = false;
    QList<QByteArray> Heads;
    QList<QPointer<QTcpSocket>> Sockets;

private:
    void Serve(QTcpSocket* s) {
        QByteArray& pending = m_pending[s];
        pending += s->readAll();
        if (!pending.contains("\r\n\r\n")) return;
        const QByteArray head = pending.left(pending.indexOf("\r\n\r\n"));
        pending.clear();
        Heads << head;
        s->write(Answer(head));
        if (!hold) s->disconnectFromHost();
    }
    QTcpServer m_server;
    QMap<QTcpSocket*, QByteArray> m_pending;
};

QByteArray Song() {
    return ReadFileBytes(FixturePath("transfer/fixtures/web-song.mp3"));
}

QByteArray Whole(const QByteArray& body, const QByteArray& extraHeaders = QByteArray()) {
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

struct WebFixture {
    TempDataFolder data;
    TempFolder saves;
    FakeUserInterface ui;
    TDownloads downloads;
    TSongServer server;
    QStringList events; // state, TAB, file name
    const QByteArray song = Song();

    WebFixture() {
        downloads.SetUserInterface(&ui);
        downloads.SetResumeFile(data.File("Resumes.dat"));
        downloads.SetRetryBaseMs(600000); // a cut transfer waits; the tests retry by hand
        QObject::connect(
            &downloads, &TDownloads::DownloadChanged,
            [this](const QString& state, const QString& path, const QString&, const QString&) {
                events << state + "\t" + QFileInfo(path).fileName();
            });
    }
    TDownloadSource Source(const QByteArray& path = "/music/Song.mp3") const {
        TDownloadSource s;
        s.FileName = "Song.mp3";
        s.Size = QString::number(song.size()); // what the link check was told
        s.Url = server.Url(path);
        return s;
    }
    QString Rate(int row = 0) const {
        return downloads.Model()->CellAt(row, TTcpDownload::ColRate);
    }
    bool Ended(int row = 0) const {
        const QString r = Rate(row);
        return r == "Done" || r == "Aborted" || r == "Resume Later" ||
               downloads.StateAt(row) == "waiting";
    }
    QStringList SavedFiles() const { return QDir(saves.Path()).entryList(QDir::Files); }
};

} // namespace

// Every way a transfer can end: only a whole song ever gets the chosen name, and nothing is left
// behind by one that failed.
TEST(WebDownload, OnlyTheWholeSongGetsTheChosenName) {
    const QByteArray song = Song();
    ASSERT_EQ(song.size(), 48900);
    ASSERT_TRUE(song.startsWith("\xFF\xFB"));
    const QByteArray half = song.left(song.size() / 2);
    struct Case {
        const char* what;
        std::function<QByteArray(const QByteArray& head)> answer;
        bool done;
    };
    const Case cases[] = {
        {"the whole song with its length", [&](const QByteArray&) { return Whole(song); }, true},
        {"a name offered by the server is not taken",
         [&](const QByteArray&) {
             return Whole(song, "Content-Disposition: attachment; filename=\"../../evil.mp3\"\r\n");
         },
         true},
        {"one redirect",
         [&](const QByteArray& head) -> QByteArray {
             if (head.startsWith("GET /old/Song.mp3 "))
                 return "HTTP/1.1 302 Found\r\nLocation: /music/Song.mp3\r\nContent-Length: "
                        "0\r\n\r\n";
             return Whole(song);
         },
         true},
        {"more bytes than announced",
         [&](const QByteArray&) { return Whole(song) + QByteArray(5000, 'x'); }, true},
        {"no length: the size the row announced",
         [&](const QByteArray&) { return "HTTP/1.0 200 OK\r\n\r\n" + song + "trailing junk"; },
         true},
        {"no length and fewer bytes than the row announced",
         [&](const QByteArray&) { return "HTTP/1.0 200 OK\r\n\r\n" + half; }, false},
        {"cut short of its length",
         [&](const QByteArray&) {
             return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(song.size()) +
                    "\r\n\r\n" + half;
         },
         false},
        {"not found",
         [&](const QByteArray&) {
             return QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!");
         },
         false},
        {"endless redirects",
         [&](const QByteArray&) {
             return QByteArray("HTTP/1.1 302 Found\r\nLocation: /old/Song.mp3\r\n"
                               "Content-Length: 0\r\n\r\n");
         },
         false},
        {"a redirect out of http",
         [&](const QByteArray&) {
             return QByteArray("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                               "Content-Length: 0\r\n\r\n");
         },
         false},
    };
    for (const Case& c : cases) {
        WebFixture f;
        f.server.Answer = c.answer;
        const QString target = f.saves.File("Song.mp3");
        ASSERT_NE(f.downloads.Download(f.Source("/old/Song.mp3"), target), nullptr) << c.what;
        ASSERT_TRUE(WaitUntil([&] { return f.Ended(); }, 10000)) << c.what;
        if (c.done) {
            // The "done" event follows the song's check.
            EXPECT_TRUE(WaitUntil([&] { return f.events.contains("done\tSong.mp3"); })) << c.what;
            EXPECT_EQ(f.Rate(), "Done") << c.what;
            EXPECT_EQ(f.downloads.Model()->CellAt(0, TTcpDownload::ColPercent), "100 %") << c.what;
            EXPECT_EQ(ReadFileBytes(target), song) << c.what;
            EXPECT_EQ(f.events, QStringList({"connecting\tSong.mp3", "receiving\tSong.mp3",
                                             "done\tSong.mp3"}))
                << c.what;
        } else {
            // A transfer cut short waits to be continued, without a question; aborting it
            // leaves nothing.
            if (f.downloads.StateAt(0) == "waiting") {
                EXPECT_TRUE(f.Rate().startsWith("The server closed the connection at 50 %"))
                    << c.what;
                EXPECT_EQ(f.SavedFiles(), QStringList({"Song.mp3.part"})) << c.what;
                f.downloads.AbortRows({0}, false);
            }
            EXPECT_EQ(f.ui.Count("AskYesNo"), 0) << c.what;
            EXPECT_EQ(f.Rate(), "Aborted") << c.what;
            EXPECT_EQ(f.events.value(f.events.size() - 1), "aborted\tSong.mp3") << c.what;
            EXPECT_FALSE(f.events.contains("done\tSong.mp3")) << c.what;
        }
        // The song under its name, or nothing: never a partial file, never a file elsewhere.
        EXPECT_EQ(f.SavedFiles(), c.done ? QStringList({"Song.mp3"}) : QStringList()) << c.what;
        EXPECT_FALSE(QFileInfo::exists(f.saves.File("../evil.mp3"))) << c.what;
        EXPECT_EQ(f.downloads.ActiveDownloads().Count(), 0) << c.what;
    }
}

// A transfer cut short waits with its partial file; downloading the song again joins that row
// and asks for the rest only, and starts over when the server sends the whole song.
TEST(WebDownload, APartialFileIsContinuedWithARangeRequest) {
    for (const bool serverTakesRanges : {true, false}) {
        WebFixture f;
        const QByteArray& song = f.song;
        const qsizetype cut = 20000;
        f.server.Answer = [&](const QByteArray&) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(song.size()) +
                   "\r\n\r\n" + song.left(cut);
        };
        const QString target = f.saves.File("Song.mp3");
        const QString part = target + ".part";
        ASSERT_NE(f.downloads.Download(f.Source(), target), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return f.Ended(); }, 10000));
        EXPECT_EQ(f.downloads.StateAt(0), "waiting");
        EXPECT_EQ(f.ui.Count("AskYesNo"), 0);
        EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_EQ(ReadFileBytes(part), song.left(cut));
        // Resumes.dat names peers; a web song is continued by downloading it again.
        EXPECT_FALSE(QFileInfo::exists(f.downloads.ResumeList().FileName()));

        f.server.Answer = [&](const QByteArray& head) -> QByteArray {
            const QByteArray range = TSongServer::Header(head, "Range");
            if (!serverTakesRanges || range.isEmpty()) return Whole(song);
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                   QByteArray::number(from) + "-" + QByteArray::number(song.size() - 1) + "/" +
                   QByteArray::number(song.size()) +
                   "\r\nContent-Length: " + QByteArray::number(song.size() - from) + "\r\n\r\n" +
                   song.mid(from);
        };
        ASSERT_NE(f.downloads.Download(f.Source(), target), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return f.Rate(0).startsWith("Done"); }, 10000));
        EXPECT_EQ(f.Rate(0), "Done") << serverTakesRanges;
        EXPECT_EQ(f.downloads.Model()->Count(), 1);
        EXPECT_EQ(TSongServer::Header(f.server.Heads.last(), "Range"), "bytes=20000-");
        EXPECT_EQ(ReadFileBytes(target), song) << serverTakesRanges;
        EXPECT_FALSE(QFileInfo::exists(part));
    }
}

// Abort and Resume Later on a song that is arriving: abort leaves nothing, resume later keeps
// what arrived; the chosen name never appears.
TEST(WebDownload, AbortAndResumeLaterWhileTheSongArrives) {
    for (const bool later : {false, true}) {
        WebFixture f;
        f.server.hold = true;
        f.server.Answer = [&](const QByteArray&) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(f.song.size()) +
                   "\r\n\r\n" + f.song.left(30000);
        };
        const QString target = f.saves.File("Song.mp3");
        ASSERT_NE(f.downloads.Download(f.Source(), target), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo(target + ".part").size() == 30000; }));
        EXPECT_TRUE(f.events.contains("receiving\tSong.mp3"));
        f.downloads.AbortRows({0}, later);
        ASSERT_TRUE(WaitUntil([&] { return f.Ended(); }));
        EXPECT_EQ(f.Rate(), later ? "Resume Later" : "Aborted");
        EXPECT_EQ(f.SavedFiles(), later ? QStringList({"Song.mp3.part"}) : QStringList());
        // The server sees the connection go.
        ASSERT_EQ(f.server.Sockets.size(), 1);
        EXPECT_TRUE(WaitUntil([&] {
            return !f.server.Sockets[0] ||
                   f.server.Sockets[0]->state() == QAbstractSocket::UnconnectedState;
        }));
        EXPECT_EQ(f.ui.Count("AskYesNo"), 0);
    }
}

// A file that already has the chosen name is not replaced: the song gets a free name beside it
// and the row shows that name.
TEST(WebDownload, AnExistingFileOfThatNameIsKept) {
    WebFixture f;
    f.server.Answer = [&](const QByteArray&) { return Whole(f.song); };
    const QString target = f.saves.Write("Song.mp3", "my own recording");
    ASSERT_NE(f.downloads.Download(f.Source(), target), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return f.Ended(); }, 10000));
    EXPECT_EQ(f.Rate(), "Done");
    EXPECT_EQ(ReadFileBytes(target), "my own recording");
    const QString saved = f.downloads.Model()->CellAt(0, TTcpDownload::ColFile);
    EXPECT_TRUE(QRegularExpression("/Song\\d{1,3}\\.mp3$").match(saved).hasMatch())
        << saved.toStdString();
    EXPECT_EQ(QFileInfo(saved).absolutePath(), QFileInfo(target).absolutePath());
    EXPECT_EQ(ReadFileBytes(saved), f.song);
    EXPECT_TRUE(WaitUntil([&] { return f.events.last().startsWith("done\t"); }));
    EXPECT_EQ(f.events.last(), "done\t" + QFileInfo(saved).fileName());
}
