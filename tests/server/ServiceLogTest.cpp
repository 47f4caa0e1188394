// Where quaver-directory's error lines go: ErrorLog.txt in its data folder, or with --log-stderr
// (as its service runs it) standard error, which the service manager keeps in its journal.
#include "ServerTestUtil.h"

#include "common/RedisTestServer.h"
#include "common/TestUtil.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(DirectoryErrorLog, GoesToStandardErrorWithLogStderrElseToTheDataFolder) {
    // The logged error comes from losing a real redis-server.
    if (!RedisTestServer::Installed()) GTEST_SKIP() << RedisTestServer::SkipMessage();
    const QByteArray lost = "Error in function:\tRedisDirectoryStore/Lost";
    struct Case {
        bool logStderr;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logStderr ? "--log-stderr" : "default");
        RedisTestServer redis;
        ASSERT_TRUE(redis.Start());
        TempFolder folder;
        const QString data = folder.Path() + "data";
        // Port 0 lets the program pick its own port.
        QStringList args{"--listen", "127.0.0.1:0", "--data", data, "--redis", redis.Url()};
        if (c.logStderr) args << "--log-stderr";
        QProcess program;
        program.start(BuiltProgram("quaver-directory"), args);
        ASSERT_TRUE(WaitUntil(
            [&] { return program.canReadLine() || program.state() == QProcess::NotRunning; },
            20000));
        // The program must be listening before Redis is stopped; if it exits first, readLine gives
        // nothing and this fails.
        ASSERT_TRUE(program.readLine().startsWith("listening\t"));

        // Losing Redis is logged once, where the error log goes.
        redis.Stop();
        QByteArray err;
        const QString logFile = data + "/ErrorLog.txt";
        const bool logged = WaitUntil(
            [&] {
                // Reads add to err because each read drains standard error. The wait accepts
                // either place, so a line written to the wrong one fails the checks below instead
                // of timing out.
                err += program.readAllStandardError();
                return err.contains(lost) || ReadFileBytes(logFile).contains(lost);
            },
            20000);
        program.kill();
        program.waitForFinished(5000);
        // Keeps what was written between the last poll and the kill.
        err += program.readAllStandardError();
        ASSERT_TRUE(logged) << err.constData();
        if (c.logStderr) {
            // Standard error lines end in "\n", while the file's lines end in "\r\n".
            EXPECT_TRUE(err.contains(lost + "\n")) << err.constData();
            EXPECT_FALSE(QFileInfo::exists(logFile)) << ReadFileBytes(logFile).constData();
        } else {
            EXPECT_TRUE(ReadFileBytes(logFile).contains(lost + "\r\n"));
            EXPECT_FALSE(err.contains(lost)) << err.constData();
        }
    }
}

} // namespace
