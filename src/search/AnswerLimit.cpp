#include "search/AnswerLimit.h"

#include <QHashFunctions>
#include <QHostAddress>
#include <QRandomGenerator>

TAnswerLimiter::TAnswerLimiter() : m_seed(size_t(QRandomGenerator::system()->generate64())) {
    m_elapsed.start();
}

qint64 TAnswerLimiter::Now() const {
    return m_clock ? m_clock() : m_elapsed.elapsed();
}

quint64 TAnswerLimiter::KeyOf(const QString& address) const {
    bool ok = false;
    const quint32 v4 = QHostAddress(address).toIPv4Address(&ok);
    // Keys are never 0, so a free slot can never match.
    if (ok) return (quint64(1) << 32) | v4;
    return (quint64(2) << 32) | quint64(qHash(address, m_seed) & 0xFFFFFFFFu);
}

bool TAnswerLimiter::AdmitRequest(const QString& address) {
    if (m_sourceRequests <= 0 || m_sourceWindowMs <= 0) {
        ++m_requestsAdmitted;
        return true;
    }
    const qint64 now = Now();
    const quint64 key = KeyOf(address);
    // A keyed hash, so that a forger cannot pick addresses that land in a chosen searcher's set.
    const size_t first = (qHash(key, m_seed) % (Slots / Ways)) * Ways;
    Slot* found = nullptr;
    // Where a new address goes: a free slot, else one whose window has run out, else the live
    // one with the fewest requests (the oldest of those). A source held at its limit is thus the
    // last to be pushed out by a crowd of one-off forged sources.
    Slot* spare = nullptr;
    auto better = [&](const Slot& a, const Slot& b) {
        const auto rank = [&](const Slot& s) {
            return s.Count == 0 ? 0 : (now - s.WindowStart >= m_sourceWindowMs ? 1 : 2);
        };
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (rank(a) == 2 && a.Count != b.Count) return a.Count < b.Count;
        return a.WindowStart < b.WindowStart;
    };
    for (size_t i = first; i < first + Ways; ++i) {
        Slot& s = m_slots[i];
        if (s.Count > 0 && s.Key == key) {
            found = &s;
            break;
        }
        if (!spare || better(s, *spare)) spare = &s;
    }
    if (found && now - found->WindowStart >= m_sourceWindowMs) {
        found->WindowStart = now;
        found->Count = 0;
    }
    if (!found) {
        found = spare;
        found->Key = key;
        found->WindowStart = now;
        found->Count = 0;
    }
    if (found->Count >= m_sourceRequests) {
        ++m_requestsDroppedBySource;
        return false;
    }
    ++found->Count;
    ++m_requestsAdmitted;
    return true;
}

bool TAnswerLimiter::SpendBytes(qint64 bytes) {
    if (m_bytesPerSecond <= 0) return true;
    const qint64 now = Now();
    if (m_lastRefill < 0) {
        m_tokens = double(m_bytesPerSecond);
    } else if (now > m_lastRefill) {
        m_tokens = qMin(double(m_bytesPerSecond),
                        m_tokens + double(now - m_lastRefill) * double(m_bytesPerSecond) / 1000.0);
    }
    m_lastRefill = now;
    if (m_tokens < double(bytes)) {
        ++m_datagramsDroppedByBudget;
        return false;
    }
    m_tokens -= double(bytes);
    return true;
}
