// Two console clients, each pointed at its own quaver-directory, on 127.0.42.2 and 127.0.42.3;
// the two directory processes share one Redis (a redis-server of the test's own), so the clients
// see each other and each other's changes as on one directory.
#include "common/RedisTestServer.h"
#include "e2e/E2eProcess.h"

namespace {

// quaver-directory on 127.0.0.1 and a free port, on the Redis at url.
std::unique_ptr<Program> StartDirectory(const TempFolder& data, const QString& url, quint16* port) {
    auto program =
        std::make_unique<Program>(BuiltProgram("quaver-directory"),
                                  QStringList{"--listen", "127.0.0.1:0", "--data", data.Path(),
                                              "--redis", url, "--expire", "3"});
    const QList<QByteArray> listening = program->WaitFor("listening\t", 30000);
    *port = listening.size() == 3 ? quint16(listening[2].toUInt()) : 0;
    return program;
}

TEST(RedisDirectoryClientsTest, ClientsOfTwoDirectoryProcessesSeeEachOtherAndTheirChanges) {
    if (!RedisTestServer::Installed()) GTEST_SKIP() << RedisTestServer::SkipMessage();
    RedisTestServer redis;
    ASSERT_TRUE(redis.Start());
    TempFolder dataA, dataB;
    quint16 portA = 0, portB = 0;
    const auto directoryA = StartDirectory(dataA, redis.Url(), &portA);
    const auto directoryB = StartDirectory(dataB, redis.Url(), &portB);
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);

    Peer ann("ann", "127.0.42.2"), bob("bob", "127.0.42.3");
    ann.WriteHome(portA);
    bob.WriteHome(portB);
    ann.shared.Write("song.mp3", QByteArray(5000, 'x'));
    bob.shared.Write("song.mp3", QByteArray(5000, 'y'));
    ann.Start();
    bob.Start();

    // Each sees the other at its own address and upload port.
    QMap<QByteArray, QList<QByteArray>> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = ann.program->Users()).contains("bob"); }, 15000));
    EXPECT_EQ(seen["bob"].value(2), "127.0.42.3");
    EXPECT_EQ(seen["bob"].value(3).toInt(), bob.uploadPort);
    ASSERT_TRUE(WaitUntil([&] { return (seen = bob.program->Users()).contains("ann"); }, 15000));
    EXPECT_EQ(seen["ann"].value(2), "127.0.42.2");
    EXPECT_EQ(seen["ann"].value(3).toInt(), ann.uploadPort);

    // Bob logs in again through his process as a T3 user: Ann's keep-alive to hers brings it.
    bob.program->Send("login\tbob\tpw\t9\t" + bob.shared.Path().toUtf8());
    ASSERT_TRUE(WaitUntil(
        [&] { return (seen = ann.program->Users()).value("bob").value(6) == "T3"; }, 15000));

    // Bob falls silent: one of the processes expires him, and Ann is told.
    bob.program->Kill();
    ASSERT_TRUE(WaitUntil([&] { return !(seen = ann.program->Users()).contains("bob"); }, 20000));
    EXPECT_TRUE(seen.contains("ann"));
    EXPECT_EQ(ann.program->Quit(), 0);
}

} // namespace
