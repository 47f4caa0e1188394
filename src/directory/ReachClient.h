#pragma once
// Asks the directory server whether others can reach this client: the server connects back to
// the upload port and sends a probe to UDP 3593 (which the listener answers when it carries the
// token given here). A directory that does not know the check answers 404, which is "unknown".
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "net/HttpCli.h"

class QBuffer;

class TReachClient : public QObject {
    Q_OBJECT
public:
    enum class Reach { Unknown, Yes, No };
    Q_ENUM(Reach)

    explicit TReachClient(QObject* parent = nullptr);
    ~TReachClient() override;

    // Starts a check of tcpPort (the port others connect to: the router's outer one when it was
    // mapped) at the directory at serverAddress (scheme, host and port); a check under way is
    // dropped.
    void Check(const QString& serverAddress, int tcpPort);
    void SetTimeoutMs(int ms) { m_timeout.setInterval(ms); }
    bool Running() const { return m_http; }

    Reach Tcp() const { return m_tcp; }
    Reach Udp() const { return m_udp; }
    int Port() const { return m_port; }
    // The address the directory saw the request come from.
    QString ExternalAddress() const { return m_address; }

    // The sentence for the status line and Options; empty while unknown.
    static QString Text(int tcpPort, Reach tcp, Reach udp);
    QString Text() const { return Text(m_port, m_tcp, m_udp); }
    // The check's answer, parsed; false when it is not one.
    static bool ParseAnswer(const QByteArray& body, Reach* tcp, Reach* udp, QString* address);
    static QString Word(Reach reach); // "yes", "no", "unknown"

signals:
    // The token the listener is to answer probes for; empty once the check is over.
    void TokenChanged(const QByteArray& token);
    void Checked(int tcpPort, TReachClient::Reach tcp, TReachClient::Reach udp);

private:
    void OnDone(THttpCli* sender, int error);
    void Drop();

    QPointer<THttpCli> m_http;
    QBuffer* m_body = nullptr;
    QTimer m_timeout;
    int m_port = 0;
    Reach m_tcp = Reach::Unknown;
    Reach m_udp = Reach::Unknown;
    QString m_address;
};
