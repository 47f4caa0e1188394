#pragma once
// The byte stream under the IRC client: one outgoing TCP connection, optionally through a
// SOCKS proxy. The client talks to it through this interface so that the protocol can be
// driven without a network (tests, fuzzing) and the socket layer can change underneath.
#include <QByteArray>
#include <QObject>
#include <QString>

struct TIrcEndpoint {
    QString Host;
    QString Port;
    QString SocksServer; // empty: a direct connection
    QString SocksPort;
    QString LocalAddr; // local address to bind; empty: any
};

class TIrcTransport : public QObject {
    Q_OBJECT
public:
    explicit TIrcTransport(QObject* parent = nullptr) : QObject(parent) {}
    ~TIrcTransport() override = default;

    // Starts an asynchronous connect; its end is reported through OnConnected. Opening again
    // drops the previous connection without reporting anything for it.
    virtual void Open(const TIrcEndpoint& endpoint) = 0;
    // Queues bytes for sending.
    virtual void Send(const QByteArray& bytes) = 0;
    // Closes once the queued bytes have gone; nothing is reported for it.
    virtual void CloseGracefully() = 0;
    // Closes at once, dropping queued bytes; nothing is reported for it.
    virtual void Abort() = 0;
    // Name of the local machine, sent in the USER line.
    virtual QByteArray LocalHostName() const = 0;

signals:
    // Error code 0: connected. Any other code: the connect failed and OnClosed follows.
    void OnConnected(int error);
    void OnData(const QByteArray& bytes);
    // The connection ended from the other side or failed.
    void OnClosed(int error);
};
