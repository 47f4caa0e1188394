// The directory behind a load balancer: the PROXY protocol header of each of its connections
// (versions 1 and 2) names the client, whose address is then the one listed and counted;
// a balancer's connection without a valid header is closed, and a header from anyone else is
// never believed. /healthz tells the balancer whether the store answers.
#include "ProxyProtocol.h"
#include "DirectoryServer.h"
#include "ServerTestUtil.h"

#include "common/TestPki.h"
#include "common/TestUtil.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using ProxyProtocol::Result;

// The 12-byte version 2 signature; its length is given because the embedded zero byte would
// otherwise end the string early.
const QByteArray kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Builds a version 2 header: the signature, a byte with version 2 in its high nibble and the
// command (0 LOCAL, 1 PROXY) in its low one, the family byte, then the body length as two
// big-endian bytes.
QByteArray V2(int command, int family, const QByteArray& body) {
    QByteArray out = kSignature;
    out += char(0x20 | command);
    out += char(family);
    out += char(body.size() >> 8);
    out += char(body.size() & 0xff);
    return out + body;
}

QByteArray V2Tcp4(const char* source, quint16 port, const QByteArray& extra = {}) {
    QByteArray body(12, '\0');
    qToBigEndian(QHostAddress(QString::fromLatin1(source)).toIPv4Address(), body.data());
    qToBigEndian(QHostAddress("10.0.0.1").toIPv4Address(), body.data() + 4);
    qToBigEndian(port, body.data() + 8);
    qToBigEndian(quint16(8040), body.data() + 10);
    return V2(1, 0x11, body + extra);
}

