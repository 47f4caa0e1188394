#include "UserStore.h"

#include "app/ErrorLog.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <openssl/evp.h>

namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

// PBKDF2-HMAC-SHA256. OpenSSL's is some twenty times faster than Qt's, which matters on a
// server that checks every login on one thread.
QByteArray DeriveHash(const QByteArray& password, const QByteArray& salt, int iterations) {
    QByteArray key(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes,
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        return {};
    }
    return key;
}

// Compares without an early exit, so the time taken says nothing about where they differ.
bool SameBytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QByteArray RandomSalt() {
    QByteArray salt(kSaltBytes, '\0');
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    return salt;
}

} // namespace

UserStore::UserStore(const QString& databasePath, int iterations)
    : m_path(databasePath), m_iterations(iterations > 0 ? iterations : 1) {
    // Several stores may live in one process (tests): each needs its own connection name.
    static QAtomicInteger<int> counter;
    m_connection = QStringLiteral("quaver-directory-users-%1").arg(++counter);
}

UserStore::~UserStore() {
    if (QSqlDatabase::contains(m_connection)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool UserStore::Open(QString* error) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(m_path);
    if (!db.open()) {
        if (error) *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    // Write-ahead logging: one sync per registration instead of several, same durability.
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS users ("
                                   "nick BLOB PRIMARY KEY NOT NULL, "
                                   "salt BLOB NOT NULL, "
                                   "hash BLOB NOT NULL, "
                                   "iterations INTEGER NOT NULL, "
                                   "registered INTEGER NOT NULL)"))) {
        if (error) *error = query.lastError().text();
        return false;
    }
    m_open = true;
    return true;
}

bool UserStore::IsRegistered(const QByteArray& nick) {
    if (!m_open) return false;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT 1 FROM users WHERE nick = ?"));
    query.addBindValue(nick);
    return query.exec() && query.next();
}

UserStore::Result UserStore::CheckOrRegister(const QByteArray& nick, const QByteArray& password) {
    if (!m_open) return Result::Failed;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT salt, hash, iterations FROM users WHERE nick = ?"));
    query.addBindValue(nick);
    if (!query.exec()) {
        LogError("UserStore/CheckOrRegister");
        return Result::Failed;
    }
    if (query.next()) {
        const QByteArray salt = query.value(0).toByteArray();
        const QByteArray hash = query.value(1).toByteArray();
        const int iterations = query.value(2).toInt();
        if (iterations <= 0) return Result::WrongPassword;
        const QByteArray derived = DeriveHash(password, salt, iterations);
        if (derived.isEmpty()) return Result::Failed;
        return SameBytes(derived, hash) ? Result::Accepted : Result::WrongPassword;
    }
    query.finish();

    const QByteArray salt = RandomSalt();
    const QByteArray derived = DeriveHash(password, salt, m_iterations);
    if (derived.isEmpty()) return Result::Failed;
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral(
        "INSERT INTO users (nick, salt, hash, iterations, registered) VALUES (?, ?, ?, ?, ?)"));
    insert.addBindValue(nick);
    insert.addBindValue(salt);
    insert.addBindValue(derived);
    insert.addBindValue(m_iterations);
    insert.addBindValue(QDateTime::currentSecsSinceEpoch());
    if (!insert.exec()) {
        LogError("UserStore/CheckOrRegister");
        return Result::Failed;
    }
    return Result::Registered;
}
