/*
 * Builds a throwaway certificate authority with the openssl command line, in a temporary folder.
 * The constructor makes a self-signed EC CA, and Issue signs server certificates with it. PinOf
 * turns a certificate into a public-key pin. OpensslSession runs s_client against a local TLS
 * server and reports whether its session was new or resumed.
 */
#include "common/TestPki.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>

TestPki::TestPki(const QString& caName) {
    // Without openssl the constructor sets nothing, and m_ok is never set.
    if (QStandardPaths::findExecutable("openssl").isEmpty()) return;
    m_caCert = m_folder.File("ca.pem");
    m_caKey = m_folder.File("ca.key");
    // EC keys: made in milliseconds where RSA takes a noticeable time.
    m_ok = Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", m_caKey, "-out", m_caCert, "-days", "3", "-subj", "/CN=" + caName,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestPki::Run(const QStringList& arguments) const {
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", arguments);
    if (!openssl.waitForFinished(20000)) return false;
    // Success needs a normal exit with code 0. A timeout or a crash counts as failure.
    return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

TestPki::Pair TestPki::Issue(const QString& fileStem, const QStringList& names, int days, Key key) {
    Pair pair{m_folder.File(fileStem + ".pem"), m_folder.File(fileStem + ".key")};
    const QString request = m_folder.File(fileStem + ".csr");
    const QString own = m_folder.File(fileStem + ".own.pem");
    QStringList alt;
    for (const QString& name : names)
        alt << (QHostAddress().setAddress(name) ? "IP:" : "DNS:") + name;
    const QString extensions = m_folder.Write(
        fileStem + ".ext",
        ("subjectAltName=" + alt.join(',') + "\nextendedKeyUsage=serverAuth\n").toUtf8());
    const QStringList newKey =
        key == Key::Rsa ? QStringList{"-newkey", "rsa:2048"}
                        : QStringList{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
    // The key and the request come first, then the CA signs them, and the first name becomes the
    // common name. m_serial only goes up, so each Issue uses a new serial. Any failed step returns
    // an empty Pair.
    const bool made = Run(QStringList{"req"} + newKey +
                          QStringList{"-nodes", "-keyout", pair.key, "-out", request, "-subj",
                                      "/CN=" + names.value(0)}) &&
                      Run({"x509", "-req", "-in", request, "-CA", m_caCert, "-CAkey", m_caKey,
                           "-set_serial", QString::number(++m_serial), "-days",
                           QString::number(days), "-extfile", extensions, "-out", own});
    if (!made) return {};
    QFile chain(pair.cert);
    if (!chain.open(QIODevice::WriteOnly)) return {};
    // The certificate file holds the leaf followed by the CA certificate, so a server that loads
    // it presents the whole chain.
    chain.write(ReadFileBytes(own) + ReadFileBytes(m_caCert));
    return pair;
}

QString TestPki::PinOf(const QString& certFile) const {
    // The DER of the certificate's SubjectPublicKeyInfo, as openssl prints it in PEM.
    QProcess openssl;
    openssl.start("openssl", {"x509", "-in", certFile, "-pubkey", "-noout"});
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0) return {};
    QByteArray base64;
    // The dashed PEM armor lines are skipped, and the rest joins into the base64 of the key's DER.
    // The pin is "sha256//" followed by the base64 of its SHA-256.
    for (const QByteArray& line : openssl.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("-----")) base64 += line.trimmed();
    }
    const QByteArray der = QByteArray::fromBase64(base64);
    return "sha256//" + QString::fromLatin1(
                            QCryptographicHash::hash(der, QCryptographicHash::Sha256).toBase64());
}

std::string TestPki::OpensslSession(quint16 port, const QStringList& options,
                                    const QString& sessionFile, const QByteArray& target,
                                    const QByteArray& expect) {
    QStringList arguments =
        QStringList{"s_client",    "-connect",  "127.0.0.1:" + QString::number(port),
                    "-servername", "localhost", "-ign_eof",
                    "-sess_out",   sessionFile} +
        options;
    // A session file left by an earlier call is offered for resumption, and -sess_out always saves
    // the session for the next call.
    if (QFile::exists(sessionFile)) arguments << "-sess_in" << sessionFile;
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", arguments);
    openssl.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    openssl.closeWriteChannel();
    // The server may be in this process: the event loop runs meanwhile.
    if (!WaitUntil([&] { return openssl.state() == QProcess::NotRunning; }, 10000)) {
        openssl.kill();
        openssl.waitForFinished(2000);
    }
    const QByteArray output = openssl.readAll();
    // The result is empty when expect is missing from the output or when neither session line
    // appears.
    if (!output.contains(expect)) return {};
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("New, TLS")) return "New";
        if (line.startsWith("Reused, TLS")) return "Reused";
    }
    return {};
}
