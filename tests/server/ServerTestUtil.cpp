/*
 * Helpers for the directory server tests that talk to the server over raw sockets and read back
 * what it sends. SendRaw and ReadAnswer poll with WaitUntil, adding bytes to a buffer until the
 * blank line that ends the head and the Content-Length bytes after it have come. They then split
 * the headers from the body and take the status from the second word of the first line.
 * LoginTarget builds a login query, the zip helpers run unzip on a temporary copy, and
 * ParseLikeClient cuts list lines at each "#". StoreTest starts its own Redis only for the Redis
 * case.
 */
#include "ServerTestUtil.h"

#include "common/TestUtil.h"

#include <QProcess>
#include <QTcpSocket>

std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
    // The suffix gtest gives each case, as in "Stores/Suite.Test/Redis".
    return info.param == StoreKind::Memory ? "Memory" : "Redis";
}

void StoreTest::SetUp() {
    // Memory cases need no server, so nothing is started.
    if (!OnRedis()) return;
    if (!RedisTestServer::Installed()) GTEST_SKIP() << RedisTestServer::SkipMessage();
    ASSERT_TRUE(redis.Start());
}

void StoreTest::UseStore(DirectoryServerOptions& options) const {
    // Uses the server SetUp started, so it must run after SetUp; memory runs leave redisUrl as it
    // was.
    if (OnRedis()) options.redisUrl = redis.Url();
}

