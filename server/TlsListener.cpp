#include "TlsListener.h"

#include "base/ErrorLog.h"

#include <QSslSocket>

TlsListener::TlsListener(const ConnectionLimits& limits, QObject* parent)
    : GuardedTcpServer(limits, parent) {}

bool TlsListener::LoadCertificate(const QString& certFile, const QString& keyFile, QString* error) {
    QString reason;
    QSslConfiguration configuration;
    if (!ServerTlsConfiguration(certFile, keyFile, &configuration, &reason)) {
        if (error) *error = reason;
        return false;
    }
    m_certFile = certFile;
    m_keyFile = keyFile;
    m_tls.SetConfiguration(configuration);
    m_loaded = true;
    return true;
}

bool TlsListener::Reload(QString* error) {
    QString reason;
    QSslConfiguration configuration;
    if (!ServerTlsConfiguration(m_certFile, m_keyFile, &configuration, &reason)) {
        LogError("TlsListener/Reload");
        if (error) *error = reason;
        return false;
    }
    m_tls.SetConfiguration(configuration);
    return true;
}

QTcpSocket* TlsListener::CreateSocket() {
    return new QSslSocket(this);
}

void TlsListener::Admit(QTcpSocket* socket) {
    auto* tls = static_cast<QSslSocket*>(socket);
    if (!m_loaded) {
        tls->abort();
        tls->deleteLater();
        return;
    }
    // The handshake's last records (session tickets) and the first answer go out as separate
    // writes: with Nagle's algorithm the answer would wait for the client's delayed ACK.
    tls->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(tls, &QSslSocket::encrypted, this, [this, tls] { addPendingConnection(tls); });
    // A failed handshake closes the connection; its place is given back with the socket.
    const auto fail = [this, tls] {
        if (tls->isEncrypted()) return;
        ++m_failedHandshakes;
        tls->abort();
        tls->deleteLater();
    };
    connect(tls, &QSslSocket::errorOccurred, this, fail);
    connect(tls, &QSslSocket::sslErrors, this, fail);
    m_tls.StartEncryption(tls);
}
