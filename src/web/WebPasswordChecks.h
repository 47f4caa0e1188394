#pragma once
// Password checks of the web remote, made on worker threads: a check costs 100,000 rounds of
// hashing, and a stranger can ask for as many as it likes, so the thread that runs the console,
// the searches and the transfers never makes one. Strangers' checks share one budget (running at
// once and started per second); a browser with a live session is not held to it.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

struct WebCheckLimits {
    int MaxRunning = 4; // budgeted checks hashing at once
    int PerSecond = 4;  // budgeted checks started per second, on average...
    int Burst = 8;      // ...and at most this many in a row after a quiet time
};

class WebPasswordChecks : public QObject {
public:
    explicit WebPasswordChecks(const WebCheckLimits& limits, QObject* parent = nullptr);
    // Waits for the checks that are running; their answers are dropped.
    ~WebPasswordChecks() override;

    using Done = std::function<void(bool match)>;
    // Checks password against the stored hash on a worker; done runs on this object's thread
    // once the hash is made (never when this object is gone first). A budgeted check that the
    // budget does not allow now is not started: false, *retryAfterS the seconds to wait.
    bool Start(const QString& password, const QString& stored, bool budgeted, Done done,
               int* retryAfterS);
    int Running() const { return m_running; }

    // Tests hold the clock still (milliseconds) instead of racing it.
    void SetClock(std::function<qint64()> nowMs) { m_now = std::move(nowMs); }

private:
    qint64 Now() const { return m_now ? m_now() : m_clock.elapsed(); }
    void Refill();

    WebCheckLimits m_limits;
    QThreadPool m_pool;
    QElapsedTimer m_clock;
    std::function<qint64()> m_now;
    bool m_refilled = false;
    qint64 m_refilledMs = 0;
    double m_tokens = 0;
    int m_running = 0;         // every check under way
    int m_runningBudgeted = 0; // the budgeted ones among them
};
