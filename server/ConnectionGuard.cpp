#include "ConnectionGuard.h"

#include "ProxyProtocol.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

GuardedTcpServer::GuardedTcpServer(const ConnectionLimits& limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits) {}

GuardedTcpServer::~GuardedTcpServer() {
    // The sockets go first, while the counts they give back still exist.
    qDeleteAll(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly));
    qDeleteAll(QSet<QObject*>(m_headerWaits));
}

int GuardedTcpServer::ConnectionsFromSource(const QHostAddress& address) const {
    return m_perSource.value(SourceKey(address));
}

int GuardedTcpServer::ConnectionsFromNetwork(const QHostAddress& address) const {
    return int(m_perNetwork.value(NetworkKey(address)).size());
}

QTcpSocket* GuardedTcpServer::CreateSocket() {
    return new QTcpSocket(this);
}

void GuardedTcpServer::Admit(QTcpSocket* socket) {
    addPendingConnection(socket);
}

void GuardedTcpServer::incomingConnection(qintptr descriptor) {
    if (!m_proxySources.isEmpty()) {
        sockaddr_storage peer = {};
        socklen_t length = sizeof peer;
        QHostAddress address;
        if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
        if (ProxyProtocol::Listed(m_proxySources, address)) {
            AwaitProxyHeader(descriptor);
            return;
        }
    }
    QTcpSocket* socket = CreateSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    Place(socket);
}

void GuardedTcpServer::Place(QTcpSocket* socket) {
    GuardedTcpServer* ledger = Ledger();
    const QByteArray source = SourceKey(socket->peerAddress());
    const QByteArray network = NetworkKey(socket->peerAddress());
    const bool refused =
        ledger->m_perSource.value(source) >= m_limits.maxConnectionsPerSource ||
        ledger->m_perNetwork.value(network).size() >= m_limits.maxConnectionsPerNetwork ||
        (ledger->m_connections >= m_limits.maxConnections && !ledger->MakeRoomFor(network));
    if (refused) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // An answer goes out as soon as it is written: held back for the client's delayed
    // acknowledgement, a list answer larger than a segment waits 40 ms for nothing.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    ledger->Hold(new ConnectionGuard(socket, ledger, source, network, m_limits));
    Admit(socket);
}

namespace {

// The peer address of a socket is only settable by the socket's own class and its subclasses;
// a pointer to the member, named from a subclass, reaches it on any socket.
struct PeerAddressSetter : QAbstractSocket {
    static void Set(QAbstractSocket* socket, const QHostAddress& address, quint16 port) {
        (socket->*&PeerAddressSetter::setPeerAddress)(address);
        (socket->*&PeerAddressSetter::setPeerPort)(port);
    }
};

} // namespace

// Reads the PROXY header of a balancer's connection from the bare descriptor, never a byte past
// it, so that what follows (a request, or a TLS handshake) is still the kernel's to hand to the
// socket made once the header is in. A child of the server.
class ProxyHeaderWait : public QObject {
public:
    ProxyHeaderWait(qintptr descriptor, GuardedTcpServer* server, int deadlineMs)
        : QObject(server), m_descriptor(int(descriptor)), m_server(server),
          m_notifier(m_descriptor, QSocketNotifier::Read) {
        ++server->m_awaitingHeaders;
        server->m_headerWaits.insert(this);
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, &QObject::deleteLater);
        m_deadline.start(deadlineMs);
        connect(&m_notifier, &QSocketNotifier::activated, this, &ProxyHeaderWait::OnReadable);
    }
    ~ProxyHeaderWait() override {
        --m_server->m_awaitingHeaders;
        m_server->m_headerWaits.remove(this);
        if (m_descriptor >= 0) ::close(m_descriptor);
    }

private:
    void OnReadable() {
        ProxyProtocol::Header header;
        for (;;) {
            const qsizetype wanted = ProxyProtocol::BytesToRead(m_head);
            char chunk[ProxyProtocol::kMaxHeaderBytes];
            const ssize_t got =
                wanted > 0 ? ::recv(m_descriptor, chunk,
                                    size_t(qMin<qsizetype>(wanted, sizeof chunk)), MSG_DONTWAIT)
                           : 0;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (got <= 0) {
                // Closed, failed, or a header that claims more than any may hold.
                m_notifier.setEnabled(false);
                deleteLater();
                return;
            }
            m_head.append(chunk, got);
            const ProxyProtocol::Result result = ProxyProtocol::Parse(m_head, &header);
            if (result == ProxyProtocol::Result::Done) break;
            if (result == ProxyProtocol::Result::Invalid) {
                m_notifier.setEnabled(false);
                deleteLater();
                return;
            }
        }
        m_notifier.setEnabled(false);
        m_deadline.stop();
        QTcpSocket* socket = m_server->CreateSocket();
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        deleteLater();
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(descriptor);
            delete socket;
            return;
        }
        if (!header.local) PeerAddressSetter::Set(socket, header.source, header.sourcePort);
        m_server->Place(socket);
    }

    int m_descriptor;
    GuardedTcpServer* m_server;
    QSocketNotifier m_notifier;
    QTimer m_deadline;
    QByteArray m_head;
};

