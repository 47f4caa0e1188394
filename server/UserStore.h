#pragma once
// Registered nicks and their passwords, kept in SQLite. A password is stored only as a
// PBKDF2-HMAC-SHA256 hash with a random salt of its own; the first login of a nick registers it.
#include <QByteArray>
#include <QString>

class UserStore {
public:
    enum class Result { Accepted, Registered, WrongPassword, Failed };

    // iterations: PBKDF2 rounds for new registrations (stored per user, so it can be raised
    // later without breaking stored hashes).
    explicit UserStore(const QString& databasePath, int iterations = kDefaultIterations);
    ~UserStore();

    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    // Opens (and creates when missing) the database.
    bool Open(QString* error = nullptr);

    // Checks the password of a registered nick, or registers a new nick with it.
    Result CheckOrRegister(const QByteArray& nick, const QByteArray& password);

    bool IsRegistered(const QByteArray& nick);

    // About 10 ms per check on a current machine; an online client pays it once per session.
    static constexpr int kDefaultIterations = 20000;

private:
    QString m_path;
    QString m_connection;
    int m_iterations;
    bool m_open = false;
};
