/*
 * Declares the in-process DirectoryStore that holds the UserStore, the OnlineDirectory and a
 * LoginThrottle, together with the secret for session checks. It reports itself available at all
 * times and exposes its directory through View.
 */
#pragma once
// The embedded store: the directory in this process's memory, the registered nicks in SQLite.
// Every call answers at once.
#include "DirectoryStore.h"
#include "LoginThrottle.h"

#include <QElapsedTimer>

#include <memory>

class MemoryDirectoryStore : public DirectoryStore {
public:
    // clock: the server's, on which nowMs of Expire runs too.
    MemoryDirectoryStore(const QString& databasePath, int iterations, qint64 expireMs,
                         const QElapsedTimer& clock, LoginThrottle::Limit perAddress,
                         LoginThrottle::Limit perNick);

    OpenResult Open(QString* error) override;
    bool Available() const override { return true; }
    // Returns the store's own directory, so callers read and change the same object that Admit and
    // Expire update.
    OnlineDirectory& View() override { return m_directory; }
    QByteArray SessionCheck(const QByteArray& nick, const QByteArray& password) const override;

    void Find(const QByteArray& nick,
              std::function<void(UserStore::Lookup, const UserStore::Record&)> done) override;
    void HasLookalike(const QByteArray& nick, std::function<void(bool)> done) override;
    void Register(const QByteArray& nick, const UserStore::Record& record,
                  std::function<void(Registration)> done) override;
    UserStore::Record NewRecord() const override { return m_users.NewRecord(); }

    void Admit(const UserAnnounce& user, const QByteArray& check, bool requireCheck,
               std::function<void(AdmitResult)> done) override;
    void SavePosition(const QByteArray& nick, quint64 sequence) override;
    void Expire(qint64 nowMs) override;

    void TakeAttempt(const QByteArray& source, const QByteArray& nick,
                     std::function<void(AttemptResult)> done) override;
    void RefundAttempt(const QByteArray& source, const QByteArray& nick, bool address) override;
    void AttemptSucceeded(const QByteArray& source, const QByteArray& nick) override;

private:
    UserStore m_users;
    OnlineDirectory m_directory;
    // Held by reference: the clock given to the constructor must outlive the store.
    const QElapsedTimer& m_clock;
    // Random bytes set in the constructor, mixed into every SessionCheck.
    QByteArray m_secret;
    LoginThrottle m_throttle;
    // Clock time of the last throttle prune, compared against kThrottlePruneMs in Expire.
    qint64 m_lastPruneMs = 0;
};
