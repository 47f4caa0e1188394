#include "web/WebConnections.h"

#include "net/AddressKeys.h"

#include <QHash>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

struct WebConnectionCounts {
    int Total = 0;
    int Strangers = 0;
    int Spares = 0;
    QHash<QByteArray, int> StrangersByAddress;
    QHash<QByteArray, int> StrangersByNetwork;
    QHash<QByteArray, int> SparesByAddress;
    QHash<QByteArray, int> SparesByNetwork;
    // Every counted connection, oldest first: room is made by closing the oldest.
    QList<WebConnection*> InOrder;
};

namespace {

void Add(QHash<QByteArray, int>& counts, const QByteArray& key, int step) {
    const int n = counts.value(key) + step;
    if (n > 0)
        counts.insert(key, n);
    else
        counts.remove(key);
}

} // namespace

WebConnection::WebConnection(QTcpSocket* socket, Kind kind, const QByteArray& address,
                             const QByteArray& network, const WebConnectionLimits& limits,
                             const std::shared_ptr<WebConnectionCounts>& counts)
    : QObject(socket), m_socket(socket), m_kind(kind), m_address(address), m_network(network),
      m_limits(limits), m_counts(counts) {
    Count();
    for (QTimer* timer : {&m_idle, &m_request, &m_lifetime})
        timer->setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, socket, &QTcpSocket::abort);
    connect(&m_request, &QTimer::timeout, socket, &QTcpSocket::abort);
    connect(&m_lifetime, &QTimer::timeout, this, &WebConnection::OnLifetimeOver);
    m_idle.start(std::min(m_limits.FirstByteMs, m_limits.IdleMs));
    m_lifetime.start(m_limits.StrangerLifetimeMs);
    // A spare slot is lent for one request, which must be whole in time from the start.
    if (m_kind == Kind::Spare) {
        m_inRequest = true;
        m_request.start(m_limits.RequestMs);
    }
    // Connected before the HTTP layer's own handler, so it sees the bytes first.
    connect(socket, &QTcpSocket::readyRead, this, &WebConnection::OnReadyRead);
}

WebConnection::~WebConnection() {
    Uncount();
}

WebConnection* WebConnection::Of(QTcpSocket* socket) {
    return socket ? socket->findChild<WebConnection*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void WebConnection::Count() {
    if (m_counted) return;
    m_counted = true;
    WebConnectionCounts& c = *m_counts;
    ++c.Total;
    c.InOrder.append(this);
    if (m_kind == Kind::Stranger) {
        ++c.Strangers;
        Add(c.StrangersByAddress, m_address, 1);
        Add(c.StrangersByNetwork, m_network, 1);
    } else if (m_kind == Kind::Spare) {
        ++c.Spares;
        Add(c.SparesByAddress, m_address, 1);
        Add(c.SparesByNetwork, m_network, 1);
    }
}

void WebConnection::Uncount() {
    if (!m_counted) return;
    m_counted = false;
    WebConnectionCounts& c = *m_counts;
    --c.Total;
    c.InOrder.removeOne(this);
    if (m_kind == Kind::Stranger) {
        --c.Strangers;
        Add(c.StrangersByAddress, m_address, -1);
        Add(c.StrangersByNetwork, m_network, -1);
    } else if (m_kind == Kind::Spare) {
        --c.Spares;
        Add(c.SparesByAddress, m_address, -1);
        Add(c.SparesByNetwork, m_network, -1);
    }
}

void WebConnection::Trust() {
    m_lifetime.stop();
    m_expired = false;
    if (m_kind == Kind::Owner) return;
    // Counted again as the owner's, keeping its place in the age order.
    const bool counted = m_counted;
    const qsizetype at = m_counts->InOrder.indexOf(this);
    Uncount();
    m_kind = Kind::Owner;
    if (!counted) return;
    Count();
    m_counts->InOrder.removeLast();
    m_counts->InOrder.insert(std::max<qsizetype>(0, at), this);
}

void WebConnection::OnReadyRead() {
    const qint64 available = m_socket->bytesAvailable();
    m_unanswered += available;
    if (m_unanswered > m_limits.MaxRequestBytes) {
        m_socket->abort();
        return;
    }
    // The deadline runs from a request's first byte: bytes that trickle in do not move it.
    if (available > 0 && !m_inRequest) {
        m_inRequest = true;
        m_request.start(m_limits.RequestMs);
    }
    if (!m_upgraded) m_idle.start(m_limits.IdleMs);
}

int WebConnection::Received() {
    m_inRequest = false;
    m_request.stop();
    // Waiting for our own answer is not the peer's silence.
    m_idle.stop();
    const int ticket = m_nextTicket++;
    Pending p;
    p.Ticket = ticket;
    m_pending.append(p);
    return ticket;
}

void WebConnection::Answer(int ticket, const QByteArray& bytes, bool close) {
    for (Pending& p : m_pending) {
        if (p.Ticket != ticket) continue;
        p.Ready = true;
        p.Close = close;
        p.Bytes = bytes;
        break;
    }
    Flush();
}

void WebConnection::Flush() {
    while (!m_pending.isEmpty() && m_pending.first().Ready) {
        const Pending p = m_pending.takeFirst();
        if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState) continue;
        m_socket->write(p.Bytes);
        if (p.Close) {
            m_closing = true;
            m_socket->disconnectFromHost();
        }
    }
    if (!m_pending.isEmpty()) return;
    m_unanswered = 0;
    if (!m_upgraded && !m_closing) m_idle.start(m_limits.IdleMs);
}

bool WebConnection::ClosesAfterAnswer() const {
    return m_kind == Kind::Spare || m_expired;
}