TEST(ProxyHeaderTest, ReadsBothVersionsAndRefusesWhatBreaksTheFormat) {
    // The IPv6 block is 36 bytes: 16 for the source, 16 for the destination (left zero), then the
    // two ports, so the source port sits at offset 32.
    QByteArray v6body(36, '\0');
    const Q_IPV6ADDR v6 = QHostAddress("2001:db8::7").toIPv6Address();
    memcpy(v6body.data(), v6.c, 16);
    qToBigEndian(quint16(443), v6body.data() + 32);
    struct Case {
        const char* what;
        QByteArray bytes;
        Result result;
        const char* source; // "" for a local header
        quint16 port;
        // The number of bytes the header takes up, so the request behind it can be read from that
        // offset onward.
        qsizetype length;
    };
    const QByteArray v1 = "PROXY TCP4 203.0.113.7 10.0.0.1 51234 8040\r\n";
    const QByteArray v2 = V2Tcp4("203.0.113.8", 4000);
    // Lengths traced: "PROXY UNKNOWN\r\n" is 15 bytes, and the v1 TCP6 line is 40. The TLV case is
    // the 16-byte fixed part, the 12-byte IPv4 block and a 5-byte TLV (type 1, two-byte length 2,
    // "h2"). LOCAL is 16 + 12 = 28.
    const Case cases[] = {
        {"v1 TCP4, request behind", v1 + "GET / HTTP/1.1\r\n", Result::Done, "203.0.113.7", 51234,
         v1.size()},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 1 2\r\n", Result::Done, "2001:db8::7", 1,
         40},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Result::Done, "", 0, 15},
        {"v2 TCP4", v2 + "GET", Result::Done, "203.0.113.8", 4000, v2.size()},
        {"v2 TCP4 with a TLV", V2Tcp4("203.0.113.9", 5, QByteArray("\x01\x00\x02h2", 5)),
         Result::Done, "203.0.113.9", 5, 16 + 12 + 5},
        {"v2 TCP6", V2(1, 0x21, v6body), Result::Done, "2001:db8::7", 443, 16 + 36},
        {"v2 LOCAL (health check)", V2(0, 0x11, QByteArray(12, '\0')), Result::Done, "", 0, 28},
        {"v1 cut short", v1.left(20), Result::NeedMore, "", 0, 0},
        {"v2 cut short", v2.left(20), Result::NeedMore, "", 0, 0},
        {"signature cut short", kSignature.left(5), Result::NeedMore, "", 0, 0},
        {"nothing yet", "", Result::NeedMore, "", 0, 0},
        {"a plain request", "GET / HTTP/1.1\r\n", Result::Invalid, "", 0, 0},
        {"v1 port out of range", "PROXY TCP4 1.2.3.4 1.2.3.5 65536 80\r\n", Result::Invalid, "", 0,
         0},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 1.2.3.5 080 80\r\n", Result::Invalid,
         "", 0, 0},
        {"v1 v6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Result::Invalid, "", 0, 0},
        {"v1 without CR", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2\n", Result::Invalid, "", 0, 0},
        {"v1 double blank", "PROXY TCP4  1.2.3.4 1.2.3.5 1 2\r\n", Result::Invalid, "", 0, 0},
        {"v1 line never ends", "PROXY TCP4 " + QByteArray(200, '1'), Result::Invalid, "", 0, 0},
        {"v2 version 1", QByteArray(kSignature) + char(0x11) + char(0x11) + QByteArray(2, '\0'),
         Result::Invalid, "", 0, 0},
        {"v2 unknown command", V2(2, 0x11, QByteArray(12, '\0')), Result::Invalid, "", 0, 0},
        {"v2 unix socket", V2(1, 0x31, QByteArray(216, '\0')), Result::Invalid, "", 0, 0},
        {"v2 body shorter than its addresses", V2(1, 0x11, QByteArray(8, '\0')), Result::Invalid,
         "", 0, 0},
        {"v2 longer than any balancer sends", V2(1, 0x11, QByteArray(4000, '\0')), Result::Invalid,
         "", 0, 0},
    };
    // A parse result that differs from the table stops the test, since the header fields below
    // would mean nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyProtocol::Header header;
        ASSERT_EQ(ProxyProtocol::Parse(c.bytes, &header), c.result);
        if (c.result != Result::Done) continue;
        EXPECT_EQ(header.length, c.length);
        // UNKNOWN and LOCAL headers name no client, so they are marked local and their addresses
        // are not compared.
        EXPECT_EQ(header.local, QByteArray(c.source).isEmpty());
        if (!header.local) {
            EXPECT_EQ(header.source, QHostAddress(QString::fromLatin1(c.source)));
            EXPECT_EQ(header.sourcePort, c.port);
        }
    }
}

TEST(ProxyHeaderTest, SourceListsAreCidrsOrAddresses) {
    QList<QPair<QHostAddress, int>> sources;
    ASSERT_TRUE(ProxyProtocol::ParseSources("10.0.0.0/8, 127.0.0.9,::1", &sources));
    EXPECT_TRUE(ProxyProtocol::Listed(sources, QHostAddress("10.1.2.3")));
    EXPECT_TRUE(ProxyProtocol::Listed(sources, QHostAddress("::ffff:10.1.2.3")));
    EXPECT_TRUE(ProxyProtocol::Listed(sources, QHostAddress("127.0.0.9")));
    EXPECT_FALSE(ProxyProtocol::Listed(sources, QHostAddress("127.0.0.10")));
    EXPECT_TRUE(ProxyProtocol::Listed(sources, QHostAddress("::1")));
    for (const char* bad : {"", "10.0.0.0/33", "host.example", "10.0.0.1,nonsense"})
        EXPECT_FALSE(ProxyProtocol::ParseSources(bad, &sources)) << bad;
}

// A connection from a chosen loopback address that sends bytes and reads one answer.
HttpReply Through(quint16 port, const QString& from, const QByteArray& bytes) {
    return SendRaw(port, bytes, from);
}

