#pragma once
// The web remote's listening socket and the guard each of its connections carries. The HTTP layer
// keeps a connection for as long as the peer likes and holds whatever it sends; these set the
// limits it lacks: how many connections an address or its network may hold, how long a request
// may take, how long a connection without a session may live, and the order of the answers of
// one connection whose answers are made on a worker.
//
// Connections are of three kinds. The owner's: from the address of the last good login, or one
// that has shown a live session cookie; they are never capped per address and never closed to
// make room. Strangers': capped per address, per /24 (IPv4) or /64 (IPv6) network and in all,
// leaving a reserve of slots free. Spare: a stranger arriving with the caps full still gets one
// request on a small number of spare slots (its one chance to show a session or to log in), then
// the connection is closed.
#include "net/ServerTls.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include <memory>

class QTcpSocket;

struct WebConnectionLimits {
    // Connections open at once, whoever holds them.
    int MaxConnections = 256;
    // Slots of MaxConnections that strangers' ordinary connections do not take, so that the
    // owner's browser always finds room; half of them (at least one) are the spare slots.
    int Reserve = 32;
    // A stranger's connections from one address and from one network.
    int MaxPerAddress = 16;
    int MaxPerNetwork = 64;
    // Request text (head and body) one connection may send before it is answered.
    qint64 MaxRequestBytes = 1024 * 1024;
    // A new connection must send its first byte within this...
    int FirstByteMs = 10 * 1000;
    // ...a request must be whole, head and body, this long after its first byte...
    int RequestMs = 10 * 1000;
    // ...and a connection silent this long between requests is closed (a WebSocket is not).
    int IdleMs = 60 * 1000;
    // A connection that has not shown a live session is closed this long after it opened, however
    // often it asks: a request every little while must not hold a slot for good.
    int StrangerLifetimeMs = 2 * 60 * 1000;
};

struct WebConnectionCounts;

// Lives as a child of its socket, so that it goes with the socket whoever deletes it.
class WebConnection : public QObject {
    Q_OBJECT
public:
    enum class Kind { Owner, Stranger, Spare };

    WebConnection(QTcpSocket* socket, Kind kind, const QByteArray& address,
                  const QByteArray& network, const WebConnectionLimits& limits,
                  const std::shared_ptr<WebConnectionCounts>& counts);
    ~WebConnection() override;

    // The guard of a connection the listener accepted; null for any other socket.
    static WebConnection* Of(QTcpSocket* socket);

    Kind ConnectionKind() const { return m_kind; }
    // The connection has shown a live session or logged in: it is the owner's from now on.
    void Trust();
    // A whole request has arrived: its deadline ends, and its answer takes the next place in line.
    int Received();
    // The answer to the request of ticket; it is written once every earlier answer is. The
    // connection is closed after it when close is set or the connection must go.
    void Answer(int ticket, const QByteArray& bytes, bool close);
    // Whether the connection ends with the answer being made (spare, or past its lifetime).
    bool ClosesAfterAnswer() const;
    // The connection became a WebSocket: the request timers stop (the WebSocket has its own).
    void Upgraded();
    // Stops counting the connection and closes it (to make room for the owner's).
    void Evict();

private:
    struct Pending {
        int Ticket = 0;
        bool Ready = false;
        bool Close = false;
        QByteArray Bytes;
    };
    void OnReadyRead();
    void OnLifetimeOver();
    void Flush();
    // Takes the connection out of the counts (once).
    void Uncount();
    void Count();

    QTcpSocket* m_socket;
    Kind m_kind;
    QByteArray m_address;
    QByteArray m_network;
    WebConnectionLimits m_limits;
    std::shared_ptr<WebConnectionCounts> m_counts;
    bool m_counted = false;
    bool m_inRequest = false;
    bool m_upgraded = false;
    bool m_expired = false;
    bool m_closing = false;
    qint64 m_unanswered = 0; // bytes received since the last answer went out
    int m_nextTicket = 0;
    QList<Pending> m_pending;
    QTimer m_idle;
    QTimer m_request;
    QTimer m_lifetime;
};

class WebListener : public QTcpServer {
    Q_OBJECT
public:
    WebListener(const WebConnectionLimits& limits, QObject* parent);
    ~WebListener() override;

    // The address the owner last logged in from: its connections are the owner's.
    void SetOwnerAddress(const QHostAddress& address);
    QHostAddress OwnerAddress() const { return m_owner; }

    // Connections counted now, for tests and the status of the remote.
    int ConnectionCount() const;
    int StrangerCount() const;
    int SpareCount() const;

    // Serves TLS: every new connection does its handshake with this configuration before the
    // HTTP layer sees it. Set again (a renewed certificate), it holds for the connections that
    // come after; those open keep what they began with.
    void SetTls(const QSslConfiguration& configuration);
    bool IsTls() const { return m_tls; }
    // Handshakes that failed or were cut off, since the start.
    qint64 FailedHandshakes() const { return m_failedHandshakes; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    // The kind a new connection from address gets, making room when the owner's needs it;
    // false when it is refused.
    bool Admit(const QHostAddress& address, const QByteArray& key, const QByteArray& network,
               WebConnection::Kind* kind);
    int SpareSlots() const;
    int StrangerSlots() const;

    // Takes a new TLS connection through its handshake; the guard's first-byte deadline covers
    // it, so a stalled handshake is closed like a silent connection.
    void StartHandshake(QTcpSocket* socket);

    WebConnectionLimits m_limits;
    QHostAddress m_owner;
    bool m_tls = false;
    SharedServerTls m_tlsContext; // one TLS context for all connections, so browsers resume
    qint64 m_failedHandshakes = 0;
    std::shared_ptr<WebConnectionCounts> m_counts;
};
