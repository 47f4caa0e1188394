#include "extras/PingService.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/SettingsRegistry.h"

#include <QSet>

namespace {

const char* const kOptions = "Options";

// How long the program waits at exit for echoes still running: an echo ends by its own time-out.
constexpr int kExitWaitMs = EchoTimeoutMs;

} // namespace

PingSettings PingSettings::Load(const TIniFile& ini) {
    PingSettings s;
    s.AllowPing = ini.ReadBool(Setting::Ping.Section, Setting::Ping.Key, false);
    return s;
}

void PingSettings::Save(TIniFile& ini) const {
    ini.WriteBool(Setting::Ping.Section, Setting::Ping.Key, AllowPing);
}

PingService::PingService(TIniFile& settings, TOnlineUsers& users, QObject* parent)
    : QObject(parent), m_settings(&settings), m_users(users),
      m_workers(std::make_unique<TPingWorkers>()) {
    m_queueTimer.setInterval(2500);
    m_tickTimer.setInterval(250);
    connect(&m_queueTimer, &QTimer::timeout, this, &PingService::QueuePings);
    connect(&m_tickTimer, &QTimer::timeout, this, &PingService::PingTick);
}

PingService::~PingService() {
    Shutdown();
}

void PingService::SetEchoFunction(TEchoFunction echo) {
    // The old workers have started nothing yet; their exchange goes with them.
    m_echo = std::move(echo);
    m_workers = std::make_unique<TPingWorkers>(m_echo);
}

void PingService::Apply(const PingSettings& settings) {
    settings.Save(*m_settings);
}

void PingService::Start() {
    m_queueTimer.start();
    m_tickTimer.start();
}

void PingService::StopTimers() {
    m_queueTimer.stop();
    m_tickTimer.stop();
}

void PingService::Shutdown() {
    if (!m_workers || m_workers->ShuttingDown()) return;
    m_workers->Shutdown(kExitWaitMs);
    m_workers->LogWorkerErrors();
}

void PingService::QueuePings() {
    // Each user online is pinged once, when first seen with no round-trip time yet. While pings
    // are not allowed the users keep their flag, so they are queued once pings are switched on.
    try {
        if (!Settings().AllowPing) return;
        TPingExchange& exchange = m_workers->Exchange();
        // Users behind one address share one echo: its result goes to all of them.
        QSet<QString> queued;
        for (const TOnlineUserPtr& u : m_users.Users()) {
            if (!u->PingPending || u->Ping != 0) continue;
            u->PingPending = false;
            if (queued.contains(u->IP)) continue;
            queued.insert(u->IP);
            exchange.AppendToQueue(u->IP.toLatin1());
        }
    } catch (...) {
    }
}

void PingService::PingTick() {
    try {
        // Failures the workers met are written to the log from here, on the service's thread.
        m_workers->LogWorkerErrors();
        if (!Settings().AllowPing) return;
        if (!m_held) m_workers->StartOne();
        QByteArray address;
        quint32 ms = 0;
        if (m_workers->Exchange().TakeFirstResult(&address, &ms)) ShowResult(address, ms);
    } catch (...) {
        LogError("Timer3Timer");
    }
}

void PingService::ShowResult(const QByteArray& address, quint32 ms) {
    // Every record at the address gets the time of the one echo; when none is left (the users
    // went offline) the result is dropped.
    const QString ip = QString::fromLatin1(address);
    QList<TOnlineUserPtr> atAddress;
    for (const TOnlineUserPtr& u : m_users.Users()) {
        if (u->IP != ip) continue;
        u->Ping = ms;
        atAddress.append(u);
    }
    if (atAddress.isEmpty()) return;
    emit Measured(atAddress.first());
    if (ms == 0) return; // no answer: the cells stay empty
    for (const TOnlineUserPtr& u : atAddress)
        emit Shown(u->Nick, ms);
}
