/*
 * Keeps token buckets in hashes keyed by address and by nick, each stored as its level at
 * updatedMs and refilled lazily by Level when read. MayTry and RetryAfterSeconds only read levels,
 * while Take and Refund change them. NickApplies decides from m_ownerAddress whether the nick's
 * bucket counts at all. A key with no bucket counts as full, which lets Prune and Succeeded simply
 * erase buckets.
 */
#include "LoginThrottle.h"

#include <QtGlobal>

#include <cmath>

LoginThrottle::LoginThrottle(Limit perAddress, Limit perNick)
    : m_perAddress(perAddress), m_perNick(perNick) {}

double LoginThrottle::Level(const Bucket& bucket, const Limit& limit, qint64 nowMs) {
    // A clock read earlier than updatedMs counts as no time passed. Example: burst 5 at 0.1 per
    // second, with 0 tokens 30 s ago, gives 3.
    const double elapsed = double(qMax<qint64>(0, nowMs - bucket.updatedMs)) / 1000.0;
    return qMin(limit.burst, bucket.tokens + elapsed * limit.perSecond);
}

double LoginThrottle::LevelOf(const QHash<QByteArray, Bucket>& buckets, const QByteArray& key,
                              const Limit& limit, qint64 nowMs) {
    const auto it = buckets.constFind(key);
    return it == buckets.constEnd() ? limit.burst : Level(*it, limit, nowMs);
}

void LoginThrottle::TakeFrom(QHash<QByteArray, Bucket>& buckets, const QByteArray& key,
                             const Limit& limit, qint64 nowMs) {
    auto it = buckets.find(key);
    // A new bucket starts full before the attempt is taken, so a first Take leaves burst - 1.
    // Tokens are not clamped at zero.
    if (it == buckets.end()) it = buckets.insert(key, Bucket{limit.burst, nowMs});
    it->tokens = Level(*it, limit, nowMs) - 1.0;
    it->updatedMs = nowMs;
}

bool LoginThrottle::NickApplies(const QByteArray& addressKey, const QByteArray& nick) const {
    const auto owner = m_ownerAddress.constFind(nick);
    return owner == m_ownerAddress.constEnd() || *owner != addressKey;
}

bool LoginThrottle::MayTry(const QByteArray& addressKey, const QByteArray& nick, qint64 nowMs) {
    if (LevelOf(m_addresses, addressKey, m_perAddress, nowMs) < 1.0) return false;
    return !NickApplies(addressKey, nick) || LevelOf(m_nicks, nick, m_perNick, nowMs) >= 1.0;
}

int LoginThrottle::RetryAfterSeconds(const QByteArray& addressKey, const QByteArray& nick,
                                     qint64 nowMs) {
    auto wait = [nowMs](const QHash<QByteArray, Bucket>& buckets, const QByteArray& key,
                        const Limit& limit) {
        // Example: level 0.4 at 0.2 per second misses 0.6, a wait of 3 s. With no refill rate, an
        // hour is given instead.
        const double missing = 1.0 - LevelOf(buckets, key, limit, nowMs);
        if (missing <= 0) return 0.0;
        return limit.perSecond > 0 ? missing / limit.perSecond : 3600.0;
    };
    double seconds = wait(m_addresses, addressKey, m_perAddress);
    if (NickApplies(addressKey, nick)) seconds = qMax(seconds, wait(m_nicks, nick, m_perNick));
    // Rounded up and at least 1, so the answer is never a moment too early and never 0.
    return qMax(1, int(std::ceil(seconds)));
}

void LoginThrottle::Take(const QByteArray& addressKey, const QByteArray& nick, bool registered,
                         qint64 nowMs) {
    TakeFrom(m_addresses, addressKey, m_perAddress, nowMs);
    if (registered && NickApplies(addressKey, nick)) TakeFrom(m_nicks, nick, m_perNick, nowMs);
}

void LoginThrottle::Refund(const QByteArray& addressKey, const QByteArray& nick, bool address) {
    auto give = [](QHash<QByteArray, Bucket>& buckets, const QByteArray& key, const Limit& limit) {
        const auto it = buckets.find(key);
        // Only an existing bucket is refilled, with its updatedMs left alone; a bucket already
        // pruned counts as full anyway.
        if (it != buckets.end()) it->tokens = qMin(limit.burst, it->tokens + 1.0);
    };
    if (address) give(m_addresses, addressKey, m_perAddress);
    if (!nick.isEmpty() && NickApplies(addressKey, nick)) give(m_nicks, nick, m_perNick);
}

void LoginThrottle::Succeeded(const QByteArray& addressKey, const QByteArray& nick) {
    m_nicks.remove(nick);
    m_ownerAddress.insert(nick, addressKey);
}

void LoginThrottle::Prune(qint64 nowMs) {
    auto prune = [nowMs](QHash<QByteArray, Bucket>& buckets, const Limit& limit) {
        for (auto it = buckets.begin(); it != buckets.end();) {
            if (Level(*it, limit, nowMs) >= limit.burst) {
                it = buckets.erase(it);
            } else {
                ++it;
            }
        }
    };
    prune(m_addresses, m_perAddress);
    prune(m_nicks, m_perNick);
}
