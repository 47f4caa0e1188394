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

bool TAnswerLimiter::WindowLive(const Slot& s, qint64 now) const {
    return s.Count > 0 && m_sourceWindowMs > 0 && now - s.WindowStart < m_sourceWindowMs;
}

double TAnswerLimiter::SpentNow(const Slot& s, qint64 now) const {
    if (s.Spent <= 0 || m_destinationBytes <= 0 || m_destinationRefillMs <= 0) return 0;
    if (now <= s.SpentAt) return s.Spent;
    const double back =
        double(now - s.SpentAt) * double(m_destinationBytes) / double(m_destinationRefillMs);
    return qMax(0.0, s.Spent - back);
}

TAnswerLimiter::Slot& TAnswerLimiter::SlotFor(const QString& address, qint64 now) {
    const quint64 key = KeyOf(address);
    // A keyed hash, so that a forger cannot pick addresses that land in a chosen searcher's set.
    const size_t first = (qHash(key, m_seed) % (Slots / Ways)) * Ways;
    // Where a new address goes: a free slot, else one that holds nothing any more (its window
    // has run out and its byte budget is whole), else the live one with the fewest requests
    // (the oldest of those). A source held at its limit is thus the last to be pushed out by a
    // crowd of one-off forged sources.
    const auto rank = [&](const Slot& s) {
        if (s.Key == 0) return 0;
        return WindowLive(s, now) || SpentNow(s, now) > 0 ? 2 : 1;
    };
    const auto better = [&](const Slot& a, const Slot& b) {
        const int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        if (ra == 2 && a.Count != b.Count) return a.Count < b.Count;
        return a.WindowStart < b.WindowStart;
    };
    Slot* spare = nullptr;
    for (size_t i = first; i < first + Ways; ++i) {
        Slot& s = m_slots[i];
        if (s.Key == key) return s;
        if (!spare || better(s, *spare)) spare = &s;
    }
    *spare = Slot();
    spare->Key = key;
    spare->WindowStart = now;
    spare->SpentAt = now;
    return *spare;
}

bool TAnswerLimiter::AdmitRequest(const QString& address) {
    if (m_sourceRequests <= 0 || m_sourceWindowMs <= 0) {
        ++m_requestsAdmitted;
        return true;
    }
    const qint64 now = Now();
    Slot& s = SlotFor(address, now);
    if (!WindowLive(s, now)) {
        s.WindowStart = now;
        s.Count = 0;
    }
    if (s.Count >= m_sourceRequests) {
        ++m_requestsDroppedBySource;
        return false;
    }
    ++s.Count;
    ++m_requestsAdmitted;
    return true;
}

void TAnswerLimiter::RefillAll(qint64 now) {
    if (m_lastRefill < 0) {
        m_tokens = double(m_bytesPerSecond);
    } else if (now > m_lastRefill) {
        m_tokens = qMin(double(m_bytesPerSecond),
                        m_tokens + double(now - m_lastRefill) * double(m_bytesPerSecond) / 1000.0);
    }
    m_lastRefill = now;
}

bool TAnswerLimiter::SpendBytes(qint64 bytes) {
    if (m_bytesPerSecond <= 0) return true;
    RefillAll(Now());
    if (m_tokens < double(bytes)) {
        ++m_datagramsDroppedByBudget;
        return false;
    }
    m_tokens -= double(bytes);
    return true;
}

bool TAnswerLimiter::SpendBytes(const QString& address, qint64 bytes) {
    if (m_destinationBytes <= 0) return SpendBytes(bytes);
    const qint64 now = Now();
    Slot& s = SlotFor(address, now);
    const double spent = SpentNow(s, now);
    if (spent + double(bytes) > double(m_destinationBytes)) {
        ++m_datagramsDroppedByDestination;
        return false;
    }
    if (!SpendBytes(bytes)) return false;
    s.Spent = spent + double(bytes);
    s.SpentAt = now;
    return true;
}
