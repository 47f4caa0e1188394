#pragma once
// Certificates made for one test with the openssl program: a CA of the test's own and the
// certificates it signs, written to a temporary folder and gone with it. Nothing here is trusted
// by anything outside the test.
#include "common/TestUtil.h"

#include <QString>
#include <QStringList>

#include <string>

class TestPki {
public:
    struct Pair {
        QString cert; // PEM, the server's certificate first, then the CA's (a chain)
        QString key;  // PEM private key
    };

    // Makes the CA (named caName, for a second, unrelated CA).
    explicit TestPki(const QString& caName = QStringLiteral("Quaver Test CA"));
    // openssl ran and the CA exists; a test without it skips.
    bool Ok() const { return m_ok; }
    QString CaFile() const { return m_caCert; }

    enum class Key { Ec, Rsa };
    // A server certificate for the names (DNS names, or IP addresses written as such) signed by
    // the CA. days < 0: already expired. An EC P-256 key unless told otherwise.
    Pair Issue(const QString& fileStem, const QStringList& names, int days = 2, Key key = Key::Ec);
    // "sha256//BASE64" of the public key of a certificate file.
    QString PinOf(const QString& certFile) const;

    // One request (GET target, Connection: close) to 127.0.0.1:port with the openssl program,
    // which offers the session saved in sessionFile (when there is one) and saves the session it
    // ends with there: "New" or "Reused" as it reports the handshake; empty when it did not
    // finish one or the answer did not contain expect.
    static std::string OpensslSession(quint16 port, const QStringList& options,
                                      const QString& sessionFile, const QByteArray& target,
                                      const QByteArray& expect);

private:
    bool Run(const QStringList& arguments) const;

    TempFolder m_folder;
    QString m_caCert;
    QString m_caKey;
    bool m_ok = false;
    int m_serial = 1;
};