QByteArray HttpReply::Header(const QByteArray& name) const {
    for (const QByteArray& line : headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // The match ignores case and the first matching line wins; trimmed() also drops the '\r'
        // left by splitting at '\n', so "Content-Length: 12\r" gives "12". A missing header gives
        // an empty array.
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

HttpReply SendRaw(quint16 port, const QByteArray& request, const QString& from, int timeoutMs) {
    HttpReply reply;
    QTcpSocket socket;
    // Binding picks the source address, so tests can act as clients on 127.0.0.x; if the bind
    // fails the reply keeps status 0.
    if (!socket.bind(QHostAddress(from))) return reply;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A connection the server drops at once may never be seen as connected.
    WaitUntil(
        [&] {
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    if (socket.state() != QAbstractSocket::ConnectedState) {
        // closed is set only when the connection was refused or dropped; a timeout while still
        // connecting leaves it false.
        reply.closed = socket.state() == QAbstractSocket::UnconnectedState;
        return reply;
    }
    socket.write(request);
    QByteArray data;
    auto complete = [&] {
        data += socket.readAll();
        // A disconnect ends the wait, but the bytes already read are still parsed below.
        if (socket.state() != QAbstractSocket::ConnectedState) {
            reply.closed = true;
            return true;
        }
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0) return false;
        HttpReply head;
        head.headers = data.left(end);
        const QByteArray length = head.Header("Content-Length");
        // Without Content-Length this waits until close or timeout. With the head ending at 40, 56
        // bytes read and length 12: 56-40-4 = 12, so the reply is complete.
        return !length.isEmpty() && data.size() - end - 4 >= length.toLongLong();
    };
    WaitUntil(complete, timeoutMs);
    // Picks up bytes that came after the last poll.
    data += socket.readAll();
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0) return reply;
    reply.headers = data.left(end);
    // The body is everything after the head, even past Content-Length.
    reply.body = data.mid(end + 4);
    // "HTTP/1.1 200 OK" splits into three words, giving 200; with no '\r' the whole head is used.
    const QList<QByteArray> statusLine = reply.headers.left(reply.headers.indexOf('\r')).split(' ');
    if (statusLine.size() >= 2) reply.status = statusLine[1].toInt();
    return reply;
}

// buffer lives across calls, so answers that arrive together on one connection are split, and the
// bytes after one answer stay for the next call.
HttpReply ReadAnswer(QTcpSocket& socket, QByteArray& buffer, int timeoutMs) {
    HttpReply reply;
    auto complete = [&] {
        buffer += socket.readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return false;
        HttpReply head;
        head.headers = buffer.left(end);
        // A missing Content-Length reads as 0, so a head alone counts as complete.
        return buffer.size() - end - 4 >= head.Header("Content-Length").toLongLong();
    };
    auto closed = [&] {
        return socket.state() == QAbstractSocket::UnconnectedState && !socket.bytesAvailable();
    };
    // complete() is checked again because the wait may end on a close; on timeout the partial
    // bytes stay in buffer and the status stays 0.
    if (!WaitUntil([&] { return complete() || closed(); }, timeoutMs) || !complete()) return reply;
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    reply.headers = buffer.left(end);
    const qsizetype length = reply.Header("Content-Length").toLongLong();
    reply.body = buffer.mid(end + 4, length);
    // Only this answer is removed: with the head ending at 40 and length 5, 49 bytes go.
    buffer.remove(0, end + 4 + length);
    const QList<QByteArray> statusLine = reply.headers.left(reply.headers.indexOf('\r')).split(' ');
    if (statusLine.size() >= 2) reply.status = statusLine[1].toInt();
    return reply;
}

HttpReply Get(quint16 port, const QByteArray& target, const QString& from) {
    return SendRaw(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", from);
}

QByteArray LoginTarget(const LoginValues& v) {
    // Each value is encoded on its own, so an '&' or '=' inside it cannot start another parameter.
    auto enc = [](const QByteArray& value) { return value.toPercentEncoding(); };
    QByteArray target = "/cgi-bin/login2?user=" + enc(v.nick) + "&pass=" + enc(v.pass) +
                        "&song_count=" + enc(v.songCount) + "&song_size=" + enc(v.sharedMB) +
                        "&port=" + enc(v.port) + "&conn_type=" + enc(v.connType) +
                        "&sec_pass=" + enc(v.secPass);
    if (v.update) target += "&update=&";
    return target;
}

namespace {
QByteArray RunUnzip(const QByteArray& zip, const QStringList& options,
                    const QStringList& names = {}) {
    TempFolder folder;
    const QString path = folder.Write("reply.zip", zip);
    QProcess unzip;
    unzip.start("unzip", QStringList(options) << path << names);
    // Waits at most ten seconds; if unzip is missing or fails, stdout is empty.
    unzip.waitForFinished(10000);
    return unzip.readAllStandardOutput();
}
} // namespace

QByteArray UnzipEntry(const QByteArray& zip, const QString& name) {
    return RunUnzip(zip, {"-p"}, {name});
}

QList<QByteArray> ZipEntryNames(const QByteArray& zip) {
    QList<QByteArray> names;
    // -Z1 prints one name per line; the empty piece after the last newline is dropped.
    for (const QByteArray& line : RunUnzip(zip, {"-Z1"}).split('\n')) {
        if (!line.isEmpty()) names << line;
    }
    return names;
}

ClientLine ParseLikeClient(const QByteArray& line) {
    ClientLine out;
    const qsizetype removalAt = line.indexOf('>');
    // A removal has '>' before the first '#'; with no '#' the index is -1 and removal stays false.
    out.removal = removalAt >= 0 && removalAt < line.indexOf('#');
    QByteArray rest = line;
    auto cut = [&rest] {
        const qsizetype hash = rest.indexOf('#');
        QByteArray field = hash < 0 ? QByteArray() : rest.left(hash);
        if (hash >= 0) rest = rest.mid(hash + 1);
        return field;
    };
    // The text before the first '#' is dropped.
    cut();
    QByteArray fields[6];
    for (QByteArray& field : fields)
        field = cut();
    // Nothing left after the last '#' cut, as in a line ending at its seventh '#', leaves ok
    // false.
    if (rest.isEmpty()) return out;
    out.nick = fields[0];
    out.address = fields[2];
    out.port = fields[5];
    bool a = false, b = false, c = false;
    out.songCount = fields[3].toInt(&a);
    out.sharedMB = fields[4].toInt(&b);
    out.connType = rest.left(1).toInt(&c);
    // A removal line is ok even when its numbers do not parse.
    out.ok = out.removal || (a && b && c);
    return out;
}

QList<ClientLine> ParseList(const QByteArray& text) {
    QList<ClientLine> lines;
    for (QByteArray line : text.split('\n')) {
        // Handles both CRLF and LF list files.
        if (line.endsWith('\r')) line.chop(1);
        if (!line.isEmpty()) lines << ParseLikeClient(line);
    }
    return lines;
}
