/*
 * Keeps registered nicks in a SQLite table, each with a salt, a PBKDF2-HMAC-SHA256 hash, an
 * iteration count, a registration time and a folded form of the nick. Open must succeed before
 * Find, HasLookalike, IsRegistered or Insert do anything; until then they report Failed or false.
 * Open creates the table and gives older databases the folded column and its index. NewRecord
 * supplies a salt and iteration count, the hash comes from DeriveHash, and Insert refuses a record
 * whose hash is still empty. A login check compares a freshly derived hash with the stored one
 * through SameBytes.
 */
#include "UserStore.h"

#include "LoginRequest.h"
#include "base/ErrorLog.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <openssl/evp.h>

namespace {

// Each record gets this many random salt bytes from NewRecord.
constexpr int kSaltBytes = 16;
// Length of the derived key, the size of one SHA-256 digest.
constexpr int kHashBytes = 32;

} // namespace

// A zero or negative count becomes 1, so NewRecord never hands out a count that DeriveHash would
// answer with an empty hash.
UserStore::UserStore(const QString& databasePath, int iterations)
    : m_path(databasePath), m_iterations(iterations > 0 ? iterations : 1) {
    // Several stores may live in one process (tests): each needs its own connection name.
    static QAtomicInteger<int> counter;
    // The counter starts at zero, so the first store's connection ends in 1 and the second's in 2;
    // being atomic, two threads building stores at once still get different names.
    m_connection = QStringLiteral("quaver-directory-users-%1").arg(++counter);
}

// If Open was never called, no connection of this name exists and nothing is done.
UserStore::~UserStore() {
    if (QSqlDatabase::contains(m_connection)) {
        {
            // The handle lives in its own block so that it is gone before removeDatabase, which
            // expects no copy of the connection to remain.
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool UserStore::Open(QString* error) {
    // The connection name is the one made unique in the constructor, so stores on other files do
    // not share it.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(m_path);
    // On failure m_open stays false, so every lookup reports Failed.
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
    // This runs before m_open is set and uses the connection directly, not through Find.
    if (!AddFoldedColumn(error)) return false;
    m_open = true;
    return true;
}

// Databases written before lookalikes were refused lack the folded form of each nick: it is
// added and filled in once. Nicks that already fold alike stay registered side by side.
bool UserStore::AddFoldedColumn(QString* error) {
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    bool present = false;
    if (query.exec(QStringLiteral("PRAGMA table_info(users)"))) {
        while (query.next()) {
            if (query.value(1).toString() == QLatin1String("folded")) present = true;
        }
    }
    if (!present && !query.exec(QStringLiteral("ALTER TABLE users ADD COLUMN folded BLOB"))) {
        if (error) *error = query.lastError().text();
        return false;
    }
    // Nicks are read in full and the SELECT finished before any UPDATE runs, so no read is still
    // open on the table while it is written.
    QList<QByteArray> unfolded;
    if (!query.exec(QStringLiteral("SELECT nick FROM users WHERE folded IS NULL"))) {
        if (error) *error = query.lastError().text();
        return false;
    }
    while (query.next())
        unfolded << query.value(0).toByteArray();
    query.finish();
    if (!unfolded.isEmpty()) {
        // All fills go in one transaction: an update that fails rolls back the ones before it.
        db.transaction();
        QSqlQuery update(db);
        update.prepare(QStringLiteral("UPDATE users SET folded = ? WHERE nick = ?"));
        for (const QByteArray& nick : unfolded) {
            // Values bind in placeholder order, the folded form first, then the nick.
            update.addBindValue(LoginRequest::FoldNick(nick));
            update.addBindValue(nick);
            if (!update.exec()) {
                if (error) *error = update.lastError().text();
                db.rollback();
                return false;
            }
        }
        if (!db.commit()) {
            if (error) *error = db.lastError().text();
            return false;
        }
    }
    // The index is not unique, so existing nicks that fold alike stay; it speeds the folded lookup
    // in HasLookalike.
    if (!query.exec(
            QStringLiteral("CREATE INDEX IF NOT EXISTS users_by_folded ON users (folded)"))) {
        if (error) *error = query.lastError().text();
        return false;
    }
    return true;
}

// A lookup that fails counts as not registered, like a missing one.
bool UserStore::IsRegistered(const QByteArray& nick) {
    Record record;
    return Find(nick, &record) == Lookup::Found;
}

// The record is written only on Found; on Missing or Failed it stays as it was.
UserStore::Lookup UserStore::Find(const QByteArray& nick, Record* record) {
    if (!m_open) return Lookup::Failed;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT salt, hash, iterations FROM users WHERE nick = ?"));
    query.addBindValue(nick);
    if (!query.exec()) {
        LogError("UserStore/Find");
        return Lookup::Failed;
    }
    // The nick is the primary key, so there is at most one row.
    if (!query.next()) return Lookup::Missing;
    record->salt = query.value(0).toByteArray();
    record->hash = query.value(1).toByteArray();
    record->iterations = query.value(2).toInt();
    return Lookup::Found;
}

// A store that is not open answers false, whereas a failed query answers true.
bool UserStore::HasLookalike(const QByteArray& nick) {
    if (!m_open) return false;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT 1 FROM users WHERE folded = ? LIMIT 1"));
    query.addBindValue(LoginRequest::FoldNick(nick));
    if (!query.exec()) {
        LogError("UserStore/HasLookalike");
        return true; // unsure: refuse rather than register a lookalike
    }
    return query.next();
}

UserStore::Insertion UserStore::Insert(const QByteArray& nick, const Record& record) {
    // An empty hash is refused, such as a NewRecord result that never got its DeriveHash.
    if (!m_open || record.hash.isEmpty()) return Insertion::Failed;
    // If Find fails here, IsRegistered is false and the insert is tried; a duplicate nick then
    // breaks the primary key and ends as Failed.
    if (IsRegistered(nick)) return Insertion::Taken;
    QSqlQuery insert(QSqlDatabase::database(m_connection, false));
    insert.prepare(
        QStringLiteral("INSERT INTO users (nick, salt, hash, iterations, registered, folded) "
                       "VALUES (?, ?, ?, ?, ?, ?)"));
    insert.addBindValue(nick);
    insert.addBindValue(record.salt);
    insert.addBindValue(record.hash);
    insert.addBindValue(record.iterations);
    // Registration time in seconds since the epoch.
    insert.addBindValue(QDateTime::currentSecsSinceEpoch());
    // The folded form is stored with the nick so that HasLookalike finds it from now on.
    insert.addBindValue(LoginRequest::FoldNick(nick));
    if (!insert.exec()) {
        LogError("UserStore/Insert");
        return Insertion::Failed;
    }
    return Insertion::Registered;
}

UserStore::Record UserStore::NewRecord() const {
    Record record;
    record.salt.resize(kSaltBytes);
    // The system generator draws from the operating system's random source.
    QRandomGenerator::system()->generate(record.salt.begin(), record.salt.end());
    record.iterations = m_iterations;
    return record;
}

// OpenSSL's PBKDF2 is some twenty times faster than Qt's.
QByteArray UserStore::DeriveHash(const QByteArray& password, const QByteArray& salt,
                                 int iterations) {
    if (iterations <= 0) return {};
    QByteArray key(kHashBytes, '\0');
    // PKCS5_PBKDF2_HMAC returns 1 on success; any other result gives the empty array.
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes,
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        return {};
    }
    return key;
}

bool UserStore::SameBytes(const QByteArray& a, const QByteArray& b) {
    // The length check alone exits early, so only a difference in length can show in the timing.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
