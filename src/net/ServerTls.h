#pragma once
// A TLS server's certificate and key, shared by every listener that serves TLS, and the one
// TLS context its connections share.
#include <QSslConfiguration>
#include <QString>

#include <memory>

class QSslContext;
class QSslSocket;

// The certificate chain and key of PEM files, checked to belong together, in a server
// configuration that allows TLS 1.2 and 1.3 only.
bool ServerTlsConfiguration(const QString& certFile, const QString& keyFile,
                            QSslConfiguration* configuration, QString* error);

// Starts the server side of TLS on accepted sockets, all of them on one TLS context: the first
// connection after a configuration change builds it and the later ones take it over. Left to
// itself every QSslSocket builds a context of its own (a new library context, the cipher lists,
// the certificate chain and the key read into it): that cost more CPU than the handshake's own
// maths, and as a session ticket or session ID is only honoured by the context that issued it,
// no client could ever resume. Where the Qt build does not let a context be shared, each
// connection builds its own as before.
class SharedServerTls {
public:
    // Connections started from now on use this configuration (and a context built from it);
    // those already open keep theirs.
    void SetConfiguration(const QSslConfiguration& configuration);
    const QSslConfiguration& Configuration() const { return m_configuration; }

    // Off: each connection builds its own context, as QSslSocket does by itself.
    void SetSharing(bool on) { m_sharing = on; }

    // Hands socket the configuration and the shared context, and starts its handshake.
    void StartEncryption(QSslSocket* socket);

    // Connections started on a context that an earlier one built.
    qint64 SharedStarts() const { return m_sharedStarts; }

private:
    QSslConfiguration m_configuration;
    std::shared_ptr<QSslContext> m_context;
    qint64 m_sharedStarts = 0;
    bool m_sharing = true;
};
