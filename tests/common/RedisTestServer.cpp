/*
 * Runs and drives a private redis-server. Start picks a port once, writes a configuration that
 * stores nothing on disk, and waits for the ready line in the merged output. Command sends one
 * request over a fresh connection and parses one reply with ParseReply. Freeze and Thaw send
 * job-control signals to the process.
 */
#include "common/RedisTestServer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>

namespace {

QString RedisServerPath() {
    return QStandardPaths::findExecutable(QStringLiteral("redis-server"));
}

// Parses one reply from the front of data; false while it is not all there.
bool ParseReply(const QByteArray& data, qsizetype* at, RedisTestServer::Value* value) {
    const qsizetype end = data.indexOf("\r\n", *at);
    // Without a full CRLF line yet, this returns false and leaves *at where it was, so the caller
    // can parse again once more data has arrived.
    if (end < 0 || end == *at) return false;
    const char kind = data[*at];
    const QByteArray line = data.mid(*at + 1, end - *at - 1);
    qsizetype next = end + 2;
    using Value = RedisTestServer::Value;
    switch (kind) {
    case '+':
        *value = {Value::Status, line, 0, {}};
        break;
    case '-':
        *value = {Value::Error, line, 0, {}};
        break;
    case ':':
        *value = {Value::Integer, {}, line.toLongLong(), {}};
        break;
    case '$': {
        // A negative length, as in "$-1", is a nil bulk string with no payload line after it.
        const qsizetype length = line.toLongLong();
        if (length < 0) {
            *value = {Value::Nil, {}, 0, {}};
            break;
        }
        // The payload and its trailing CRLF must both be there: for "$3\r\nabc\r\n", next points
        // at 'a' and needs 3 + 2 bytes.
        if (data.size() < next + length + 2) return false;
        *value = {Value::String, data.mid(next, length), 0, {}};
        next += length + 2;
        break;
    }
    case '*': {
        const qsizetype count = line.toLongLong();
        // A negative count gives Nil with no items. Each element is parsed recursively from next,
        // and one incomplete element fails the whole reply.
        Value array{count < 0 ? Value::Nil : Value::Array, {}, 0, {}};
        for (qsizetype i = 0; i < count; ++i) {
            Value item;
            if (!ParseReply(data, &next, &item)) return false;
            array.items << item;
        }
        *value = array;
        break;
    }
    default:
        return false;
    }
    *at = next;
    return true;
}

} // namespace

bool RedisTestServer::Installed() {
    return !RedisServerPath().isEmpty();
}

const char* RedisTestServer::SkipMessage() {
    return "redis-server is not installed (scripts/install-deps installs it): the Redis store "
           "is not tested";
}

// A stopped process cannot act on the terminate signal, so thawing first lets Stop end it without
// waiting the full timeout before kill.
RedisTestServer::~RedisTestServer() {
    Thaw();
    Stop();
}

bool RedisTestServer::Start() {
    // The port is chosen only on the first start, so a restart after Stop reuses it and Url()
    // stays the same.
    if (m_port == 0) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(QString::fromLatin1(kAddress)), 0)) return false;
        m_port = probe.serverPort();
    }
    // save "" and appendonly no keep nothing on disk, so every start is empty. logfile "" sends
    // the log to standard output, where the merged channel can read it.
    const QString config = m_dir.Write(
        "redis.conf", "bind " + QByteArray(kAddress) + "\nport " + QByteArray::number(m_port) +
                          "\nsave \"\"\nappendonly no\ndaemonize no\nlogfile \"\"\n"
                          "databases 4\ndir " +
                          m_dir.Path().toUtf8() + "\n");
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(RedisServerPath(), {config});
    if (!m_process.waitForStarted(10000)) return false;
    QByteArray log;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        log += m_process.readAll();
        if (log.contains("Ready to accept connections")) return true;
        if (m_process.state() != QProcess::Running) break;
        m_process.waitForReadyRead(100);
    }
    qWarning("redis-server did not start: %s", log.constData());
    return false;
}

void RedisTestServer::Stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void RedisTestServer::Freeze() {
    if (m_process.state() == QProcess::Running) ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void RedisTestServer::Thaw() {
    if (m_process.state() == QProcess::Running) ::kill(pid_t(m_process.processId()), SIGCONT);
}

QString RedisTestServer::Url() const {
    return QStringLiteral("redis://%1:%2").arg(QString::fromLatin1(kAddress)).arg(m_port);
}

RedisTestServer::Value RedisTestServer::Command(const QList<QByteArray>& args) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QString::fromLatin1(kAddress)), m_port);
    if (!socket.waitForConnected(5000)) return {};
    // Each argument goes out as a bulk string inside an array: {"GET", "k"} becomes
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    QByteArray request = "*" + QByteArray::number(args.size()) + "\r\n";
    for (const QByteArray& arg : args)
        request += "$" + QByteArray::number(arg.size()) + "\r\n" + arg + "\r\n";
    socket.write(request);
    QByteArray data;
    Value value;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        // Parsing starts again from the front on each pass, because ParseReply accepts only whole
        // replies. A failed connect, a closed socket or ten seconds without a full reply all
        // return a Value of type None.
        qsizetype at = 0;
        if (ParseReply(data, &at, &value)) return value;
        if (!socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        data += socket.readAll();
    }
    return {};
}
