#pragma once
// Round-trip measurements to the users online. One timer queues the addresses of users not
// measured yet (every 2.5 s); another starts at most one echo and shows at most one result per
// tick (every 250 ms). The echoes run on worker threads that only see the queue and the results;
// the user records are written here, on the service's thread, matched by address.
#include "directory/OnlineUsers.h"
#include "extras/MultiPing.h"

#include <QObject>
#include <QTimer>

#include <memory>

class TIniFile;

// The feature's settings, section Options.
struct PingSettings {
    bool AllowPing = false; // AllowPing: measure at all

    static PingSettings Load(const TIniFile& ini);
    void Save(TIniFile& ini) const;
};

class PingService : public QObject {
    Q_OBJECT
public:
    // settings: read at every tick, so a change applies at once. users: the directory's records,
    // whose Ping and PingPending this service keeps.
    PingService(TIniFile& settings, TOnlineUsers& users, QObject* parent = nullptr);
    // Shuts down as Shutdown does.
    ~PingService() override;

    // The echo the workers send (IcmpEcho unless a test puts in its own). Call it before the
    // first echo is started.
    void SetEchoFunction(TEchoFunction echo);

    PingSettings Settings() const { return PingSettings::Load(*m_settings); }
    void Apply(const PingSettings& settings);

    // Starts and stops both timers.
    void Start();
    void StopTimers();
    // No echo starts from now on; results still come in and are shown (the program is exiting).
    void Hold() { m_held = true; }
    // Ends the workers: none starts any more, running echoes are waited for until their
    // time-out. A worker still running after that holds only its own share of the queue and
    // results, never a record.
    void Shutdown();

    // The timers' handlers; tests may call them directly. QueuePings queues the users not
    // measured yet, PingTick starts one echo and shows one result.
    void QueuePings();
    void PingTick();

    // PingQueue and PingResults, shared with the workers under their lock.
    TPingExchange& Exchange() { return m_workers->Exchange(); }

signals:
    // Every record at the user's address now has its round-trip time (0: no answer), as user has.
    void Measured(const TOnlineUserPtr& user);
    // A round-trip time was shown for this user (one signal per record at the address; never for
    // an echo without answer).
    void Shown(const QByteArray& nick, quint32 ms);

private:
    void ShowResult(const QByteArray& address, quint32 ms);

    TIniFile* m_settings;
    TOnlineUsers& m_users;
    TEchoFunction m_echo;
    std::unique_ptr<TPingWorkers> m_workers;
    QTimer m_queueTimer;
    QTimer m_tickTimer;
    bool m_held = false;
};
