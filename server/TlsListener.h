#pragma once
// The directory's TLS port: the same guarded connections as the plain port (same caps, counted
// in the same tallies when shared), each handed to the HTTP layer once its handshake is done.
// A handshake has the first request's deadline to finish, so a stalled one is closed like a
// trickling request. Every connection shares one TLS context, built again only when the
// certificate changes, so that the handshake is the only cost of a connection and returning
// clients resume their sessions. The certificate chain and key can be read again while running;
// connections already open keep the ones they started with.
#include "ConnectionGuard.h"
#include "net/ServerTls.h"

#include <QSslConfiguration>
#include <QString>

class TlsListener : public GuardedTcpServer {
    Q_OBJECT
public:
    TlsListener(const ConnectionLimits& limits, QObject* parent);

    // Reads the PEM certificate chain (the server's own first) and its PEM private key, and
    // uses them for new connections. On any error (unreadable, not PEM, a key that does not
    // belong to the certificate) the ones in use stay and *error says why.
    bool LoadCertificate(const QString& certFile, const QString& keyFile, QString* error);
    // The same files again (after a renewal); false, keeping the old pair, when they fail.
    bool Reload(QString* error);
    // Off: every connection builds a TLS context of its own and no session can be resumed.
    void SetSharedContext(bool on) { m_tls.SetSharing(on); }

    QSslConfiguration Configuration() const { return m_tls.Configuration(); }
    // Connections that took over the context an earlier one built.
    qint64 SharedContextStarts() const { return m_tls.SharedStarts(); }

    // Handshakes that failed or were cut off, since the start.
    qint64 FailedHandshakes() const { return m_failedHandshakes; }

protected:
    QTcpSocket* CreateSocket() override;
    void Admit(QTcpSocket* socket) override;

private:
    QString m_certFile;
    QString m_keyFile;
    SharedServerTls m_tls;
    bool m_loaded = false;
    qint64 m_failedHandshakes = 0;
};
