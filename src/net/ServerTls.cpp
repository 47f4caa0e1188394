#include "net/ServerTls.h"

#include "base/ErrorLog.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <memory>

namespace {

// Key files renewal tools write are small; anything larger is not one.
constexpr qint64 kMaxPemBytes = 1024 * 1024;

bool ReadSmallFile(const QString& path, QByteArray* data, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > kMaxPemBytes) {
        *error = QStringLiteral("%1 is too large for a PEM file").arg(path);
        return false;
    }
    *data = file.readAll();
    return true;
}

// Whether the private key of keyPem belongs to the first certificate of certPem. Qt would only
// find out at the first handshake, after the pair had replaced a working one.
bool KeyMatchesCertificate(const QByteArray& certPem, const QByteArray& keyPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certPem.constData(), int(certPem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    if (!certBio || !keyBio) return false;
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
    // No passphrase callback: an encrypted key is refused rather than prompted for.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(
            keyBio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
        EVP_PKEY_free);
    if (!cert || !key) return false;
    return X509_check_private_key(cert.get(), key.get()) == 1;
}

// QtNetwork's own way to give one socket's TLS context to another (its HTTP client shares one
// per host that way). It has no public declaration, so it is looked up at run time; a Qt without
// it leaves every socket to build its own context.
struct ContextSharing {
    using Get = std::shared_ptr<QSslContext> (*)(QSslSocket*);
    using Set = void (*)(QSslSocket*, std::shared_ptr<QSslContext>);
    Get get = nullptr;
    Set set = nullptr;

    ContextSharing() {
        // Only the OpenSSL backend keeps a context that can be handed on.
        if (QSslSocket::activeBackend() != QStringLiteral("openssl")) return;
        get = reinterpret_cast<Get>(
            ::dlsym(RTLD_DEFAULT, "_ZN17QSslSocketPrivate10sslContextEP10QSslSocket"));
        set = reinterpret_cast<Set>(
            ::dlsym(RTLD_DEFAULT,
                    "_ZN17QSslSocketPrivate22checkSettingSslContextEP10QSslSocketSt10shared_ptrI11"
                    "QSslContextE"));
        if (!get || !set) {
            // Handshakes still work, each at the cost of a context of its own.
            LogError("ServerTls/NoSharedContext");
            get = nullptr;
            set = nullptr;
        }
    }
    bool Available() const { return get != nullptr; }
};

const ContextSharing& Sharing() {
    static const ContextSharing sharing;
    return sharing;
}

QSslKey ReadKey(const QByteArray& pem) {
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) return key;
    }
    return {};
}

} // namespace

bool ServerTlsConfiguration(const QString& certFile, const QString& keyFile,
                            QSslConfiguration* configuration, QString* error) {
    QByteArray certPem;
    QByteArray keyPem;
    if (!ReadSmallFile(certFile, &certPem, error) || !ReadSmallFile(keyFile, &keyPem, error))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certPem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(certFile);
        return false;
    }
    const QSslKey key = ReadKey(keyPem);
    if (key.isNull()) {
        *error = QStringLiteral("%1 holds no unencrypted PEM private key").arg(keyFile);
        return false;
    }
    if (!KeyMatchesCertificate(certPem, keyPem)) {
        *error = QStringLiteral("the key of %1 does not belong to the certificate of %2")
                     .arg(keyFile, certFile);
        return false;
    }
    QSslConfiguration result = QSslConfiguration::defaultConfiguration();
    result.setLocalCertificateChain(chain);
    result.setPrivateKey(key);
    result.setProtocol(QSsl::TlsV1_2OrLater);
    result.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves by password
    // No client certificate is checked, so the system's CAs would only be loaded into every
    // connection's context for nothing, at a cost that outweighs the handshake itself.
    result.setCaCertificates({});
    *configuration = result;
    return true;
}

void SharedServerTls::SetConfiguration(const QSslConfiguration& configuration) {
    m_configuration = configuration;
    m_context.reset();
}

void SharedServerTls::StartEncryption(QSslSocket* socket) {
    socket->setSslConfiguration(m_configuration);
    const ContextSharing& sharing = Sharing();
    if (!m_sharing || !sharing.Available()) {
        socket->startServerEncryption();
        return;
    }
    if (m_context) sharing.set(socket, m_context);
    socket->startServerEncryption();
    std::shared_ptr<QSslContext> used = sharing.get(socket);
    if (!used) return; // no context: the handshake failed at once
    if (used == m_context)
        ++m_sharedStarts;
    else
        m_context = std::move(used); // the first connection since the configuration changed
}
