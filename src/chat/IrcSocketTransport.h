#pragma once
// The IRC client's own connection: one TCP socket per connect, through SOCKS when asked.
#include "chat/IrcTransport.h"

#include <QPointer>
#include <QTcpSocket>

class TIrcSocketTransport : public TIrcTransport {
public:
    TIrcSocketTransport() = default;
    ~TIrcSocketTransport() override;

    void Open(const TIrcEndpoint& endpoint) override;
    void Send(const QByteArray& bytes) override;
    void CloseGracefully() override;
    void Abort() override;
    QByteArray LocalHostName() const override;

private:
    // Detaches the current socket so that nothing more is reported for it.
    QTcpSocket* Detach();

    QPointer<QTcpSocket> m_socket;
    bool m_connected = false;
};