void GuardedTcpServer::AwaitProxyHeader(qintptr descriptor) {
    // Connections still owing their header are short-lived; a flood of them is capped like all
    // connections.
    if (m_awaitingHeaders >= m_limits.maxConnections) {
        ::close(int(descriptor));
        return;
    }
    new ProxyHeaderWait(descriptor, this, m_limits.requestDeadlineMs);
}

bool GuardedTcpServer::MakeRoomFor(const QByteArray& network) {
    if (m_networksBySize.isEmpty()) return false;
    const int largest = m_networksBySize.lastKey();
    // Strictly more than the newcomer's network holds: two crowds of the same size cannot
    // push each other out in turn, while anyone from a smaller network gets in.
    if (largest <= m_perNetwork.value(network).size()) return false;
    const QList<ConnectionGuard*>& held = m_perNetwork.value(*m_networksBySize.last().begin());
    if (held.isEmpty()) return false;
    // The oldest connection that has not logged in lately, else the oldest: a crowd's long-held
    // connections go before a user's keep-alive.
    ConnectionGuard* victim = held.first();
    for (ConnectionGuard* guard : held) {
        if (!guard->LoggedIn()) {
            victim = guard;
            break;
        }
    }
    ++m_evictions;
    victim->Close();
    return true;
}

void GuardedTcpServer::Hold(ConnectionGuard* guard) {
    ++m_connections;
    ++m_perSource[guard->m_source];
    QList<ConnectionGuard*>& held = m_perNetwork[guard->m_network];
    held.append(guard);
    Resize(guard->m_network, int(held.size()) - 1, int(held.size()));
}

void GuardedTcpServer::Release(ConnectionGuard* guard) {
    --m_connections;
    const auto source = m_perSource.find(guard->m_source);
    if (source != m_perSource.end() && --*source <= 0) m_perSource.erase(source);
    const auto network = m_perNetwork.find(guard->m_network);
    if (network == m_perNetwork.end()) return;
    const int before = int(network->size());
    network->removeOne(guard);
    const int after = int(network->size());
    if (after == 0) m_perNetwork.erase(network);
    Resize(guard->m_network, before, after);
}

void GuardedTcpServer::Resize(const QByteArray& network, int from, int to) {
    if (from == to) return;
    if (from > 0) {
        const auto it = m_networksBySize.find(from);
        if (it != m_networksBySize.end()) {
            it->remove(network);
            if (it->isEmpty()) m_networksBySize.erase(it);
        }
    }
    if (to > 0) m_networksBySize[to].insert(network);
}

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, GuardedTcpServer* server,
                                 const QByteArray& source, const QByteArray& network,
                                 const ConnectionLimits& limits)
    : QObject(socket), m_socket(socket), m_server(server), m_source(source), m_network(network),
      m_maxRequestBytes(limits.maxRequestBytes) {
    m_idle.setSingleShot(true);
    m_idle.setInterval(limits.idleTimeoutMs);
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(limits.requestDeadlineMs);
    m_lease.setSingleShot(true);
    m_lease.setInterval(limits.idleTimeoutMs);
    connect(&m_idle, &QTimer::timeout, this, &ConnectionGuard::Close);
    connect(&m_deadline, &QTimer::timeout, this, &ConnectionGuard::Close);
    connect(&m_lease, &QTimer::timeout, this, &ConnectionGuard::OnLeaseOver);
    // The HTTP layer connects its own handlers after ours, so ours see each chunk first.
    connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::OnReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &ConnectionGuard::OnBytesWritten);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_idle.start();
    m_lease.start();
    // A new connection owes its first request at once.
    m_deadline.start();
}

ConnectionGuard::~ConnectionGuard() {
    Release();
}

ConnectionGuard* ConnectionGuard::Of(QTcpSocket* socket) {
    return socket ? socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void ConnectionGuard::Release() {
    if (m_released) return;
    m_released = true;
    if (m_server) m_server->Release(this);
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

void ConnectionGuard::OnBytesWritten() {
    m_idle.start();
    m_pending = 0;
    // Its time ran out while the answer was going out: closed once all of it has.
    if (m_timeOver && Idle()) Close();
}

void ConnectionGuard::OnLeaseOver() {
    m_loggedIn = false;
    if (Idle()) {
        Close();
        return;
    }
    // A request or an answer under way is not cut short: the connection closes after it.
    m_timeOver = true;
}

bool ConnectionGuard::Idle() const {
    return !m_deadline.isActive() && !m_answerPending && m_socket->bytesToWrite() == 0;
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

void ConnectionGuard::LoginAnswered() {
    m_loggedIn = true;
    m_timeOver = false;
    m_lease.start();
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
    m_lease.stop();
    Release();
    m_socket->abort();
    // Also when the HTTP layer has let go of the socket's signals after a parse error.
    m_socket->deleteLater();
}
