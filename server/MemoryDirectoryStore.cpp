/*
 * Implements the directory store within one process: every callback runs before the call returns.
 * Nick records go to UserStore, presence and session checks to OnlineDirectory, and password
 * attempts to LoginThrottle, all timed by the shared clock passed in. Because callbacks run
 * synchronously, TakeAttempt's check and take cannot interleave with another attempt's.
 */
#include "MemoryDirectoryStore.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace {
// Buckets that have filled up again are forgotten this often.
constexpr qint64 kThrottlePruneMs = 10 * 1000;
} // namespace

QByteArray SessionCheckUnder(const QByteArray& secret, const QByteArray& nick,
                             const QByteArray& password) {
    // SHA-256 over secret, nick, a zero byte and password. The zero byte keeps nick "ab" with
    // password "c" apart from nick "a" with password "bc", since valid nicks hold no control
    // bytes.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(secret);
    hash.addData(nick);
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(password);
    return hash.result();
}

MemoryDirectoryStore::MemoryDirectoryStore(const QString& databasePath, int iterations,
                                           qint64 expireMs, const QElapsedTimer& clock,
                                           LoginThrottle::Limit perAddress,
                                           LoginThrottle::Limit perNick)
    : m_users(databasePath, iterations), m_directory(expireMs), m_clock(clock),
      m_throttle(perAddress, perNick) {
    // A fresh 32-byte secret from the system generator for each store, so session checks made
    // before a restart no longer match.
    m_secret.resize(32);
    QRandomGenerator::system()->generate(m_secret.begin(), m_secret.end());
}

DirectoryStore::OpenResult MemoryDirectoryStore::Open(QString* error) {
    QString storeError;
    if (!m_users.Open(&storeError)) {
        if (error) *error = QStringLiteral("cannot open the user database: %1").arg(storeError);
        return OpenResult::Failed;
    }
    return OpenResult::Ok;
}

QByteArray MemoryDirectoryStore::SessionCheck(const QByteArray& nick,
                                              const QByteArray& password) const {
    return SessionCheckUnder(m_secret, nick, password);
}

void MemoryDirectoryStore::Find(
    const QByteArray& nick, std::function<void(UserStore::Lookup, const UserStore::Record&)> done) {
    UserStore::Record record;
    const UserStore::Lookup lookup = m_users.Find(nick, &record);
    done(lookup, record);
}

void MemoryDirectoryStore::HasLookalike(const QByteArray& nick, std::function<void(bool)> done) {
    done(m_users.HasLookalike(nick));
}

void MemoryDirectoryStore::Register(const QByteArray& nick, const UserStore::Record& record,
                                    std::function<void(Registration)> done) {
    // Exact registration is tested before lookalikes, so reusing a nick reports Taken rather than
    // Lookalike; a Taken from Insert maps to the same result.
    if (m_users.IsRegistered(nick)) {
        done(Registration::Taken);
        return;
    }
    if (m_users.HasLookalike(nick)) {
        done(Registration::Lookalike);
        return;
    }
    switch (m_users.Insert(nick, record)) {
    case UserStore::Insertion::Registered:
        done(Registration::Registered);
        break;
    case UserStore::Insertion::Taken:
        done(Registration::Taken);
        break;
    case UserStore::Insertion::Failed:
        done(Registration::Failed);
        break;
    }
}

void MemoryDirectoryStore::Admit(const UserAnnounce& user, const QByteArray& check,
                                 bool requireCheck, std::function<void(AdmitResult)> done) {
    // With requireCheck, the check must equal the one stored by an earlier Admit for this nick.
    if (requireCheck && m_directory.SessionCheck(user.nick) != check) {
        done({Admission::NoSession, false});
        return;
    }
    const qint64 now = m_clock.elapsed();
    // Expired users are taken offline before this user is refreshed. The position is read after
    // Refresh, once the entry surely exists.
    m_directory.Expire(now);
    m_directory.Refresh(user, now);
    m_directory.SetSessionCheck(user.nick, check);
    done({Admission::Admitted, m_directory.HasPosition(user.nick)});
}

void MemoryDirectoryStore::SavePosition(const QByteArray& nick, quint64 sequence) {
    m_directory.SetPosition(nick, sequence);
}

void MemoryDirectoryStore::Expire(qint64 nowMs) {
    m_directory.Expire(nowMs);
    // m_lastPruneMs starts at 0, so the throttle is first pruned once the clock reaches 10 s, then
    // at most once per 10 s.
    if (nowMs - m_lastPruneMs >= kThrottlePruneMs) {
        m_lastPruneMs = nowMs;
        m_throttle.Prune(nowMs);
    }
}

void MemoryDirectoryStore::TakeAttempt(const QByteArray& source, const QByteArray& nick,
                                       std::function<void(AttemptResult)> done) {
    const qint64 now = m_clock.elapsed();
    if (!m_throttle.MayTry(source, nick, now)) {
        done({Attempt::Refused, m_throttle.RetryAfterSeconds(source, nick, now)});
        return;
    }
    // Always passed as registered, so the nick's bucket is taken whenever NickApplies holds.
    m_throttle.Take(source, nick, true, now);
    done({Attempt::Allowed, 0});
}

void MemoryDirectoryStore::RefundAttempt(const QByteArray& source, const QByteArray& nick,
                                         bool address) {
    m_throttle.Refund(source, nick, address);
}

void MemoryDirectoryStore::AttemptSucceeded(const QByteArray& source, const QByteArray& nick) {
    m_throttle.Succeeded(source, nick);
}
