#pragma once
// TWSocketServer: a listening TCP socket that turns every accepted connection into a
// TWSocketClient (or the owner's class derived from it). Events are signals as on TWSocket
// (see WSocket.h).
//
// Ownership: the server never frees an accepted connection, neither after OnClientDisconnect
// nor when it is closed or destroyed itself. Accepted connections have no QObject parent; their
// owner disposes of each exactly once. A connection deleted by its owner simply leaves the
// server's list.
#include "net/WSocket.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QTcpServer;

// One connection accepted by a TWSocketServer. Owners derive from it to hold per-connection
// state; the server creates it through its ClientClass factory.
class TWSocketServer;
class TWSocketClient : public TWSocket {
    Q_OBJECT
public:
    explicit TWSocketClient(QObject* parent = nullptr) : TWSocket(parent) {}
    // The server that accepted it; null once that server is gone.
    TWSocketServer* Server() const;

protected:
    void TriggerSessionClosed(int error) override;

private:
    friend class TWSocketServer;
    QPointer<TWSocketServer> m_server;
};

class TWSocketServer : public QObject {
    Q_OBJECT
public:
    explicit TWSocketServer(QObject* parent = nullptr);
    // Stops listening; accepted connections stay alive and open.
    ~TWSocketServer() override;

    // Local address ("0.0.0.0" = any, which the process bind address replaces) and port ("0"
    // lets the system choose; BoundPort tells which). Only "tcp". Refused while listening.
    const QString& Addr() const { return m_addr; }
    void SetAddr(const QString& value);
    const QString& Port() const { return m_port; }
    void SetPort(const QString& value);
    const QString& Proto() const { return m_proto; }
    void SetProto(const QString& value);

    // Text sent (followed by CR LF) to every accepted client; empty = nothing.
    void SetBanner(const QByteArray& text) { m_banner = text; }
    // Text sent (followed by CR LF) to a client refused because MaxClients are connected; the
    // refused connection is then closed and never becomes a client object.
    void SetBannerToBusy(const QByteArray& text) { m_bannerToBusy = text; }
    // Most accepted connections open at once; 0 = no limit.
    void SetMaxClients(int count) { m_maxClients = count; }
    int MaxClients() const { return m_maxClients; }

    // Creates the object of each accepted connection (default: a plain TWSocketClient).
    void SetClientClass(std::function<TWSocketClient*()> factory) {
        m_factory = std::move(factory);
    }
    template <class T> void SetClientClass() {
        m_factory = [] { return new T(); };
    }

    // Binds and listens; throws ESocketException when that fails, or when a SOCKS server is
    // named ("listening is not supported thru socks server").
    void Listen();
    // When accepting fails for want of resources (no file descriptor left), accepting pauses
    // this long and then resumes: retrying at once would spin, and never resuming would leave
    // the server deaf once descriptors are free again.
    static constexpr int DefaultAcceptPauseMs = 500;
    void SetAcceptPauseMs(int ms) { m_acceptPauseMs = ms; }
    int AcceptPauseMs() const { return m_acceptPauseMs; }
    int AcceptPauses() const { return m_acceptPauses; }
    // Stops listening. Accepted connections are left as they are.
    void Close();
    bool IsListening() const;
    TSocketState State() const { return IsListening() ? wsListening : wsClosed; }
    QString BoundAddr() const;
    QString BoundPort() const;

    // Listening never goes through SOCKS; naming a server makes Listen refuse.
    void SetSocksServer(const QString& value) { m_socksServer = value.trimmed(); }

    // Accepted connections still open.
    int ClientCount() const;
    TWSocketClient* Client(int index) const;

signals:
    // A connection was accepted; the handler sets its line mode and events.
    void OnClientConnect(TWSocketServer* Sender, TWSocketClient* Client, int Error);
    // An accepted connection ended (either side). The client is not freed.
    void OnClientDisconnect(TWSocketServer* Sender, TWSocketClient* Client, int Error);
    // An exception escaped OnClientConnect or OnClientDisconnect. CanClose (false on entry)
    // set to true stops listening. With nothing connected it is logged under
    // "TWSocketServer.BgException" and the server keeps listening.
    void OnBgException(TWSocketServer* Sender, const std::exception& E, bool& CanClose);

private:
    friend class TWSocketClient;
    void Accept();
    void ClientClosed(TWSocketClient* client, int error);
    bool Guard(const std::function<void()>& call);
    void Prune();

    QString m_addr = "0.0.0.0", m_port = "0", m_proto = "tcp", m_socksServer;
    QByteArray m_banner, m_bannerToBusy;
    int m_maxClients = 0;
    std::function<TWSocketClient*()> m_factory;
    QTcpServer* m_server = nullptr;
    int m_acceptPauses = 0;
    int m_acceptPauseMs = DefaultAcceptPauseMs;
    QList<QPointer<TWSocketClient>> m_clients;
};
