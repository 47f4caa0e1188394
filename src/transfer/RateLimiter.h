#pragma once
// The global speed limits: one budget of bytes per second shared by every upload and one shared
// by every download. A transfer takes what the budget allows before it sends or reads; when the
// budget is empty it does not sleep but asks to be called again, and the socket's own buffers
// hold the peer back meanwhile.
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

// A token bucket on a clock the caller passes in (milliseconds): it fills at Rate bytes per
// second up to Burst bytes and starts full. Rate 0 means no limit.
class TTokenBucket {
public:
    void Configure(qint64 bytesPerSecond, qint64 burstBytes, qint64 nowMs);
    qint64 Rate() const { return m_rate; }
    qint64 Burst() const { return m_burst; }
    bool Unlimited() const { return m_rate <= 0; }

    // Takes up to want bytes of the budget at nowMs; returns the count granted (want when
    // unlimited).
    qint64 Take(qint64 want, qint64 nowMs);
    // Gives back bytes taken but not used (never above the burst).
    void Refund(qint64 bytes);
    // Whole bytes available at nowMs.
    qint64 Available(qint64 nowMs);
    // Milliseconds until at least bytes (at most the burst) are available; 0 when they are now.
    qint64 MsUntil(qint64 bytes, qint64 nowMs);

private:
    void Refill(qint64 nowMs);

    qint64 m_rate = 0;  // bytes per second
    qint64 m_burst = 0; // bytes
    // Kept in thousandths of a byte, so that a fill of one millisecond loses nothing.
    qint64 m_milli = 0;
    qint64 m_lastMs = 0;
};

class TRateLimiter : public QObject {
    Q_OBJECT
public:
    explicit TRateLimiter(QObject* parent = nullptr);

    // KB/s (1024 bytes), 0 for none. Applies at once: waiting transfers are woken when the limit
    // is lifted or raised.
    void SetLimitKBps(int kbPerSecond);
    int LimitKBps() const { return m_kbps; }
    bool Unlimited() const { return m_kbps <= 0; }

    // Up to want bytes of the budget; 0 when it is empty (then call WhenReady).
    qint64 Take(qint64 want);
    void Refund(qint64 bytes);
    // Calls resume once the budget has refilled, in the order of asking; a context asking again
    // before it was called keeps its place. Nothing is called once context is destroyed.
    void WhenReady(QObject* context, std::function<void()> resume);
    int WaitingCount() const { return int(m_waiting.size()); }

    // The burst a limit allows: a quarter of a second of it, at least 4 KiB.
    static qint64 BurstFor(qint64 bytesPerSecond);

private:
    void Arm();
    void Wake();
    qint64 NowMs() const { return m_clock.elapsed(); }

    struct Waiter {
        QPointer<QObject> Context;
        std::function<void()> Resume;
    };
    int m_kbps = 0;
    TTokenBucket m_bucket;
    QElapsedTimer m_clock;
    QTimer m_timer;
    QList<Waiter> m_waiting;
};
