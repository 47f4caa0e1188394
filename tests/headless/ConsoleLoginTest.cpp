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
    RefusingDirectory() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n")) return;
                    ++requests;
                    s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 15\r\n"
                             "Connection: close\r\n\r\nwrong password\n");
                    s->disconnectFromHost();
                });
        });
    }
    QByteArray Address() const {
        return "http://127.0.0.1:" + QByteArray::number(server.serverPort());
    }
    QTcpServer server;
    int requests = 0;
};

TEST(ConsoleLogin, ARefusedLoginIsToldOncePerStreak) {
    TempDataFolder data;
    RefusingDirectory directory;
    QByteArray dat;
    for (const QByteArray& l :
         {QByteArray("0"), QByteArray(), QByteArray(), QByteArray("0"), QByteArray(), QByteArray(),
          QByteArray(), QByteArray(), QByteArray(), directory.Address()})
        dat += EnCrypt(l) + "\r\n";
    data.Write("Quaver.dat", dat);
    data.Write("Language/English.txt", ReadFileBytes(FixturePath("../data/Language/English.txt")));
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
    SpinFor(50);
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const QByteArray& l) { return l.startsWith("tell\t"); }),
              1);
    EXPECT_EQ(out.count(told), 1);
}

} // namespace
