#pragma once
// The IRC client's own connection: a TWSocket per connect (line mode off; the client frames
// the lines itself), through SOCKS when asked.
#include "chat/IrcTransport.h"

#include <QPointer>

class TWSocket;

class TIrcSocketTransport : public TIrcTransport {
    Q_OBJECT
public:
    TIrcSocketTransport() = default;
    ~TIrcSocketTransport() override;

    void Open(const TIrcEndpoint& endpoint) override;
    void Send(const QByteArray& bytes) override;
    void CloseGracefully() override;
    void Abort() override;
    QByteArray LocalHostName() const override;

private:
    // Takes the current socket away with its handlers, so that nothing more is reported.
    TWSocket* Detach();

    QPointer<TWSocket> m_socket;
};
