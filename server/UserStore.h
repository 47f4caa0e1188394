#pragma once
// Registered nicks and their passwords, kept in SQLite. A password is stored only as a
// PBKDF2-HMAC-SHA256 hash with a random salt of its own; the first login of a nick registers it.
// The database is used from the thread that opened it; the hash, the slow part, is a static
// function that any thread may run.
#include <QByteArray>
#include <QString>

class UserStore {
public:
    struct Record {
        QByteArray salt;
        QByteArray hash;
        int iterations = 0;
    };
    enum class Lookup { Found, Missing, Failed };
    enum class Insertion { Registered, Taken, Failed };

    // iterations: PBKDF2 rounds for new registrations (stored per user, so it can be raised
    // later without breaking stored hashes).
    explicit UserStore(const QString& databasePath, int iterations = kDefaultIterations);
    ~UserStore();

    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    // Opens (and creates when missing) the database.
    bool Open(QString* error = nullptr);

    Lookup Find(const QByteArray& nick, Record* record);
    // True when a registered nick reads the same as this one once folded (see FoldNick).
    bool HasLookalike(const QByteArray& nick);
    // Stores a new nick with a hash made by NewRecord; Taken when it was registered meanwhile.
    Insertion Insert(const QByteArray& nick, const Record& record);

    bool IsRegistered(const QByteArray& nick);
    int Iterations() const { return m_iterations; }

    // A fresh salt and this store's iteration count, without the hash yet.
    Record NewRecord() const;
    // PBKDF2-HMAC-SHA256 of the password; empty on failure. Safe on any thread.
    static QByteArray DeriveHash(const QByteArray& password, const QByteArray& salt,
                                 int iterations);
    // Compares without an early exit, so the time taken says nothing about where they differ.
    static bool SameBytes(const QByteArray& a, const QByteArray& b);

    // About 10 ms per check on a current machine; an online client pays it once per session.
    static constexpr int kDefaultIterations = 20000;

private:
    bool AddFoldedColumn(QString* error);

    QString m_path;
    QString m_connection;
    int m_iterations;
    bool m_open = false;
};
