// The shipped HAProxy configuration (packaging/haproxy) in front of two quaver-directory
// processes on one Redis: TLS ends at HAProxy, each connection reaches a directory with a PROXY v2
// header, so two clients from two addresses see each other at their own addresses; a process
// that is stopped is taken out by the health check and logins go on.
#include "ServerTestUtil.h"

#include "common/RedisTestServer.h"
#include "common/TestPki.h"
#include "common/TestUtil.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace {

quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A TLS connection to HAProxy from a chosen loopback address that trusts the test CA.
bool ConnectTls(QSslSocket& socket, quint16 port, const QString& ca, const QString& from) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(ca));
    socket.setSslConfiguration(config);
    socket.bind(QHostAddress(from));
    socket.connectToHostEncrypted("127.0.0.1", port, "localhost");
    return WaitUntil(
               [&] {
                   return socket.isEncrypted() ||
                          socket.state() == QAbstractSocket::UnconnectedState;
               },
               5000) &&
           socket.isEncrypted();
}

// A login over TLS to HAProxy from a chosen loopback address; the list it was answered with.
HttpReply LoginOverTls(quint16 port, const QString& ca, const QString& from,
                       const QByteArray& nick) {
    QSslSocket socket;
    if (!ConnectTls(socket, port, ca, from)) return {};
    socket.write("GET " + LoginTarget({.nick = nick}) +
                 " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray buffer;
    return ReadAnswer(socket, buffer);
}

// nick@address of every user of a login or keep-alive answer, sorted.
QStringList Listed(const HttpReply& reply) {
    QStringList seen;
    for (const ClientLine& line : ParseList(UnzipEntry(reply.body, "users.txt")))
        seen << QString::fromLatin1(line.nick + "@" + line.address);
    seen.sort();
    return seen;
}

class Directory {
public:
    Directory(const QString& redisUrl, quint16 port, const QString& data) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(BuiltProgram("quaver-directory"),
                        {"--listen", "127.0.0.1:" + QString::number(port), "--data", data,
                         "--redis", redisUrl, "--proxy-protocol", "127.0.0.1"});
        WaitUntil(
            [&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
            10000);
        m_started = m_process.readLine().startsWith("listening");
    }
    ~Directory() { Stop(); }
    bool Started() const { return m_started; }
    void Stop() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    bool m_started = false;
};

TEST(HaproxyTest, TwoDirectoriesBehindTlsSeeEachClientAtItsAddressAndSurviveALoss) {
    const QString haproxy = QStandardPaths::findExecutable("haproxy", {"/usr/sbin", "/usr/bin"});
    if (haproxy.isEmpty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps)";
    if (!RedisTestServer::Installed()) GTEST_SKIP() << RedisTestServer::SkipMessage();
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "openssl is not installed";
    const TestPki::Pair pair = pki.Issue("balancer", {"localhost"});
    TempFolder folder;
    // HAProxy takes the certificate, its chain and its key in one file.
    const QString combined =
        folder.Write("balancer.pem", ReadFileBytes(pair.cert) + ReadFileBytes(pair.key));

    RedisTestServer redis;
    ASSERT_TRUE(redis.Start());
    const quint16 portA = FreePort(), portB = FreePort(), front = FreePort();
    auto a = std::make_unique<Directory>(redis.Url(), portA, folder.Path() + "a");
    Directory b(redis.Url(), portB, folder.Path() + "b");
    ASSERT_TRUE(a->Started());
    ASSERT_TRUE(b.Started());

    QProcess balancer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUAVER_BIND", "127.0.0.1:" + QString::number(front));
    env.insert("QUAVER_CERT", combined);
    env.insert("QUAVER_DIR_A", "127.0.0.1:" + QString::number(portA));
    env.insert("QUAVER_DIR_B", "127.0.0.1:" + QString::number(portB));
    balancer.setProcessEnvironment(env);
    balancer.setProcessChannelMode(QProcess::MergedChannels);
    balancer.start(haproxy,
                   {"-db", "-f", FixturePath("../packaging/haproxy/quaver-directory.cfg")});
    ASSERT_TRUE(balancer.waitForStarted(5000));
    const auto stopBalancer = qScopeGuard([&] {
        balancer.kill();
        balancer.waitForFinished(5000);
    });

    // Two clients at two addresses: each is listed at its own, not at HAProxy's.
    HttpReply ann;
    ASSERT_TRUE(WaitUntil(
        [&] {
            ann = LoginOverTls(front, pki.CaFile(), "127.0.0.2", "ann");
            return ann.status == 200;
        },
        10000))
        << balancer.readAll().toStdString();
    const HttpReply bob = LoginOverTls(front, pki.CaFile(), "127.0.0.3", "bob");
    ASSERT_EQ(bob.status, 200);
    EXPECT_EQ(Listed(bob), QStringList({"ann@127.0.0.2", "bob@127.0.0.3"}));

    // Clients that keep their connections open, their requests in turn: HAProxy keeps a
    // connection to a process for each of them, and one that carries a client's PROXY header
    // never carries another's requests, so each stays listed at its own address.
    QSslSocket cat, dan;
    ASSERT_TRUE(ConnectTls(cat, front, pki.CaFile(), "127.0.0.6"));
    ASSERT_TRUE(ConnectTls(dan, front, pki.CaFile(), "127.0.0.7"));
    QByteArray catBuffer, danBuffer;
    HttpReply last;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (auto [socket, buffer, nick] : {std::tuple{&cat, &catBuffer, QByteArray("cat")},
                                            std::tuple{&dan, &danBuffer, QByteArray("dan")}}) {
            socket->write("GET " + LoginTarget({.nick = nick, .update = round > 0}) +
                          " HTTP/1.1\r\nHost: localhost\r\n\r\n");
            last = ReadAnswer(*socket, *buffer);
            ASSERT_EQ(last.status, 200) << nick.constData();
            EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
        }
    }
    const HttpReply list = LoginOverTls(front, pki.CaFile(), "127.0.0.8", "fay");
    EXPECT_EQ(Listed(list), QStringList({"ann@127.0.0.2", "bob@127.0.0.3", "cat@127.0.0.6",
                                         "dan@127.0.0.7", "fay@127.0.0.8"}));

    // Straight to a process from an address that is not the balancer's: its header is no proof.
    const HttpReply spoofed =
        SendRaw(portB,
                "PROXY TCP4 203.0.113.7 127.0.0.1 1000 80\r\nGET " + LoginTarget({.nick = "eve"}) +
                    " HTTP/1.1\r\nHost: x\r\n\r\n",
                "127.0.0.5");
    EXPECT_NE(spoofed.status, 200);

    // One process stops: once the health check has taken it out, every login is answered.
    a->Stop();
    SpinFor(1500);
    for (int i = 0; i < 6; ++i) {
        const HttpReply login =
            LoginOverTls(front, pki.CaFile(), "127.0.0.4", "c" + QByteArray::number(i));
        EXPECT_EQ(login.status, 200) << i;
    }
}

} // namespace
