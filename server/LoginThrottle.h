#pragma once
// Limits how often passwords may be tried, checked before the slow password hash runs.
// Each source address has a bucket of attempts that refills over time, and so has each nick:
// a burst of guesses soon waits for the refill instead of costing a hash each. A nick's own
// bucket is skipped from the address it last logged in from, so a guesser elsewhere cannot
// lock its owner out.
#include <QByteArray>
#include <QHash>

class LoginThrottle {
public:
    struct Limit {
        double burst = 0;     // attempts allowed at once
        double perSecond = 0; // refill rate
    };

    LoginThrottle(Limit perAddress, Limit perNick);

    // True when both the address and the nick have an attempt left at nowMs. Nothing is taken.
    bool MayTry(const QByteArray& addressKey, const QByteArray& nick, qint64 nowMs);
    // Seconds until MayTry can next be true (at least 1).
    int RetryAfterSeconds(const QByteArray& addressKey, const QByteArray& nick, qint64 nowMs);
    // Takes one attempt from the address and, for a registered nick, one from the nick. Taken
    // before the hash runs, so parallel guesses cannot all pass the check.
    void Take(const QByteArray& addressKey, const QByteArray& nick, bool registered, qint64 nowMs);
    // Gives back what Take took when the attempt turned out to cost nothing: one attempt to the
    // address (when address is set) and one to the nick (when one is named).
    void Refund(const QByteArray& addressKey, const QByteArray& nick, bool address);
    // The password was right: the nick's bucket is full again and this address is its owner's.
    void Succeeded(const QByteArray& addressKey, const QByteArray& nick);

    // Forgets buckets that have refilled completely.
    void Prune(qint64 nowMs);
    qsizetype TrackedCount() const { return m_addresses.size() + m_nicks.size(); }

private:
    struct Bucket {
        double tokens = 0;
        qint64 updatedMs = 0;
    };
    static double Level(const Bucket& bucket, const Limit& limit, qint64 nowMs);
    static double LevelOf(const QHash<QByteArray, Bucket>& buckets, const QByteArray& key,
                          const Limit& limit, qint64 nowMs);
    static void TakeFrom(QHash<QByteArray, Bucket>& buckets, const QByteArray& key,
                         const Limit& limit, qint64 nowMs);
    bool NickApplies(const QByteArray& addressKey, const QByteArray& nick) const;

    Limit m_perAddress;
    Limit m_perNick;
    QHash<QByteArray, Bucket> m_addresses;
    QHash<QByteArray, Bucket> m_nicks;
    QHash<QByteArray, QByteArray> m_ownerAddress; // nick -> address of its last good login
};
