#pragma once
// A TLS server's certificate and key, shared by every listener that serves TLS.
#include <QSslConfiguration>
#include <QString>

// The certificate chain and key of PEM files, checked to belong together, in a server
// configuration that allows TLS 1.2 and 1.3 only.
bool ServerTlsConfiguration(const QString& certFile, const QString& keyFile,
                            QSslConfiguration* configuration, QString* error);
