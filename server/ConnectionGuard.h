#pragma once
// Keeps every connection of the directory server within limits, so that slow or numerous
// connections cannot crowd out the users: a cap on all connections and on those of one source,
// a deadline for each request to arrive whole, an idle time-out between requests, and a cap on
// request text not yet answered.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

struct ConnectionLimits {
    int idleTimeoutMs = 60 * 1000;      // silent this long between requests: closed
    int requestDeadlineMs = 10 * 1000;  // a request (headers and body) must arrive whole in this
    int maxConnections = 4096;          // beyond this a new connection is closed at once
    int maxConnectionsPerSource = 64;   // the same for one source address (IPv6: its /64)
    qint64 maxRequestBytes = 64 * 1024; // request text not yet answered
};

// The key under which connections and login attempts of one source are counted: the IPv4
// address, or the /64 network of an IPv6 address (one subscriber holds a whole /64).
QByteArray SourceKey(const QHostAddress& address);

class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    GuardedTcpServer(const ConnectionLimits& limits, QObject* parent);
    ~GuardedTcpServer() override;

    int ConnectionCount() const { return m_connections; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class ConnectionGuard;
    void Release(const QByteArray& source);

    ConnectionLimits m_limits;
    int m_connections = 0;
    QHash<QByteArray, int> m_perSource;
};

// The limits of one connection; a child of its socket.
class ConnectionGuard : public QObject {
    Q_OBJECT
public:
    ConnectionGuard(QTcpSocket* socket, GuardedTcpServer* server, const QByteArray& source,
                    const ConnectionLimits& limits);
    ~ConnectionGuard() override;

    static ConnectionGuard* Of(QTcpSocket* socket);

    // The HTTP layer has read a whole request: its deadline no longer runs.
    void RequestTaken();
    // Whether the connection may stay open after answering the request just taken:
    // HTTP/1.0 only when it asked for keep-alive, HTTP/1.1 unless it asked to close.
    bool KeepAlive(const QList<QPair<QByteArray, QByteArray>>& headers) const;
    // The request came as HTTP/1.0, whose connections close unless the answer says otherwise.
    bool IsHttp10() const { return m_http10; }

    // An answer that is still being worked out (a password hash): a request that follows on
    // the same connection cannot be answered before it, so the connection closes after it.
    void SetAnswerPending(bool pending) { m_answerPending = pending; }
    bool AnswerPending() const { return m_answerPending; }
    void SetCloseAfterAnswer() { m_closeAfterAnswer = true; }
    bool CloseAfterAnswer() const { return m_closeAfterAnswer; }

private:
    void OnReadyRead();
    void ReadRequestLine(const QByteArray& chunk);
    void Close();

    QTcpSocket* m_socket;
    QPointer<GuardedTcpServer> m_server;
    QByteArray m_source;
    qint64 m_maxRequestBytes;
    QTimer m_idle;
    QTimer m_deadline;
    qint64 m_pending = 0;     // bytes received since the last answer went out
    QByteArray m_requestLine; // start of the request now arriving
    bool m_requestLineRead = false;
    bool m_http10 = false;
    bool m_answerPending = false;
    bool m_closeAfterAnswer = false;
};
