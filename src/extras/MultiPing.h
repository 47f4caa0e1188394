#pragma once
// Round-trip measurement workers. The GUI thread queues addresses in PingQueue; each start of a
// worker takes the first address off it, and the worker (TMultiPing, one echo on its own
// short-lived thread) echoes it and appends the address to PingResults with the time in the
// round-trip table. The GUI thread takes the results one by one and applies them to the user
// records and list views itself: workers never touch a user record or a model, so a user who has
// left meanwhile is simply not found.
#include "extras/IcmpEcho.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <QWaitCondition>

#include <functional>
#include <memory>

// What the GUI thread and the workers share; every operation takes the one lock for its own
// duration only. Workers hold a share of it, so it outlives any worker still running at exit.
class TPingExchange {
public:
    // PingQueue: addresses waiting for an echo, first in first out.
    void AppendToQueue(const QByteArray& address);
    // Takes the first queued address off the queue (one operation); false when it is empty.
    bool TakeFirstQueued(QByteArray* address);
    qsizetype QueueCount() const;

    // PingResults: addresses measured (or failed, with 0 ms; PingUnderOneMs for an answer under
    // 1 ms), waiting to be shown.
    void AppendResult(const QByteArray& address, quint32 roundTripMs);
    // Takes the first result off the list with the address's time; false when there is none.
    bool TakeFirstResult(QByteArray* address, quint32* roundTripMs);
    qsizetype ResultCount() const;
    // The last time measured for an address (0 = no answer); false when it was never measured.
    bool RoundTrip(const QByteArray& address, quint32* roundTripMs) const;

    // Worker bookkeeping. BeginWorker counts a new worker unless the program is shutting down.
    bool BeginWorker();
    void EndWorker();
    int Running() const;
    void BeginShutdown();
    bool ShuttingDown() const;
    // Waits until no worker runs or waitMs passes; true when none runs.
    bool WaitForWorkers(int waitMs);

    // Failures on worker threads are kept here and written to the error log by the GUI thread.
    void AddError(const QString& tag);
    QStringList TakeErrors();

private:
    mutable QMutex m_lock;
    QWaitCondition m_workersDone;
    QList<QByteArray> m_pingQueue;
    QList<QByteArray> m_pingResults;
    QHash<QByteArray, quint32> m_roundTrips;
    QStringList m_errors;
    int m_running = 0;
    bool m_shuttingDown = false;
};

// The echo a worker performs; IcmpEcho unless a test puts in its own.
using TEchoFunction = std::function<EchoResult(const QByteArray& address, int timeoutMs)>;

// One worker: one echo for one address.
class TMultiPing {
public:
    TMultiPing(std::shared_ptr<TPingExchange> exchange, QByteArray address, TEchoFunction echo,
               int timeoutMs);
    // Runs on the worker thread; ends the worker's count when done.
    void Execute();

private:
    std::shared_ptr<TPingExchange> m_exchange;
    QByteArray m_address;
    TEchoFunction m_echo;
    int m_timeoutMs;
};

// Owned by the GUI side: starts workers and ends them at exit.
class TPingWorkers {
public:
    explicit TPingWorkers(TEchoFunction echo = {}, int timeoutMs = EchoTimeoutMs);
    // Shuts down (waiting for running echoes) unless that was done already.
    ~TPingWorkers();
    TPingWorkers(const TPingWorkers&) = delete;
    TPingWorkers& operator=(const TPingWorkers&) = delete;

    TPingExchange& Exchange() { return *m_exchange; }
    std::shared_ptr<TPingExchange> SharedExchange() const { return m_exchange; }

    // Takes the first queued address and starts a worker for it, unless the queue is empty or
    // the program is shutting down; true when one was started. Call at most once per tick to
    // start at most one echo per tick.
    bool StartOne();
    int Running() const { return m_exchange->Running(); }

    // From the exit command on no worker starts; waits up to waitMs for the running echoes.
    // Returns whether all have ended; any still running keep only their share of the exchange.
    bool Shutdown(int waitMs);
    bool ShuttingDown() const { return m_exchange->ShuttingDown(); }

    // Writes the failures the workers met to the error log (on the calling thread).
    void LogWorkerErrors();

private:
    std::shared_ptr<TPingExchange> m_exchange;
    TEchoFunction m_echo;
    int m_timeoutMs;
};
