// Two console clients on 127.0.3.2 and 127.0.3.3 log in to one directory server and see each
// other; keep-alives bring a change and, once a client falls silent, its removal.
#include "base/Crypt.h"
#include "e2e/E2eProcess.h"

namespace {

struct Client {
    TempFolder home;
    TempFolder shared;
    std::unique_ptr<Program> program;
    int uploadPort = 0;
};

void StartClient(Client& c, const QByteArray& nick, const QString& bind, quint16 serverPort) {
    QByteArray dat;
    const QByteArray lines[] = {
        "0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:" + QByteArray::number(serverPort)};
    for (const QByteArray& l : lines)
        dat += EnCrypt(l) + "\r\n";
    c.home.Write("Quaver.dat", dat);
    c.home.Write("Quaver.ini", "[Options]\r\nNickName=" + nick +
                                   "\r\nNickNamePwd=pw\r\nConnectionType=7\r\nBaseDir=" +
                                   c.shared.Path().toUtf8() +
                                   "\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=300\r\n");
    c.home.Write("servers.ini",
                 "[timer]\r\nn0=EFnet: nothing hereSERVER:127.0.0.1:9GROUP:EFnet\r\n");
    c.shared.Write("song.mp3", QByteArray(5000, 'x'));
    c.program = std::make_unique<Program>(
        BuiltProgram("quaver"), QStringList{"--headless", "--home", c.home.Path(), "--bind", bind});
    const QList<QByteArray> ready = c.program->WaitFor("ready\t");
    ASSERT_FALSE(ready.isEmpty()) << nick.constData();
    c.uploadPort = ready.value(1).toInt();
}

TEST(DirectoryClientsTest, TwoClientsSeeEachOtherAndTheirChanges) {
    TempFolder serverData;
    Program server(BuiltProgram("quaver-directory"),
                   {"--listen", "127.0.0.1:0", "--data", serverData.Path(), "--expire", "2"});
    const QList<QByteArray> listening = server.WaitFor("listening\t");
    ASSERT_EQ(listening.size(), 3);
    const quint16 port = quint16(listening[2].toUInt());

    Client ann, bob;
    StartClient(ann, "ann", "127.0.3.2", port);
    StartClient(bob, "bob", "127.0.3.3", port);
    ASSERT_FALSE(ann.program->WaitFor("online\t").isEmpty());
    // bob came second: his whole list holds both.
    EXPECT_EQ(bob.program->WaitFor("online\t").value(1), "2");

    // Each sees the other at its own address and upload port (ann logged in first, so she
    // learns of bob from a keep-alive).
    QMap<QByteArray, QList<QByteArray>> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = ann.program->Users()).contains("bob"); }, 15000));
    EXPECT_EQ(seen["bob"].value(2), "127.0.3.3");
    EXPECT_EQ(seen["bob"].value(3).toInt(), bob.uploadPort);
    EXPECT_EQ(seen["bob"].value(6), "DSL");
    ASSERT_TRUE(WaitUntil([&] { return (seen = bob.program->Users()).contains("ann"); }, 15000));
    EXPECT_EQ(seen["ann"].value(2), "127.0.3.2");
    EXPECT_EQ(seen["ann"].value(3).toInt(), ann.uploadPort);

    bob.program->Send("status");
    const QList<QByteArray> status = bob.program->WaitFor("status\t");
    EXPECT_EQ(status.value(1), "bob");
    EXPECT_EQ(status.value(2), "2");
    EXPECT_EQ(status.value(3), "1");

    // bob logs in again as a T3 user: ann's keep-alive brings the change.
    bob.program->Send("login\tbob\tpw\t9\t" + bob.shared.Path().toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return (seen = ann.program->Users()).value("bob").value(6) == "T3"; }, 15000));
    EXPECT_EQ(seen["bob"].value(3).toInt(), bob.uploadPort);

    // bob falls silent: once the server forgets him, ann's keep-alive removes him.
    bob.program.reset();
    ASSERT_TRUE(WaitUntil([&] { return !(seen = ann.program->Users()).contains("bob"); }, 15000));
    EXPECT_TRUE(seen.contains("ann"));

    ann.program->Send("quit");
    EXPECT_TRUE(ann.program->process.waitForFinished(10000));
    EXPECT_EQ(ann.program->process.exitCode(), 0);
}

// A client without settings logs in through the login command, as the login dialog's Apply: its
// request carries the scrambled check word and must be accepted like any other.
TEST(DirectoryClientsTest, AFreshClientLogsInThroughTheLoginCommand) {
    DirectoryServer server;
    TempFolder home, shared;
    home.Write("Quaver.dat", [&] {
        QByteArray dat;
        const QByteArray lines[] = {"0", "", "", "0", "", "", "", "", "",
                                    "http://127.0.0.1:" + QByteArray::number(server.port)};
        for (const QByteArray& l : lines)
            dat += EnCrypt(l) + "\r\n";
        return dat;
    }());
    home.Write("servers.ini", "[timer]\r\nn0=EFnet: nothing hereSERVER:127.0.0.1:9GROUP:EFnet\r\n");
    shared.Write("song.mp3", QByteArray(5000, 'x'));
    Program carl(BuiltProgram("quaver"),
                 {"--headless", "--home", home.Path(), "--bind", "127.0.3.4"});
    ASSERT_FALSE(carl.WaitFor("needlogin").isEmpty());
    carl.Send("login\tcarl\tpw\t7\t" + shared.Path().toUtf8());
    EXPECT_EQ(carl.WaitFor("online\t", 20000).value(1), "1");
    EXPECT_TRUE(carl.Users().contains("carl"));
    EXPECT_EQ(carl.Quit(), 0);
}

} // namespace
