/*
 * Remembers, per address, the clock time of the last request and derives from it how long a sender
 * must still wait.
 */
#include "search/RequestPacer.h"

#include <QElapsedTimer>

TRequestPacer::TRequestPacer() {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    m_clock = [started] { return started->elapsed(); };
}

qint64 TRequestPacer::Now() const {
    return m_clock ? m_clock() : 0;
}

qint64 TRequestPacer::WaitFor(const QString& address) const {
    const auto it = m_last.constFind(address);
    if (it == m_last.cend()) return 0;
    const qint64 since = Now() - *it;
    // A clock that went back counts as a request just now.
    if (since < 0) return m_spacingMs;
    // Example: with spacing 3000, a last request at 1000 and now 2200, 1200 have passed, so the
    // wait is 1800.
    return since >= m_spacingMs ? 0 : m_spacingMs - since;
}

void TRequestPacer::Sent(const QString& address) {
    const qint64 now = Now();
    // Pruning removes only entries whose spacing has passed, which WaitFor would answer with 0
    // just as for an unknown address; insert then overwrites this address's earlier time.
    if (m_last.size() >= PruneAbove) {
        for (auto it = m_last.begin(); it != m_last.end();)
            it = now - *it >= m_spacingMs ? m_last.erase(it) : std::next(it);
    }
    m_last.insert(address, now);
}