// A raw HTTP/1.1 login request, which can be sent right behind a header on the same connection.
QByteArray Login(const QByteArray& nick, bool update = false) {
    return "GET " + LoginTarget({.nick = nick, .update = update}) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

class BehindBalancerTest : public StoreTest {
protected:
    void Start(const std::function<void(DirectoryServerOptions&)>& adjust = {}) {
        DirectoryServerOptions options;
        options.port = 0;
        options.dataDir = data.Path() + "directory";
        options.wwwDir.clear();
        options.hashIterations = 64;
        ProxyProtocol::ParseSources("127.0.0.9", &options.proxySources);
        UseStore(options);
        if (adjust) adjust(options);
        server = std::make_unique<DirectoryServer>(options);
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
    }
    QList<ClientLine> Listed(const HttpReply& reply) const {
        return ParseList(UnzipEntry(reply.body, "users.txt"));
    }

    TempFolder data;
    std::unique_ptr<DirectoryServer> server;
};

TEST_P(BehindBalancerTest, ClientsAreListedAtTheAddressesTheHeadersName) {
    Start();
    const HttpReply ann = Through(server->Port(), "127.0.0.9",
                                  "PROXY TCP4 203.0.113.7 10.0.0.1 51234 8040\r\n" + Login("ann"));
    ASSERT_EQ(ann.status, 200);
    const HttpReply bob =
        Through(server->Port(), "127.0.0.9", V2Tcp4("198.51.100.4", 4000) + Login("bob"));
    ASSERT_EQ(bob.status, 200);
    QStringList addresses;
    for (const ClientLine& line : Listed(bob))
        addresses << QString::fromLatin1(line.nick + "@" + line.address);
    addresses.sort();
    // Sorted, because the test checks which addresses are listed, not their order.
    EXPECT_EQ(addresses, QStringList({"ann@203.0.113.7", "bob@198.51.100.4"}));
    // The balancer's own health check (LOCAL) keeps the connection's address.
    EXPECT_EQ(Through(server->Port(), "127.0.0.9",
                      V2(0, 0, {}) + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                  .status,
              200);
}

TEST_P(BehindBalancerTest, WithoutAValidHeaderTheBalancersConnectionIsClosed) {
    // A short request deadline closes the stalled connection below within the test's wait.
    Start([](DirectoryServerOptions& o) { o.requestDeadlineMs = 400; });
    const QByteArray cases[] = {
        Login("ann"),                                                    // no header at all
        "PROXY TCP4 203.0.113.7 10.0.0.1 99999 8040\r\n" + Login("ann"), // a broken one
    };
    for (const QByteArray& bytes : cases) {
        const HttpReply reply = Through(server->Port(), "127.0.0.9", bytes);
        // Status 0 together with a closed connection means no HTTP answer was sent at all, not
        // even an error page.
        EXPECT_EQ(reply.status, 0);
        EXPECT_TRUE(reply.closed);
    }
    // Half a header, then nothing: closed at the request deadline.
    QTcpSocket stalled;
    stalled.bind(QHostAddress("127.0.0.9"));
    stalled.connectToHost(QHostAddress::LocalHost, server->Port());
    ASSERT_TRUE(stalled.waitForConnected(5000));
    stalled.write("PROXY TCP4 203.0.113.7");
    EXPECT_TRUE(
        WaitUntil([&] { return stalled.state() == QAbstractSocket::UnconnectedState; }, 5000));
    // None of the refused connections may have logged anyone in.
    EXPECT_EQ(server->Directory().OnlineCount(), 0);
}

TEST_P(BehindBalancerTest, AHeaderFromAnAddressNotListedIsNeverBelieved) {
    Start();
    const HttpReply spoofed =
        Through(server->Port(), "127.0.0.10",
                "PROXY TCP4 203.0.113.7 10.0.0.1 51234 8040\r\n" + Login("mallory"));
    // From an unlisted address the header is not parsed, so the bytes start with a line that is
    // not an HTTP request and no login happens.
    EXPECT_NE(spoofed.status, 200);
    // Its own address still logs in as usual.
    const HttpReply honest = Through(server->Port(), "127.0.0.10", Login("mallory"));
    ASSERT_EQ(honest.status, 200);
    const QList<ClientLine> lines = Listed(honest);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].address, "127.0.0.10");
}

