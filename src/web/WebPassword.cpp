/*
 * Makes, reads and checks the web remote's password hashes, kept as one text
 * "scheme$iterations$salt$hash" with salt and hash in base64. MakeHash and Store write that form;
 * Parse reads it back and bounds its fields, and Verify and IsHash both go through it. Verify
 * derives a key of the stored hash's length from the same salt and iteration count and compares
 * the two.
 */
#include "web/WebPassword.h"

#include "base/IniFile.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringList>

namespace WebPassword {

namespace {

const QString kScheme = QStringLiteral("pbkdf2-sha256");
// An edited settings file must not make every login hash for minutes.
constexpr int kMaxIterations = 10000000;

struct Parsed {
    int Iterations = 0;
    QByteArray Salt;
    QByteArray Hash;
};

bool Parse(const QString& text, Parsed* out) {
    const QStringList parts = text.trimmed().split('$');
    // The text is trimmed first, so a stored value with a trailing newline still parses; any count
    // of '$' fields other than four is refused.
    if (parts.size() != 4 || parts[0] != kScheme) return false;
    bool ok = false;
    out->Iterations = parts[1].toInt(&ok);
    if (!ok || out->Iterations < 1 || out->Iterations > kMaxIterations) return false;
    const auto salt = QByteArray::fromBase64Encoding(parts[2].toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    const auto hash = QByteArray::fromBase64Encoding(parts[3].toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (!salt || !hash) return false;
    // Only 16 to 64 hash bytes are accepted, and that length sets how many bytes Verify derives,
    // so a stored 64-byte hash is checked against a 64-byte derivation.
    if (salt.decoded.isEmpty() || hash.decoded.size() < 16 || hash.decoded.size() > 64)
        return false;
    out->Salt = salt.decoded;
    out->Hash = hash.decoded;
    return true;
}

QByteArray Derive(const QString& password, const QByteArray& salt, int iterations, int length) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                              iterations, quint64(length));
}

} // namespace

QString MakeHash(const QString& password, int iterations) {
    QByteArray salt(16, Qt::Uninitialized);
    // Four 32-bit words fill exactly the 16 salt bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), 4);
    const QByteArray hash = Derive(password, salt, iterations, 32);
    return kScheme + '$' + QString::number(iterations) + '$' +
           QString::fromLatin1(salt.toBase64()) + '$' + QString::fromLatin1(hash.toBase64());
}

bool Verify(const QString& password, const QString& stored) {
    Parsed p;
    if (!Parse(stored, &p)) return false;
    const QByteArray derived = Derive(password, p.Salt, p.Iterations, int(p.Hash.size()));
    if (derived.size() != p.Hash.size()) return false;
    // Every byte difference is ORed in and none ends the loop early, so the time taken does not
    // show where the first mismatch lies.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < derived.size(); ++i)
        diff |= uchar(derived[i]) ^ uchar(p.Hash[i]);
    return diff == 0;
}

bool IsHash(const QString& text) {
    Parsed p;
    return Parse(text, &p);
}

QString Generate() {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // The size leaves out the string's terminating NUL, so bounded(size) only picks real letters
    // and digits.
    const int size = int(sizeof(alphabet)) - 1;
    QString out;
    for (int i = 0; i < 20; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(size)]);
    return out;
}

QString Stored(const TIniFile& settings) {
    return settings.ReadString(QStringLiteral("Options"), QStringLiteral("WebPassword"), QString());
}

bool Store(TIniFile& settings, const QString& password, int iterations) {
    settings.WriteString(QStringLiteral("Options"), QStringLiteral("WebPassword"),
                         MakeHash(password, iterations));
    return settings.LastWriteOk();
}

} // namespace WebPassword