void WebConnection::Upgraded() {
    m_upgraded = true;
    // The WebSocket takes the connection over and may move it out of this thread: no timer of
    // ours may run on it. One without a live session is closed by the remote at once.
    m_idle.stop();
    m_request.stop();
    m_lifetime.stop();
}

void WebConnection::Evict() {
    Uncount();
    m_closing = true;
    m_socket->abort();
}

void WebConnection::OnLifetimeOver() {
    // An answer on its way goes out first, then the connection closes.
    if (!m_pending.isEmpty()) {
        m_expired = true;
        return;
    }
    m_closing = true;
    m_socket->disconnectFromHost();
}

WebListener::WebListener(const WebConnectionLimits& limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits), m_counts(std::make_shared<WebConnectionCounts>()) {}

WebListener::~WebListener() = default;

void WebListener::SetOwnerAddress(const QHostAddress& address) {
    m_owner = address;
}

int WebListener::ConnectionCount() const {
    return m_counts->Total;
}

int WebListener::StrangerCount() const {
    return m_counts->Strangers;
}

int WebListener::SpareCount() const {
    return m_counts->Spares;
}

int WebListener::StrangerSlots() const {
    const int max = std::max(0, m_limits.MaxConnections);
    return max - std::clamp(m_limits.Reserve, 0, max);
}

int WebListener::SpareSlots() const {
    const int max = std::max(0, m_limits.MaxConnections);
    return std::max(1, std::clamp(m_limits.Reserve, 0, max) / 2);
}

namespace {

// Closes the oldest counted connection of one of the kinds; false when there is none.
bool EvictOldest(WebConnectionCounts& counts, std::initializer_list<WebConnection::Kind> kinds) {
    const auto oldest =
        std::find_if(counts.InOrder.begin(), counts.InOrder.end(), [&](WebConnection* c) {
            return std::find(kinds.begin(), kinds.end(), c->ConnectionKind()) != kinds.end();
        });
    if (oldest == counts.InOrder.end()) return false;
    // Evicting takes it out of the list.
    (*oldest)->Evict();
    return true;
}

} // namespace

bool WebListener::Admit(const QHostAddress& address, const QByteArray& key,
                        const QByteArray& network, WebConnection::Kind* kind) {
    using Kind = WebConnection::Kind;
    WebConnectionCounts& c = *m_counts;
    const bool full = c.Total >= m_limits.MaxConnections;
    if (!m_owner.isNull() && m_owner.isEqual(address, QHostAddress::ConvertV4MappedToIPv4)) {
        // The owner's address may take every slot: the strangers' oldest connection makes room.
        if (full && !EvictOldest(c, {Kind::Spare, Kind::Stranger})) return false;
        *kind = Kind::Owner;
        return true;
    }
    if (!full && c.Strangers < StrangerSlots() &&
        c.StrangersByAddress.value(key) < m_limits.MaxPerAddress &&
        c.StrangersByNetwork.value(network) < m_limits.MaxPerNetwork) {
        *kind = Kind::Stranger;
        return true;
    }
    // A spare slot: one at a time per address and a few per network, so that a handful of
    // addresses cannot keep them all; when all are lent, the longest lent is taken back.
    const int spares = SpareSlots();
    if (c.SparesByAddress.value(key) >= 1 ||
        c.SparesByNetwork.value(network) >= std::max(1, spares / 4))
        return false;
    if ((full || c.Spares >= spares) && !EvictOldest(c, {Kind::Spare})) return false;
    *kind = Kind::Spare;
    return true;
}

void WebListener::SetTls(const QSslConfiguration& configuration) {
    m_tls = true;
    m_tlsContext.SetConfiguration(configuration);
}

void WebListener::StartHandshake(QTcpSocket* socket) {
    auto* tls = static_cast<QSslSocket*>(socket);
    // The handshake's last records and the first answer go out as separate writes: with Nagle's
    // algorithm the answer would wait for the browser's delayed ACK.
    tls->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Until the handshake is done the socket is this listener's to delete; from then on it is
    // the HTTP layer's. Whichever comes first disconnects the others.
    auto pending = std::make_shared<QList<QMetaObject::Connection>>();
    const auto fail = [this, tls, pending] {
        if (tls->isEncrypted()) return;
        for (const QMetaObject::Connection& c : std::as_const(*pending))
            disconnect(c);
        pending->clear();
        ++m_failedHandshakes;
        tls->abort();
        tls->deleteLater();
    };
    *pending << connect(tls, &QSslSocket::encrypted, this, [this, tls, pending] {
        for (const QMetaObject::Connection& c : std::as_const(*pending))
            disconnect(c);
        pending->clear();
        addPendingConnection(tls);
    });
    *pending << connect(tls, &QAbstractSocket::errorOccurred, this, fail);
    *pending << connect(tls, &QSslSocket::sslErrors, this, fail);
    *pending << connect(tls, &QAbstractSocket::disconnected, this, fail);
    m_tlsContext.StartEncryption(tls);
}

void WebListener::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QHostAddress peer = socket->peerAddress();
    bool v4 = false;
    const quint32 ip = peer.toIPv4Address(&v4);
    if (v4) peer = QHostAddress(ip);
    const QByteArray key = peer.toString().toLatin1();
    const QByteArray network = NetworkKey(peer);
    WebConnection::Kind kind = WebConnection::Kind::Stranger;
    if (!Admit(peer, key, network, &kind)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    new WebConnection(socket, kind, key, network, m_limits, m_counts);
    if (m_tls)
        StartHandshake(socket);
    else
        addPendingConnection(socket);
}
