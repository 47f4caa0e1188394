/*
 * Wraps a QTcpServer that is created on the first Listen and kept across Close and Listen cycles.
 * Its newConnection signal drives Accept, which either refuses each pending socket when the client
 * limit is reached or wraps it in a client object from the factory, lists it and emits
 * OnClientConnect. When a client's session ends, TWSocketClient::TriggerSessionClosed reports back
 * through ClientClosed, which unlists it and emits OnClientDisconnect. Both emissions run inside
 * Guard, which routes escaped exceptions to OnBgException or the log and tells the caller whether
 * the server still exists.
 */
#include "net/WSocketServer.h"

#include "base/ErrorLog.h"
#include "net/NetConfig.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

TWSocketServer::TWSocketServer(QObject* parent) : QObject(parent) {}

// Clears each live client's back pointer, so a session that closes later skips ClientClosed on a
// server being destroyed.
TWSocketServer::~TWSocketServer() {
    if (m_server) m_server->disconnect(this);
    for (const QPointer<TWSocketClient>& client : m_clients)
        if (client) client->m_server = nullptr;
}

void TWSocketServer::SetAddr(const QString& value) {
    if (IsListening()) throw ESocketException("Cannot change Addr if not closed");
    m_addr = value.trimmed();
}

void TWSocketServer::SetPort(const QString& value) {
    if (IsListening()) throw ESocketException("Cannot change Port if not closed");
    m_port = value.trimmed();
}

void TWSocketServer::SetProto(const QString& value) {
    if (IsListening()) throw ESocketException("Cannot change Proto if not closed");
    // Checked after trimming and lowercasing, so " TCP " is stored as "tcp".
    const QString proto = value.trimmed().toLower();
    if (proto != "tcp") throw ESocketException(QString("Unsupported protocol \"%1\"").arg(value));
    m_proto = proto;
}

bool TWSocketServer::IsListening() const {
    return m_server && m_server->isListening();
}

void TWSocketServer::Listen() {
    if (IsListening()) throw ESocketException("Listen: socket already in use");
    if (!m_socksServer.isEmpty())
        throw ESocketException("listening is not supported thru socks server");
    QHostAddress local;
    if (!NetConfig::EffectiveLocalAddress(m_addr, &local))
        throw ESocketException(QString("Invalid address \"%1\"").arg(m_addr));
    bool ok = false;
    // Base 10 with a range check: "", "-1" and "65536" are refused, while "0" lets the system
    // choose.
    const uint port = m_port.toUInt(&ok, 10);
    if (!ok || port > 65535) throw ESocketException(QString("Invalid port \"%1\"").arg(m_port));
    if (!m_server) {
        m_server = new QTcpServer(this);
        m_server->setProxy(QNetworkProxy::NoProxy);
        connect(m_server, &QTcpServer::newConnection, this, &TWSocketServer::Accept);
        // On an accept error, accepting pauses for m_acceptPauseMs and then resumes; the timer
        // checks isListening so that a Close during the pause is not undone.
        connect(m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
            if (!m_server) return;
            ++m_acceptPauses;
            LogError("TWSocketServer.AcceptError: " + m_server->errorString());
            m_server->pauseAccepting();
            QTimer::singleShot(m_acceptPauseMs, this, [this] {
                if (m_server && m_server->isListening()) m_server->resumeAccepting();
            });
        });
    }
    // A null local address from NetConfig means binding to any IPv4 address.
    if (!m_server->listen(local.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : local,
                          quint16(port)))
        throw ESocketException(m_server->errorString());
}

void TWSocketServer::Close() {
    if (m_server) m_server->close();
}

QString TWSocketServer::BoundAddr() const {
    return IsListening() ? m_server->serverAddress().toString() : QString();
}

QString TWSocketServer::BoundPort() const {
    return IsListening() ? QString::number(m_server->serverPort()) : QString();
}

// Drops entries that their owner deleted (the QPointer turns null) or that are closed.
void TWSocketServer::Prune() {
    m_clients.removeIf(
        [](const QPointer<TWSocketClient>& c) { return c.isNull() || c->State() == wsClosed; });
}

int TWSocketServer::ClientCount() const {
    int count = 0;
    for (const QPointer<TWSocketClient>& client : m_clients)
        if (client && client->State() != wsClosed) ++count;
    return count;
}

// Counts only open clients, as ClientCount does; with [open A, closed B, open C], index 1 returns
// C.
TWSocketClient* TWSocketServer::Client(int index) const {
    for (const QPointer<TWSocketClient>& client : m_clients) {
        if (!client || client->State() == wsClosed) continue;
        if (index-- == 0) return client;
    }
    return nullptr;
}

// self turns null if a handler deletes the server; the result tells the caller whether members may
// still be touched.
bool TWSocketServer::Guard(const std::function<void()>& call) {
    QPointer<TWSocketServer> self(this);
    auto handle = [&](const std::exception& e) {
        bool canClose = false;
        if (isSignalConnected(QMetaMethod::fromSignal(&TWSocketServer::OnBgException))) {
            try {
                // An exception thrown by the OnBgException handler itself is swallowed.
                emit OnBgException(this, e, canClose);
            } catch (...) {
            }
        } else {
            LogError("TWSocketServer.BgException");
        }
        if (self && canClose) Close();
    };
    try {
        call();
    } catch (const std::exception& e) {
        if (self) handle(e);
    } catch (...) {
        if (self) handle(std::runtime_error("unknown exception"));
    }
    return !self.isNull();
}

void TWSocketServer::Accept() {
    QPointer<TWSocketServer> self(this);
    // self is checked each round because an OnClientConnect handler may delete the server.
    while (self && m_server && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        if (!socket) break;
        // Closed or deleted clients are dropped first so they do not count against MaxClients.
        Prune();
        if (m_maxClients > 0 && ClientCount() >= m_maxClients) {
            if (!m_bannerToBusy.isEmpty()) socket->write(m_bannerToBusy + "\r\n");
            // The refused socket deletes itself once the disconnect completes.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            continue;
        }
        TWSocketClient* client = m_factory ? m_factory() : new TWSocketClient();
        // A factory that returns null refuses the connection.
        if (!client) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        client->m_server = this;
        client->AdoptConnection(socket);
        m_clients.append(client);
        if (!m_banner.isEmpty()) client->SendStr(m_banner + "\r\n");
        // The server was deleted by a handler, so the loop ends without touching its members.
        if (!Guard([&] { emit OnClientConnect(this, client, 0); })) return;
    }
}

void TWSocketServer::ClientClosed(TWSocketClient* client, int error) {
    m_clients.removeAll(QPointer<TWSocketClient>(client));
    Guard([&] { emit OnClientDisconnect(this, client, error); });
}

// ---------------------------------------------------------------------------------------------
// The accepted connections

void TWSocketClient::TriggerSessionClosed(int error) {
    // The base call may emit events whose handlers delete this client; in that case nothing more
    // may be done.
    QPointer<TWSocket> self(this);
    TWSocket::TriggerSessionClosed(error);
    if (!self) return;
    // m_server is null once the accepting server is gone, so nothing is reported then.
    if (TWSocketServer* server = m_server) server->ClientClosed(this, error);
}

TWSocketServer* TWSocketClient::Server() const {
    return m_server.data();
}
