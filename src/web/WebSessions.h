#pragma once
// What the web remote keeps about its visitors: the signed-in sessions (random ids held in a
// cookie, each with its own token against cross-site requests) and the failed logins per address.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

struct WebSessionLimits {
    qint64 IdleMs = 12LL * 60 * 60 * 1000; // a session unused this long is gone
    // A session asked to be remembered lasts this long from its login, used or not.
    qint64 RememberMs = 30LL * 24 * 60 * 60 * 1000;
    int MaxSessions = 256;              // the oldest is dropped beyond this
    int Failures = 5;                   // wrong passwords from one address within...
    qint64 FailureWindowMs = 60 * 1000; // ...this time block it...
    qint64 BlockMs = 60 * 1000;         // ...for this long
};

class WebSessions {
public:
    explicit WebSessions(const WebSessionLimits& limits = {});

    // Keeps the sessions in file (each as the hash of its id, never the id) so that a restart
    // does not log every browser out. passwordStamp names the password they were made under:
    // sessions kept under another one are dropped, so a new password ends them all. Reads the
    // file now; an unreadable or damaged one is no session.
    void SetStore(const QString& file, const QByteArray& passwordStamp);

    // A new session; its id (for the cookie) and its token. A remembered one lasts RememberMs
    // from now instead of ending after IdleMs unused.
    QByteArray Create(QByteArray* csrf, bool remember = false);
    // The token of a live session, empty when the id names none (or it has expired); the
    // session counts as used.
    QByteArray Touch(const QByteArray& id);
    void Remove(const QByteArray& id);
    // Ends every session (logout ends them all, on every browser).
    void RemoveAll();
    int Count() const { return int(m_sessions.size()); }

    // Whether logins from the address are refused for now after too many failures.
    bool Blocked(const QHostAddress& address);
    // How long logins from the address are still refused; 0 when they are not.
    qint64 BlockedForMs(const QHostAddress& address);
    void LoginFailed(const QHostAddress& address);
    void LoginSucceeded(const QHostAddress& address);

    // Tests move the clock on instead of waiting.
    void AdvanceClock(qint64 ms) { m_offsetMs += ms; }

private:
    struct Session {
        QByteArray Csrf;
        qint64 LastUsedMs = 0;
        qint64 CreatedMs = 0;
        bool Remember = false;
        qint64 SavedUseMs = 0; // the last use as the file holds it
    };
    struct Failures {
        QList<qint64> Times;
        qint64 BlockedUntilMs = 0;
    };
    // Wall-clock time: kept sessions are judged after a restart.
    qint64 Now() const;
    bool Expired(const Session& s, qint64 now) const;
    void Expire();
    void Save();
    static QByteArray HashOf(const QByteArray& id);

    WebSessionLimits m_limits;
    qint64 m_offsetMs = 0;
    QString m_file;
    QByteArray m_stamp;
    QHash<QByteArray, Session> m_sessions; // by the hash of the id
    QHash<QByteArray, Failures> m_failures;
};

// Random bytes from the system's source, base64url without padding.
QByteArray WebRandomToken(int bytes);

// Whether two secrets are equal, in a time that does not depend on where they differ.
bool WebSecretsEqual(const QByteArray& a, const QByteArray& b);

// The value of one cookie in Cookie header values, empty when it is not there.
QByteArray WebCookieValue(const QList<QByteArray>& cookieHeaders, const QByteArray& name);

// The rule against DNS rebinding: a request's Host header must name the address the web remote
// listens on (and its port), "localhost" when that is a loopback address, any address of this
// machine when it listens on every address (each with the listening port), or one of the names
// the user listed (with any port or none, as a proxy in front may pass it).
struct WebHostRule {
    QHostAddress Listen;
    quint16 Port = 0;
    QStringList Names;                  // setting WebRemoteHosts, compared without case
    QList<QHostAddress> LocalAddresses; // used when listening on every address
};
bool WebHostAllowed(const QByteArray& host, const WebHostRule& rule);
// An Origin header, when there is one, must be the page's own: http:// or https:// and the
// request's Host.
bool WebOriginAllowed(const QByteArray& origin, const QByteArray& host);
