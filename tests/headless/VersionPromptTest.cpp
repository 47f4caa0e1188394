/*
 * Checks that the console turns a new-version offer into an ask line answered No. A local HTTP
 * server answers any full request with a version line, and the last line of Quaver.dat points the
 * core at it. Once the core is started, the test waits for the ask line and then makes sure the
 * download link was never printed.
 */
#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "common/TestUtil.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

// The console cannot open a browser: a new version is shown as a question it declines.
TEST(ConsoleVersionPrompt, ShownAsAskLineAndDeclined) {
    QTcpServer web;
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&web, &QTcpServer::newConnection, &web, [&web] {
        QTcpSocket* s = web.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            // Answers only once the blank line that ends the request headers has arrived.
            if (!s->readAll().contains("\r\n\r\n")) return;
            const QByteArray body = "4.1\tBetter search\thttp://dl.example/quaver41\r\n";
            s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
            s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    });

    TempDataFolder data;
    QByteArray dat;
    const QByteArray server = QString("http://127.0.0.1:%1").arg(web.serverPort()).toUtf8();
    for (const QByteArray& l :
         {QByteArray("0"), QByteArray(), QByteArray(), QByteArray("0"), QByteArray(), QByteArray(),
          QByteArray(), QByteArray(), QByteArray(), server})
        dat += EnCrypt(l) + "\r\n";
    data.Write("Quaver.dat", dat);
    data.Write("Quaver.ini", "");
    data.Write("Language/English.txt", "48.Please enter a nick name.\r\n\r\n");

    QList<QByteArray> out;
    AppCore core;
    core.SetBindOption("127.0.31.1"); // its own search port, never the one of a test beside it
    TConsole console(core, [&out](const QByteArray& line) { out << line; });
    // The random source always returns the highest value below bound.
    core.SetRandomSource([](quint32 bound) { return bound - 1; });
    core.Create();
    core.StopTimers();
    core.Start();
    const QByteArray ask = "ask\tA new version (4.1) of Orlo's Quaver has been released. "
                           "\\r\\rBetter search\\r\\rDownload it Now?\tNo";
    ASSERT_TRUE(WaitUntil([&] { return out.contains(ask); }, 10000)) << out.join('\n').constData();
    // Lets any later lines be printed before checking that the link never appears.
    SpinFor(50);
    for (const QByteArray& line : out)
        EXPECT_FALSE(line.contains("dl.example/quaver41")) << line.constData();
}
