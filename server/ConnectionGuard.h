#pragma once
// Keeps every connection of the directory server within limits, so that slow or numerous
// connections cannot crowd out the users: caps on all connections, on those of one source address
// and on those of one network, a deadline for each request to arrive whole, an idle time-out
// between requests that only a login renews for good, and a cap on request text not yet answered.
#include "net/AddressKeys.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;
class ConnectionGuard;

struct ConnectionLimits {
    // Silent this long between requests: closed. Only a login answered on the connection starts
    // this time afresh for good; other requests keep it open at most this long after it opened
    // or after its last login, so that a request now and then cannot hold a place forever.
    int idleTimeoutMs = 60 * 1000;
    int requestDeadlineMs = 10 * 1000;  // a request (headers and body) must arrive whole in this
    int maxConnections = 4096;          // all connections; at the cap see MakeRoomFor
    int maxConnectionsPerSource = 16;   // one source address (IPv6: its /64)
    int maxConnectionsPerNetwork = 64;  // one IPv4 /24 or IPv6 /64
    qint64 maxRequestBytes = 64 * 1024; // request text not yet answered
};

class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    GuardedTcpServer(const ConnectionLimits& limits, QObject* parent);
    ~GuardedTcpServer() override;

    int ConnectionCount() const { return m_connections; }
    // Connections held from the source or the network of address.
    int ConnectionsFromSource(const QHostAddress& address) const;
    int ConnectionsFromNetwork(const QHostAddress& address) const;
    // Connections closed to make room for newcomers from smaller networks.
    qint64 Evictions() const { return m_evictions; }

    // Counts this listener's connections in other's tallies, so that a second port (TLS beside
    // plain) gives nobody a second set of places. other must outlive the connections.
    void ShareLimitsWith(GuardedTcpServer* other) { m_ledger = other; }
    // Connections from these networks (load balancers) must begin with a PROXY protocol header
    // within the request deadline; its client address then stands for the connection's own
    // (caps, throttles, the user list). One without a valid header is closed.
    void SetProxySources(const QList<QPair<QHostAddress, int>>& sources) {
        m_proxySources = sources;
    }
    // Connections from a balancer whose header has not arrived yet.
    int AwaitingHeaders() const { return m_awaitingHeaders; }

protected:
    void incomingConnection(qintptr descriptor) override;
    // The socket for a new connection, a child of this server.
    virtual QTcpSocket* CreateSocket();
    // Hands an admitted connection to the HTTP layer (at once here; after its handshake on TLS).
    virtual void Admit(QTcpSocket* socket);

private:
    friend class ConnectionGuard;
    friend class ProxyHeaderWait;
    // Counts the connection under its (client) address and hands it on, or closes it at a cap.
    void Place(QTcpSocket* socket);
    void AwaitProxyHeader(qintptr descriptor);
    // At the total cap: closes one connection of the network holding the most, when that holds
    // more than the newcomer's network, so that a few networks cannot keep everyone else out.
    // False when no network holds more.
    bool MakeRoomFor(const QByteArray& network);
    void Hold(ConnectionGuard* guard);
    void Release(ConnectionGuard* guard);
    void Resize(const QByteArray& network, int from, int to);

    GuardedTcpServer* Ledger() { return m_ledger ? m_ledger.data() : this; }

    ConnectionLimits m_limits;
    QPointer<GuardedTcpServer> m_ledger; // counts this one's connections too; null: itself
    QList<QPair<QHostAddress, int>> m_proxySources;
    int m_awaitingHeaders = 0;
    QSet<QObject*> m_headerWaits; // deleted before the server's members go
    int m_connections = 0;
    qint64 m_evictions = 0;
    QHash<QByteArray, int> m_perSource;
    // Each network's connections, oldest first.
    QHash<QByteArray, QList<ConnectionGuard*>> m_perNetwork;
    // The networks by the number of connections they hold.
    QMap<int, QSet<QByteArray>> m_networksBySize;
};

// The limits of one connection; a child of its socket.
class ConnectionGuard : public QObject {
    Q_OBJECT
public:
    ConnectionGuard(QTcpSocket* socket, GuardedTcpServer* server, const QByteArray& source,
                    const QByteArray& network, const ConnectionLimits& limits);
    ~ConnectionGuard() override;

    static ConnectionGuard* Of(QTcpSocket* socket);

    // The HTTP layer has read a whole request: its deadline no longer runs.
    void RequestTaken();
    // Whether the connection may stay open after answering the request just taken:
    // HTTP/1.0 only when it asked for keep-alive, HTTP/1.1 unless it asked to close.
    bool KeepAlive(const QList<QPair<QByteArray, QByteArray>>& headers) const;
    // The request came as HTTP/1.0, whose connections close unless the answer says otherwise.
    bool IsHttp10() const { return m_http10; }

    // A login or keep-alive was admitted on this connection: its time starts afresh.
    void LoginAnswered();
    // A login was admitted here within the idle time-out.
    bool LoggedIn() const { return m_loggedIn; }
    // Its time ran out while a request or answer was under way: it closes after that answer.
    bool TimeOver() const { return m_timeOver; }

    // An answer that is still being worked out (a password hash) or still being sent (a file):
    // a request that follows on the same connection cannot be answered before it, so the
    // connection closes after it.
    void SetAnswerPending(bool pending) { m_answerPending = pending; }
    bool AnswerPending() const { return m_answerPending; }
    void SetCloseAfterAnswer() { m_closeAfterAnswer = true; }
    bool CloseAfterAnswer() const { return m_closeAfterAnswer || m_timeOver; }

private:
    friend class GuardedTcpServer;
    void OnReadyRead();
    void OnBytesWritten();
    void OnLeaseOver();
    void ReadRequestLine(const QByteArray& chunk);
    // Between requests, with nothing left to send.
    bool Idle() const;
    void Close();
    // Gives the connection's place back at once, not when the socket is finally deleted.
    void Release();

    QTcpSocket* m_socket;
    QPointer<GuardedTcpServer> m_server;
    QByteArray m_source;
    QByteArray m_network;
    qint64 m_maxRequestBytes;
    QTimer m_idle;
    QTimer m_deadline;
    QTimer m_lease;           // since it opened or since its last login
    qint64 m_pending = 0;     // bytes received since the last answer went out
    QByteArray m_requestLine; // start of the request now arriving
    bool m_requestLineRead = false;
    bool m_http10 = false;
    bool m_answerPending = false;
    bool m_closeAfterAnswer = false;
    bool m_loggedIn = false;
    bool m_timeOver = false;
    bool m_released = false;
};