// With a cap of one connection per source, the source is the client named in the header, not the
// balancer's own address.
TEST_P(BehindBalancerTest, CapsCountTheClientsBehindTheBalancerOneByOne) {
    Start([](DirectoryServerOptions& o) { o.maxConnectionsPerSource = 1; });
    // Two connections of one client through the balancer: the second is over its cap.
    QTcpSocket first;
    first.bind(QHostAddress("127.0.0.9"));
    first.connectToHost(QHostAddress::LocalHost, server->Port());
    ASSERT_TRUE(first.waitForConnected(5000));
    first.write("PROXY TCP4 203.0.113.7 10.0.0.1 1000 8040\r\n");
    // Waits until the first connection is counted, so the second reliably finds the cap already
    // reached.
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
    const HttpReply again = Through(server->Port(), "127.0.0.9",
                                    "PROXY TCP4 203.0.113.7 10.0.0.1 1001 8040\r\n" + Login("a"));
    EXPECT_EQ(again.status, 0);
    // Another client through the same balancer is not held back by the first.
    const HttpReply other = Through(server->Port(), "127.0.0.9",
                                    "PROXY TCP4 203.0.113.8 10.0.0.1 1002 8040\r\n" + Login("b"));
    EXPECT_EQ(other.status, 200);
}

// On the Redis store the server is stopped and restarted. Polling allows for the delay before
// /healthz notices each change.
TEST_P(BehindBalancerTest, HealthzAnswersWhileTheStoreDoes) {
    Start();
    EXPECT_EQ(Get(server->Port(), "/healthz").status, 200);
    if (!OnRedis()) return;
    redis.Stop();
    EXPECT_TRUE(WaitUntil([&] { return Get(server->Port(), "/healthz").status == 503; }, 10000));
    ASSERT_TRUE(redis.Start());
    EXPECT_TRUE(WaitUntil([&] { return Get(server->Port(), "/healthz").status == 200; }, 10000));
}

INSTANTIATE_FOR_EVERY_STORE(BehindBalancerTest);

TEST(BehindBalancerTlsTest, TheHeaderComesBeforeTheHandshake) {
    TestPki pki;
    if (!pki.Ok()) GTEST_SKIP() << "openssl is not installed";
    const TestPki::Pair pair = pki.Issue("server", {"localhost"});
    TempFolder data;
    DirectoryServerOptions options;
    options.port = 0;
    // Only the TLS port listens, so the header can arrive only ahead of a TLS handshake.
    options.listenPlain = false;
    options.dataDir = data.Path() + "directory";
    options.wwwDir.clear();
    options.hashIterations = 64;
    options.tlsCertFile = pair.cert;
    options.tlsKeyFile = pair.key;
    ProxyProtocol::ParseSources("127.0.0.9", &options.proxySources);
    DirectoryServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(pki.CaFile()));
    socket.setSslConfiguration(config);
    socket.bind(QHostAddress("127.0.0.9"));
    socket.connectToHost(QHostAddress::LocalHost, server.TlsPort());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // The handshake follows the header at once, as a balancer sends them.
    socket.write(V2Tcp4("203.0.113.7", 1234));
    socket.setPeerVerifyName("localhost");
    socket.startClientEncryption();
    ASSERT_TRUE(WaitUntil([&] { return socket.isEncrypted(); }, 5000))
        << socket.errorString().toStdString();
    socket.write(Login("ann"));
    QByteArray buffer;
    const HttpReply reply = ReadAnswer(socket, buffer);
    ASSERT_EQ(reply.status, 200);
    const QList<ClientLine> lines = ParseList(UnzipEntry(reply.body, "users.txt"));
    ASSERT_EQ(lines.size(), 1);
    // The listed address is the one from the header, not the connection's own 127.0.0.9.
    EXPECT_EQ(lines[0].address, "203.0.113.7");
}

} // namespace
