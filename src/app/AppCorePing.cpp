// AppCore: round-trip measurements to the users online. Timer2 queues the addresses of users not
// measured yet; Timer3 starts at most one echo per tick and shows at most one result per tick.
// The echoes run on worker threads that only see the queue and the results; the user records and
// list views are written here, on the GUI thread, matched by address.
#include "app/AppCore.h"

#include "base/ErrorLog.h"
#include "search/SearchResults.h"

#include <QSet>

namespace {

const char* const kOptions = "Options";

// How long the program waits at exit for echoes still running: an echo ends by its own time-out.
constexpr int kExitWaitMs = EchoTimeoutMs;

} // namespace

void AppCore::SetEchoFunction(TEchoFunction echo) {
    // The old workers have started nothing yet; their exchange goes with them.
    m_echo = std::move(echo);
    m_pingWorkers = std::make_unique<TPingWorkers>(m_echo);
}

void AppCore::QueuePings() {
    // Each user online is pinged once, when first seen with no round-trip time yet. While pings
    // are not allowed the users keep their flag, so they are queued once pings are switched on.
    try {
        if (!m_settings->ReadBool(kOptions, "AllowPing", false)) return;
        TPingExchange& exchange = m_pingWorkers->Exchange();
        // Users behind one address share one echo: its result goes to all of them.
        QSet<QString> queued;
        for (const TOnlineUserPtr& u : m_onlineUsers.Users()) {
            if (!u->PingPending || u->Ping != 0) continue;
            u->PingPending = false;
            if (queued.contains(u->IP)) continue;
            queued.insert(u->IP);
            exchange.AppendToQueue(u->IP.toLatin1());
        }
    } catch (...) {
    }
}

void AppCore::PingTick() {
    try {
        // Failures the workers met are written to the log from here, on the GUI thread.
        m_pingWorkers->LogWorkerErrors();
        if (!m_settings->ReadBool(kOptions, "AllowPing", false)) return;
        if (!m_exiting) m_pingWorkers->StartOne();
        QByteArray address;
        quint32 ms = 0;
        if (m_pingWorkers->Exchange().TakeFirstResult(&address, &ms)) ShowPingResult(address, ms);
    } catch (...) {
        LogError("Timer3Timer");
    }
}

void AppCore::ShowPingResult(const QByteArray& address, quint32 ms) {
    // Every record at the address gets the time of the one echo; when none is left (the users
    // went offline) the result is dropped.
    const QString ip = QString::fromLatin1(address);
    QList<TOnlineUserPtr> atAddress;
    for (const TOnlineUserPtr& u : m_onlineUsers.Users()) {
        if (u->IP != ip) continue;
        u->Ping = ms;
        atAddress.append(u);
    }
    if (atAddress.isEmpty()) return;
    UpdatePingTimeInListViews(atAddress.first());
    if (ms == 0) return; // no answer: the cells stay empty
    for (const TOnlineUserPtr& u : atAddress)
        emit PingShown(u->Nick, ms);
}

void AppCore::UpdatePingTimeInListViews(const TOnlineUserPtr& user) {
    if (!user) return;
    m_searchResults->ListView.SetPingByAddress(user->IP, user->Ping);
    m_onlineUsersModel.SetPingByAddress(user->IP, user->Ping);
    m_favoritesModel.SetPingByAddress(user->IP, user->Ping);
}

void AppCore::ShutdownPings() {
    // No echo starts from now on; running ones get until their time-out. A worker still running
    // after that holds only its own share of the queue and results, never a record or a view.
    if (!m_pingWorkers || m_pingWorkers->ShuttingDown()) return;
    m_pingWorkers->Shutdown(kExitWaitMs);
    m_pingWorkers->LogWorkerErrors();
}
