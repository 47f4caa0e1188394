#include "web/WebPasswordChecks.h"

#include "base/ErrorLog.h"
#include "web/WebPassword.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>

WebPasswordChecks::WebPasswordChecks(const WebCheckLimits& limits, QObject* parent)
    : QObject(parent), m_limits(limits) {
    m_limits.MaxRunning = std::max(1, m_limits.MaxRunning);
    m_limits.PerSecond = std::max(1, m_limits.PerSecond);
    m_limits.Burst = std::max(1, m_limits.Burst);
    // One thread beyond the budget, so that the owner's own check never waits behind strangers'.
    m_pool.setMaxThreadCount(m_limits.MaxRunning + 1);
    m_pool.setExpiryTimeout(30 * 1000);
    m_clock.start();
    m_tokens = m_limits.Burst;
}

WebPasswordChecks::~WebPasswordChecks() {
    // Once no worker runs, none can post an answer; those posted are dropped with this object.
    m_pool.waitForDone();
}

void WebPasswordChecks::Refill() {
    const qint64 now = Now();
    if (m_refilled && now > m_refilledMs)
        m_tokens = std::min(double(m_limits.Burst),
                            m_tokens + double(now - m_refilledMs) * m_limits.PerSecond / 1000.0);
    m_refilled = true;
    m_refilledMs = now;
}

bool WebPasswordChecks::Start(const QString& password, const QString& stored, bool budgeted,
                              Done done, int* retryAfterS) {
    if (budgeted) {
        Refill();
        if (m_runningBudgeted >= m_limits.MaxRunning || m_tokens < 1) {
            const double wait = m_tokens < 1 ? (1 - m_tokens) / m_limits.PerSecond : 0;
            *retryAfterS = std::max(1, int(std::ceil(wait)));
            return false;
        }
        m_tokens -= 1;
        ++m_runningBudgeted;
    }
    ++m_running;
    // done is only carried through the worker, never copied there: what it holds belongs to
    // this thread.
    m_pool.start([this, password, stored, budgeted, done = std::move(done)]() mutable {
        bool match = false;
        Guarded("WebRemote/CheckPassword", [&] { match = WebPassword::Verify(password, stored); });
        QMetaObject::invokeMethod(
            this,
            [this, match, budgeted, done = std::move(done)] {
                --m_running;
                if (budgeted) --m_runningBudgeted;
                Guarded("WebRemote/Login", [&] { done(match); });
            },
            Qt::QueuedConnection);
    });
    return true;
}
