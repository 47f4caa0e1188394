#pragma once
// Helpers of the directory server tests: a raw HTTP/1.1 client on loopback that can pick its
// own source address, the login URL as a client builds it, and the list line cut the way the
// client cuts it.
#include "DirectoryServer.h"

#include "common/RedisTestServer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <string>

class QTcpSocket;

// The stores a directory server test runs on, from one table of cases: memory (with SQLite), and
// Redis (a redis-server of the test's own; skipped with a message where none is installed).
enum class StoreKind { Memory, Redis };
std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info);
#define INSTANTIATE_FOR_EVERY_STORE(Suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(Stores, Suite,                                                        \
                             ::testing::Values(StoreKind::Memory, StoreKind::Redis), StoreName)

class StoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override;
    bool OnRedis() const { return GetParam() == StoreKind::Redis; }
    // Points the server's options at the store under test.
    void UseStore(DirectoryServerOptions& options) const;

    RedisTestServer redis;
};

struct HttpReply {
    int status = 0; // 0: no answer
    QByteArray headers;
    QByteArray body;
    bool closed = false; // the server closed the connection
    QByteArray Header(const QByteArray& name) const;
};

// Sends raw request bytes to 127.0.0.1:port from the address from and reads one answer.
HttpReply SendRaw(quint16 port, const QByteArray& request, const QString& from = "127.0.0.1",
                  int timeoutMs = 5000);

// Reads one answer (headers and a body of Content-Length bytes) from bytes buffered from
// socket, leaving what follows it in buffer; status 0 when none came whole in time.
HttpReply ReadAnswer(QTcpSocket& socket, QByteArray& buffer, int timeoutMs = 5000);

// GET of target (path and query, sent as given).
HttpReply Get(quint16 port, const QByteArray& target, const QString& from = "127.0.0.1");

struct LoginValues {
    QByteArray nick;
    QByteArray pass = "secret";
    QByteArray songCount = "12";
    QByteArray sharedMB = "34";
    QByteArray port = "6000";
    QByteArray connType = "7";
    QByteArray secPass = "qvx";
    bool update = false;
};

// The login (or keep-alive) target with each value percent-encoded on its own.
QByteArray LoginTarget(const LoginValues& values);

// The bytes of one entry of a zip archive, read with the unzip program; empty when missing.
QByteArray UnzipEntry(const QByteArray& zip, const QString& name);
// The entry names of a zip archive, as the unzip program lists them.
QList<QByteArray> ZipEntryNames(const QByteArray& zip);

// One list line as the client reads it: cut at each "#" in turn; the connection type is the
// first character after the seventh "#". ok is false where the client would stop the reply.
struct ClientLine {
    bool ok = false;
    bool removal = false;
    QByteArray nick, address;
    int songCount = 0, sharedMB = 0, connType = 0;
    QByteArray port;
};
ClientLine ParseLikeClient(const QByteArray& line);

// Non-empty lines of a list file, each parsed like the client does.
QList<ClientLine> ParseList(const QByteArray& text);
