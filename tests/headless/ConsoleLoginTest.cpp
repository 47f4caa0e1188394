// A login the directory refuses, as the console reports it: one tell line per failure streak.
#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Answers every request with a refusal, as the directory does for a wrong password.
class RefusingDirectory : public QObject {
public:
    // The server listens on loopback at a port the system picks. A chunk of data counts as one
    // request only when it holds the blank line that ends the headers. That request gets a 403
    // refusal, and then the connection is closed.
    RefusingDirectory() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop
            // takes each of them.
            while (QTcpSocket* s = server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n")) return;
                    ++requests;
                    // The Content-Length of 15 is the 14 bytes of "wrong password" plus the
                    // newline. Closing after each answer means every keep-alive arrives on a new
                    // connection and is counted again.
                    s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 15\r\n"
                             "Connection: close\r\n\r\nwrong password\n");
                    s->disconnectFromHost();
                });
        });
    }
    // The port is read after listen() has picked it. The URL built here is written into
    // Quaver.dat, so the login goes to this server.
    QByteArray Address() const {
        return "http://127.0.0.1:" + QByteArray::number(server.serverPort());
    }
    QTcpServer server;
    // Rises by one for each refused request. The test waits on it to know that the keep-alives
    // went on after the first refusal.
    int requests = 0;
};

TEST(ConsoleLogin, ARefusedLoginIsToldOncePerStreak) {
    TempDataFolder data;
    RefusingDirectory directory;
    // The last of the ten encrypted lines is this server's address.
    const QByteArray dat = EncryptedLines(
        {QByteArray("0"), QByteArray(), QByteArray(), QByteArray("0"), QByteArray(), QByteArray(),
         QByteArray(), QByteArray(), QByteArray(), directory.Address()});
    data.Write("Quaver.dat", dat);
    data.Write("Language/English.txt", ReadFileBytes(FixturePath("../data/Language/English.txt")));
    // A stored nick and wrong password make the start try to log in at once. FirstTime=0 and
    // AcceptTerms=1 keep the first-run questions away. The short KeepAliveInterval makes several
    // requests arrive within the wait.
    data.Write("Quaver.ini",
               "[Options]\r\nNickName=ann\r\nNickNamePwd=wrong\r\nConnectionType=6\r\n"
               "BaseDir=" +
                   data.Path().toUtf8() +
                   "\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=100\r\n");
    AppCore core;
    NeverAskToTellAFriend(core);
    core.SetBindOption("127.0.30.8"); // its own search port, free whatever else runs
    QList<QByteArray> out;
    TConsole console(core, [&](const QByteArray& l) { out << l; });
    core.Create();
    core.StopTimers();
    core.Start();

    const QByteArray told = "tell\tLogin refused: wrong password for this nick name.";
    ASSERT_TRUE(WaitUntil([&] { return out.contains(told); }));
    // The keep-alive goes on being refused: nothing more is told.
    ASSERT_TRUE(WaitUntil([&] { return directory.requests >= 4; }));
    // This gives any late output time to arrive before the lines are counted.
    SpinFor(50);
    // Every tell line is counted, not only the expected text, so no other message may appear
    // during the streak either.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const QByteArray& l) { return l.startsWith("tell\t"); }),
              1);
    EXPECT_EQ(out.count(told), 1);
}

// Keeps the query of every request and answers it with a refusal: the keep-alive goes on.
class RecordingDirectory : public QObject {
public:
    // peek() leaves the bytes in the socket until the blank line after the headers has arrived, so
    // a request split over several chunks is still seen whole. readAll() then empties the buffer.
    explicit RecordingDirectory(const QString& address) {
        server.listen(QHostAddress(address), 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    const QByteArray request = s->peek(s->bytesAvailable());
                    if (!request.contains("\r\n\r\n")) return;
                    s->readAll();
                    // Only the request line is kept, up to its first line end; it holds the query
                    // that Announced() searches.
                    queries << request.left(request.indexOf("\r\n"));
                    s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 15\r\n"
                             "Connection: close\r\n\r\nwrong password\n");
                    s->disconnectFromHost();
                });
        });
    }
    // The URL is built from the address the server really listens on, so it matches the address
    // the client is bound to.
    QByteArray Address() const {
        return "http://" + server.serverAddress().toString().toLatin1() + ":" +
               QByteArray::number(server.serverPort());
    }
    // True as soon as any recorded request line contains the given piece of query, such as
    // "&song_count=2&song_size=0&".
    bool Announced(const QByteArray& counts) const {
        return std::any_of(queries.begin(), queries.end(),
                           [&](const QByteArray& q) { return q.contains(counts); });
    }
    QTcpServer server;
    QByteArrayList queries;
};

TEST(ConsoleLogin, AChangeInTheWatchedFolderIsPrintedAndAnnouncedByTheNextKeepAlive) {
    TempDataFolder data;
    TempFolder shared;
    const QByteArray header = QByteArray::fromHex("FFFB9064");
    // Two small files give a count of 2 while the announced size stays 0.
    shared.Write("a/one.mp3", header + QByteArray(1000, 'x'));
    shared.Write("b/two.mp3", header + QByteArray(1000, 'x'));
    RecordingDirectory directory(ProcessLoopbackAddress());
    ASSERT_TRUE(directory.server.isListening());
    const QByteArray dat = EncryptedLines(
        {QByteArray("0"), QByteArray(), QByteArray(), QByteArray("0"), QByteArray(), QByteArray(),
         QByteArray(), QByteArray(), QByteArray(), directory.Address()});
    data.Write("Quaver.dat", dat);
    data.Write("Language/English.txt", ReadFileBytes(FixturePath("../data/Language/English.txt")));
    // The shared folder is BaseDir. The short WatchQuietTime lets a change in it be picked up
    // within the waits below.
    data.Write("Quaver.ini", "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\nConnectionType=6\r\n"
                             "BaseDir=" +
                                 shared.Path().toUtf8() +
                                 "\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=100\r\n"
                                 "WatchQuietTime=100\r\n");
    AppCore core;
    NeverAskToTellAFriend(core);
    core.SetBindOption(ProcessLoopbackAddress());
    QList<QByteArray> out;
    TConsole console(core, [&](const QByteArray& l) { out << l; });
    core.Create();
    core.StopTimers();
    core.Start();
    // The first scan of the shared folder gets a longer wait than the default.
    ASSERT_TRUE(WaitUntil([&] { return out.contains("scan\t2\t0"); }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return directory.Announced("&song_count=2&song_size=0&"); }));

    // A song of 1.5 MB copied in, no rescan asked for.
    const QString added = shared.Write("b/three.mp3", header);
    ASSERT_TRUE(QFile::resize(added, 1500000));
    // No rescan command is sent, so this line can only come from watching the folder.
    ASSERT_TRUE(WaitUntil([&] { return out.contains("scan\t3\t2"); }, 10000));
    // The login values already hold the new count before the next keep-alive carries it to the
    // server.
    EXPECT_EQ(core.Directory().CurrentLoginValues().SongCount, 3);
    ASSERT_TRUE(WaitUntil([&] { return directory.Announced("&song_count=3&song_size=2&"); }));
    // No window would have shown a scan, and the status line has the counts.
    out.clear();
    console.HandleLine("status");
    ASSERT_FALSE(out.isEmpty());
    // The status line carries the count and the size: 3 and 2.
    EXPECT_TRUE(out.first().contains("\t3\t2\t"));
}

} // namespace
