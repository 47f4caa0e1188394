/*
 * Provides the state shared between the GUI thread and the ping worker threads, plus the workers
 * themselves. Each TPingExchange method holds m_lock for its whole body, so every queue, result or
 * count operation is atomic on its own. StartOne counts a worker, pops one address and runs
 * TMultiPing::Execute on a detached thread. Execute performs the echo, records the outcome and
 * ends with EndWorker, which wakes WaitForWorkers once the count reaches zero. Shutdown sets the
 * flag before waiting, so BeginWorker refuses any worker started afterwards.
 */
#include "extras/MultiPing.h"

#include "base/ErrorLog.h"
#include "directory/OnlineUsers.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <thread>

void TPingExchange::AppendToQueue(const QByteArray& address) {
    QMutexLocker locker(&m_lock);
    m_pingQueue.append(address);
}

bool TPingExchange::TakeFirstQueued(QByteArray* address) {
    QMutexLocker locker(&m_lock);
    if (m_pingQueue.isEmpty()) return false;
    *address = m_pingQueue.takeFirst();
    return true;
}

qsizetype TPingExchange::QueueCount() const {
    QMutexLocker locker(&m_lock);
    return m_pingQueue.size();
}

// m_roundTrips keeps only the latest time per address, while m_pingResults may list an address
// twice; both entries then report that latest time.
void TPingExchange::AppendResult(const QByteArray& address, quint32 roundTripMs) {
    QMutexLocker locker(&m_lock);
    m_roundTrips.insert(address, roundTripMs);
    m_pingResults.append(address);
}

bool TPingExchange::TakeFirstResult(QByteArray* address, quint32* roundTripMs) {
    QMutexLocker locker(&m_lock);
    if (m_pingResults.isEmpty()) return false;
    *address = m_pingResults.takeFirst();
    *roundTripMs = m_roundTrips.value(*address, 0);
    return true;
}

qsizetype TPingExchange::ResultCount() const {
    QMutexLocker locker(&m_lock);
    return m_pingResults.size();
}

bool TPingExchange::RoundTrip(const QByteArray& address, quint32* roundTripMs) const {
    QMutexLocker locker(&m_lock);
    const auto it = m_roundTrips.constFind(address);
    if (it == m_roundTrips.constEnd()) return false;
    *roundTripMs = *it;
    return true;
}

bool TPingExchange::BeginWorker() {
    QMutexLocker locker(&m_lock);
    if (m_shuttingDown) return false;
    ++m_running;
    return true;
}

void TPingExchange::EndWorker() {
    QMutexLocker locker(&m_lock);
    // The check keeps the count from going below zero on an unmatched EndWorker.
    if (m_running > 0) --m_running;
    // wakeAll runs under the lock, so WaitForWorkers cannot miss it between checking m_running and
    // starting its wait.
    if (m_running == 0) m_workersDone.wakeAll();
}

int TPingExchange::Running() const {
    QMutexLocker locker(&m_lock);
    return m_running;
}

void TPingExchange::BeginShutdown() {
    QMutexLocker locker(&m_lock);
    m_shuttingDown = true;
}

bool TPingExchange::ShuttingDown() const {
    QMutexLocker locker(&m_lock);
    return m_shuttingDown;
}

bool TPingExchange::WaitForWorkers(int waitMs) {
    QMutexLocker locker(&m_lock);
    // One deadline covers every wait in the loop, so repeated wakeups never stretch the total
    // beyond waitMs.
    const QDeadlineTimer deadline(qMax(0, waitMs));
    while (m_running > 0)
        if (!m_workersDone.wait(&m_lock, deadline)) break;
    return m_running == 0;
}

void TPingExchange::AddError(const QString& tag) {
    QMutexLocker locker(&m_lock);
    m_errors.append(tag);
}

QStringList TPingExchange::TakeErrors() {
    QMutexLocker locker(&m_lock);
    QStringList errors;
    // The swap hands out all errors and leaves the list empty in one locked step.
    errors.swap(m_errors);
    return errors;
}

TMultiPing::TMultiPing(std::shared_ptr<TPingExchange> exchange, QByteArray address,
                       TEchoFunction echo, int timeoutMs)
    : m_exchange(std::move(exchange)), m_address(std::move(address)), m_echo(std::move(echo)),
      m_timeoutMs(timeoutMs) {}

void TMultiPing::Execute() {
    try {
        const QByteArray& address = m_address;
        // An empty m_echo falls back to IcmpEcho.
        const EchoResult echo =
            m_echo ? m_echo(address, m_timeoutMs) : IcmpEcho(address, m_timeoutMs);
        try {
            switch (echo.Status) {
            case EchoStatus::Reply:
                // Cut down to whole milliseconds, a fast answer would read as none.
                m_exchange->AppendResult(address,
                                         echo.RoundTripMs == 0 ? PingUnderOneMs : echo.RoundTripMs);
                break;
            case EchoStatus::TimedOut:
            case EchoStatus::Unreachable:
            case EchoStatus::Failed:
                // Failures are reported as 0 so the GUI thread still receives a result for the
                // address.
                m_exchange->AppendResult(address, 0);
                break;
            // Nothing was measured: the address could not be read or no echo can be sent.
            case EchoStatus::BadAddress:
            case EchoStatus::Unavailable:
                // No result is appended; the address has already left the queue.
                break;
            }
        } catch (...) {
            m_exchange->AddError("MultiPing/PingEchoReply");
        }
    } catch (...) {
        m_exchange->AddError("MultiPing/Execute");
    }
    // Placed outside both try blocks so the count is given back whether the echo answered, failed
    // or threw.
    m_exchange->EndWorker();
}

TPingWorkers::TPingWorkers(TEchoFunction echo, int timeoutMs)
    : m_exchange(std::make_shared<TPingExchange>()), m_echo(std::move(echo)),
      m_timeoutMs(timeoutMs) {}

TPingWorkers::~TPingWorkers() {
    // The echo's own time-out bounds the wait; a second more covers thread start and wake-up.
    if (!m_exchange->ShuttingDown()) Shutdown(m_timeoutMs + 1000);
    LogWorkerErrors();
}

bool TPingWorkers::StartOne() {
    // The shutdown check comes first; when the queue then turns out empty, the count just taken is
    // given back.
    if (!m_exchange->BeginWorker()) return false;
    // The address is taken here, so a worker never starts without one.
    QByteArray address;
    if (!m_exchange->TakeFirstQueued(&address)) {
        m_exchange->EndWorker();
        return false;
    }
    try {
        // Detached: the thread owns its worker, and the worker its share of the exchange, so
        // nothing it touches is freed under it.
        std::thread([worker = TMultiPing(m_exchange, address, m_echo, m_timeoutMs)]() mutable {
            worker.Execute();
        }).detach();
    } catch (...) {
        m_exchange->EndWorker();
        LogError("Timer3Timer");
        return false;
    }
    return true;
}

bool TPingWorkers::Shutdown(int waitMs) {
    // The flag is set before waiting, so any StartOne from here on fails in BeginWorker.
    m_exchange->BeginShutdown();
    return m_exchange->WaitForWorkers(waitMs);
}

void TPingWorkers::LogWorkerErrors() {
    for (const QString& tag : m_exchange->TakeErrors())
        LogError(tag);
}
