#include "ConnectionGuard.h"

#include <QTcpSocket>

QByteArray SourceKey(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4).toString().toLatin1();
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return "v6:" + QByteArray(reinterpret_cast<const char*>(v6.c), 8).toHex();
}

GuardedTcpServer::GuardedTcpServer(const ConnectionLimits& limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits) {}

GuardedTcpServer::~GuardedTcpServer() {
    // The sockets go first, while the counts they give back still exist.
    qDeleteAll(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly));
}

void GuardedTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QByteArray source = SourceKey(socket->peerAddress());
    if (m_connections >= m_limits.maxConnections ||
        m_perSource.value(source) >= m_limits.maxConnectionsPerSource) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_connections;
    ++m_perSource[source];
    new ConnectionGuard(socket, this, source, m_limits);
    addPendingConnection(socket);
}

void GuardedTcpServer::Release(const QByteArray& source) {
    --m_connections;
    auto it = m_perSource.find(source);
    if (it != m_perSource.end() && --*it <= 0) m_perSource.erase(it);
}

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, GuardedTcpServer* server,
                                 const QByteArray& source, const ConnectionLimits& limits)
    : QObject(socket), m_socket(socket), m_server(server), m_source(source),
      m_maxRequestBytes(limits.maxRequestBytes) {
    m_idle.setSingleShot(true);
    m_idle.setInterval(limits.idleTimeoutMs);
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(limits.requestDeadlineMs);
    connect(&m_idle, &QTimer::timeout, this, &ConnectionGuard::Close);
    connect(&m_deadline, &QTimer::timeout, this, &ConnectionGuard::Close);
    // The HTTP layer connects its own handlers after ours, so ours see each chunk first.
    connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::OnReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64) {
        m_idle.start();
        m_pending = 0;
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_idle.start();
    // A new connection owes its first request at once.
    m_deadline.start();
}

ConnectionGuard::~ConnectionGuard() {
    if (m_server) m_server->Release(m_source);
}

ConnectionGuard* ConnectionGuard::Of(QTcpSocket* socket) {
    return socket ? socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void ConnectionGuard::OnReadyRead() {
    m_idle.start();
    const qint64 available = m_socket->bytesAvailable();
    if (!m_deadline.isActive()) {
        // The first bytes of a request: its time starts now.
        m_deadline.start();
        m_requestLine.clear();
        m_requestLineRead = false;
    }
    if (!m_requestLineRead) ReadRequestLine(m_socket->peek(qMin<qint64>(available, 1024)));
    m_pending += available;
    if (m_pending > m_maxRequestBytes) {
        // Queued: the HTTP layer is still to see this chunk.
        QMetaObject::invokeMethod(this, &ConnectionGuard::Close, Qt::QueuedConnection);
    }
}

// Only the version is wanted: "METHOD TARGET HTTP/1.0".
void ConnectionGuard::ReadRequestLine(const QByteArray& chunk) {
    m_requestLine += chunk.left(qMax<qsizetype>(0, 1024 - m_requestLine.size()));
    const qsizetype end = m_requestLine.indexOf('\n');
    if (end < 0) {
        if (m_requestLine.size() >= 1024) m_requestLineRead = true; // not a request line
        return;
    }
    m_requestLineRead = true;
    const QByteArray line = m_requestLine.left(end).trimmed();
    const qsizetype space = line.lastIndexOf(' ');
    if (space < 0) return;
    const QByteArray version = line.mid(space + 1);
    if (version == "HTTP/1.0") {
        m_http10 = true;
    } else if (version.startsWith("HTTP/")) {
        m_http10 = false;
    }
}

void ConnectionGuard::RequestTaken() {
    m_deadline.stop();
}

bool ConnectionGuard::KeepAlive(const QList<QPair<QByteArray, QByteArray>>& headers) const {
    bool close = false;
    bool keepAlive = false;
    for (const auto& header : headers) {
        if (header.first.compare("connection", Qt::CaseInsensitive) != 0) continue;
        for (const QByteArray& token : header.second.split(',')) {
            const QByteArray option = token.trimmed().toLower();
            if (option == "close") close = true;
            if (option == "keep-alive") keepAlive = true;
        }
    }
    if (close) return false;
    return m_http10 ? keepAlive : true;
}

void ConnectionGuard::Close() {
    m_idle.stop();
    m_deadline.stop();
    m_socket->abort();
    // Also when the HTTP layer has let go of the socket's signals after a parse error.
    m_socket->deleteLater();
}
