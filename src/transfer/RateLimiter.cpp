#include "transfer/RateLimiter.h"

#include "base/ErrorLog.h"

#include <QMetaObject>

#include <algorithm>
#include <climits>

void TTokenBucket::Configure(qint64 bytesPerSecond, qint64 burstBytes, qint64 nowMs) {
    m_rate = qMax<qint64>(0, bytesPerSecond);
    m_burst = qMax<qint64>(1, burstBytes);
    m_lastMs = nowMs;
    // A new limit starts with a full bucket, as a new transfer would.
    m_milli = m_burst * 1000;
}

void TTokenBucket::Refill(qint64 nowMs) {
    if (Unlimited()) return;
    const qint64 elapsed = nowMs - m_lastMs;
    if (elapsed <= 0) return; // a clock that steps back fills nothing
    m_lastMs = nowMs;
    const qint64 full = m_burst * 1000;
    const qint64 room = full - m_milli;
    // Compare before multiplying: a long pause at a high rate would overflow.
    if (elapsed >= room / m_rate + 1)
        m_milli = full;
    else
        m_milli = qMin(full, m_milli + elapsed * m_rate);
}

qint64 TTokenBucket::Available(qint64 nowMs) {
    if (Unlimited()) return LLONG_MAX;
    Refill(nowMs);
    return m_milli / 1000;
}

qint64 TTokenBucket::Take(qint64 want, qint64 nowMs) {
    if (want <= 0) return 0;
    if (Unlimited()) return want;
    const qint64 granted = qMin(want, Available(nowMs));
    m_milli -= granted * 1000;
    return granted;
}

void TTokenBucket::Refund(qint64 bytes) {
    if (Unlimited() || bytes <= 0) return;
    m_milli = qMin(m_burst * 1000, m_milli + qMin(bytes, m_burst) * 1000);
}

qint64 TTokenBucket::MsUntil(qint64 bytes, qint64 nowMs) {
    if (Unlimited()) return 0;
    Refill(nowMs);
    const qint64 need = qBound(qint64(1), bytes, m_burst) * 1000 - m_milli;
    if (need <= 0) return 0;
    return (need + m_rate - 1) / m_rate;
}

// ---------------------------------------------------------------------------------------------

TRateLimiter::TRateLimiter(QObject* parent) : QObject(parent) {
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TRateLimiter::Wake);
}

qint64 TRateLimiter::BurstFor(qint64 bytesPerSecond) {
    return qMax<qint64>(4096, bytesPerSecond / 4);
}

void TRateLimiter::SetLimitKBps(int kbPerSecond) {
    kbPerSecond = qMax(0, kbPerSecond);
    if (kbPerSecond == m_kbps) return;
    m_kbps = kbPerSecond;
    const qint64 rate = qint64(kbPerSecond) * 1024;
    m_bucket.Configure(rate, BurstFor(rate), NowMs());
    // Whoever waits for the old budget tries again under the new one.
    m_timer.stop();
    if (!m_waiting.isEmpty())
        QMetaObject::invokeMethod(this, &TRateLimiter::Wake, Qt::QueuedConnection);
}

qint64 TRateLimiter::Take(qint64 want) {
    return m_bucket.Take(want, NowMs());
}

void TRateLimiter::Refund(qint64 bytes) {
    m_bucket.Refund(bytes);
}

void TRateLimiter::WhenReady(QObject* context, std::function<void()> resume) {
    if (!context) return;
    for (const Waiter& w : m_waiting)
        if (w.Context == context) return;
    m_waiting.append({context, std::move(resume)});
    Arm();
}

void TRateLimiter::Arm() {
    if (m_waiting.isEmpty() || m_timer.isActive()) return;
    // Waking for a few bytes at a time would cost more than it moves: wait for a block, or a
    // fiftieth of a second of the rate when that is more.
    const qint64 threshold = qMax<qint64>(1024, m_bucket.Rate() / 50);
    m_timer.start(int(qBound(qint64(1), m_bucket.MsUntil(threshold, NowMs()), qint64(1000))));
}

void TRateLimiter::Wake() {
    QList<Waiter> waiting = std::exchange(m_waiting, {});
    for (Waiter& w : waiting) {
        if (!w.Context) continue;
        // A context that still finds no budget asks again and goes to the back of the line.
        Guarded("TRateLimiter.Wake", [&] { w.Resume(); });
    }
    Arm();
}
