/*
 * Keeps the wanted TCP and UDP ports mapped on the home router. A Worker lives on a QThread of its
 * own that PortMapper starts. The Worker picks the first backend whose Discover succeeds, asks it
 * for each port, and re-arms a single-shot timer after every Check. Each Entry keeps what was last
 * announced (Shown) and the backend that made the mapping (By), so that Release can remove the
 * mapping later. PortMapper queues every call into the worker and copies each announced Mapping
 * into its own m_tcp or m_udp before repeating it. At shutdown the mappings are removed before the
 * thread quits.
 */
#include "net/PortMapper.h"

#include "base/ErrorLog.h"

#include <QThread>
#include <QTimer>

namespace PortMap {

QString ProtocolName(Protocol protocol) {
    return protocol == Protocol::Tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
}

Worker::Worker(std::vector<std::unique_ptr<Backend>> backends, QObject* parent)
    : QObject(parent), m_backends(std::move(backends)), m_timer(new QTimer(this)) {
    // Single-shot, so at most one check is pending; every path through Check ends by arming it
    // again, except those that return early.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Worker::Check);
    // Shown defaults to Proto Tcp, so the UDP entry sets its own; this keeps its first
    // announcement on the UDP side.
    m_tcp.Shown.Proto = Protocol::Tcp;
    m_udp.Shown.Proto = Protocol::Udp;
}

Worker::~Worker() = default;

int Worker::CheckIntervalMs() const {
    // Half the lease in ms, capped by m_maxCheckMs: a 3600 s lease gives 1,800,000, capped to
    // 300,000. The qint64 product cannot overflow for large leases.
    return int(qMin<qint64>(qint64(m_leaseSeconds) * 500, m_maxCheckMs));
}

void Worker::Schedule(int ms) {
    // Once shut down nothing is armed again, not even by a Check already in progress.
    if (m_shutDown) return;
    m_timer->start(ms);
}

void Worker::SetPorts(int tcpPort, int udpPort) {
    Guarded("PortMapper/SetPorts", [&] {
        if (m_shutDown) return;
        // Ports are clamped before use: 70000 becomes 65535 and -1 becomes 0, which means no port.
        for (auto [entry, port] : {std::pair{&m_tcp, tcpPort}, std::pair{&m_udp, udpPort}}) {
            const quint16 wanted = quint16(qBound(0, port, 65535));
            // An unchanged port keeps its mapping. A changed one is removed from the router and
            // reset to an unmapped Mapping without being announced; the Check below announces its
            // new state.
            if (entry->LocalPort == wanted) continue;
            Release(*entry);
            entry->LocalPort = wanted;
            entry->Shown = Mapping{entry->Proto, wanted};
        }
        // Runs even when no port changed, so a repeated SetPorts also renews at once.
        Check();
    });
}

void Worker::SetEnabled(bool enabled) {
    Guarded("PortMapper/SetEnabled", [&] {
        // A repeated value does nothing, so it neither releases nor checks twice.
        if (m_shutDown || enabled == m_enabled) return;
        m_enabled = enabled;
        if (!enabled) {
            m_timer->stop();
            // A port of 0 is released but announces nothing; each other port is shown as off, with
            // Method left as "none".
            for (Entry* entry : {&m_tcp, &m_udp}) {
                Release(*entry);
                if (!entry->LocalPort) continue;
                Mapping off{entry->Proto, entry->LocalPort};
                off.Text = QStringLiteral("port mapping is off");
                Announce(*entry, off);
            }
            // Nothing is scheduled while disabled; enabling again runs Check at once.
            return;
        }
        Check();
    });
}

// Tries backends in the order given, and the first that discovers a router becomes m_backend.
// error is written only on failure, as each backend's reasons joined: "natpmp: why; upnp: why".
bool Worker::FindRouter(QString* error) {
    QStringList errors;
    for (const auto& backend : m_backends) {
        QString why;
        if (backend->Discover(&why)) {
            m_backend = backend.get();
            return true;
        }
        errors << backend->Method() + ": " + why;
    }
    *error = errors.join(QStringLiteral("; "));
    return false;
}

void Worker::Check() {
    Guarded("PortMapper/Check", [&] {
        // Stopped first, so a direct call from SetPorts and a pending timeout do not both run.
        m_timer->stop();
        // With nothing to map, no check is armed until SetPorts or SetEnabled starts one.
        if (m_shutDown || !m_enabled || (!m_tcp.LocalPort && !m_udp.LocalPort)) return;
        QString error;
        // Discovery runs only while no router is known; a found backend is kept from one check to
        // the next.
        if (!m_backend && !FindRouter(&error)) {
            for (Entry* entry : {&m_tcp, &m_udp}) {
                if (!entry->LocalPort) continue;
                Mapping none{entry->Proto, entry->LocalPort};
                none.Text = QStringLiteral("no router answered UPnP or NAT-PMP (") + error + ')';
                // By is cleared so that Release does not try to unmap through a backend that is
                // not in use.
                entry->By = nullptr;
                Announce(*entry, none);
            }
            // A failed search is retried after m_retryMs rather than the lease-based interval.
            Schedule(m_retryMs);
            return;
        }
        // Ensure may replace m_backend after rediscovering, so UDP can be asked of another backend
        // than TCP was.
        Ensure(m_tcp);
        Ensure(m_udp);
        Schedule(CheckIntervalMs());
    });
}

void Worker::Ensure(Entry& entry) {
    if (!entry.LocalPort) return;
    // The port it holds is asked for again, so that others keep finding the client where the
    // directory lists it.
    const quint16 wish = entry.Shown.Mapped() ? entry.Shown.ExternalPort : entry.LocalPort;
    MapResult result = m_backend->Map(entry.Proto, entry.LocalPort, wish, m_leaseSeconds);
    if (!result.Ok) {
        // The router may have been replaced or restarted at another address (a UPnP router's
        // control address changes with each start): look again once, any protocol.
        QString error;
        Backend* before = m_backend;
        m_backend = nullptr;
        if (FindRouter(&error)) {
            // If this second request also fails, it is reported below as refused.
            result = m_backend->Map(entry.Proto, entry.LocalPort, wish, m_leaseSeconds);
        } else {
            m_backend = before; // kept for the next check
            result.Error += QStringLiteral("; ") + error;
        }
    }
    Mapping now{entry.Proto, entry.LocalPort};
    if (!result.Ok) {
        entry.By = nullptr;
        now.Method = QStringLiteral("failed");
        now.Text = QStringLiteral("the router refused to open the port: ") + result.Error;
        Announce(entry, now);
        return;
    }
    // By records the backend that made this mapping, so Release unmaps through it even if
    // m_backend changes later.
    entry.By = m_backend;
    now.Method = m_backend->Method();
    now.ExternalAddress = result.ExternalAddress;
    now.ExternalPort = result.ExternalPort;
    // Only UDP gets the warning when the port moved. A moved TCP port shows only in ExternalPort,
    // which AnnouncedTcpPort uses.
    if (entry.Proto == Protocol::Udp && result.ExternalPort != entry.LocalPort)
        now.Text = PortMapper::UdpMovedText(result.ExternalPort);
    else
        now.Text = QStringLiteral("open on the router");
    Announce(entry, now);
}

void Worker::Announce(Entry& entry, const Mapping& now) {
    // All fields are compared, so a renewal with the same answer emits nothing; the owner hears
    // only changes.
    if (now == entry.Shown) return;
    entry.Shown = now;
    emit MappingChanged(now);
}

void Worker::Release(Entry& entry) {
    if (entry.By && entry.Shown.Mapped()) {
        // Unmap is tried only for a mapping made here that is still shown as mapped. A failure is
        // only logged, and the entry is cleared anyway.
        if (!entry.By->Unmap(entry.Proto, entry.LocalPort, entry.Shown.ExternalPort))
            LogError("PortMapper/Unmap");
    }
    entry.By = nullptr;
    // Method and Text are left as they were; the callers set or announce the new state.
    entry.Shown.ExternalAddress.clear();
    entry.Shown.ExternalPort = 0;
}

void Worker::Shutdown() {
    Guarded("PortMapper/Shutdown", [&] {
        if (m_shutDown) return;
        m_timer->stop();
        Release(m_tcp);
        Release(m_udp);
        // Set after the releases; from then on every slot returns at once and Schedule arms
        // nothing.
        m_shutDown = true;
    });
}

} // namespace PortMap

// ---------------------------------------------------------------------------------------------

PortMapper::PortMapper(std::vector<std::unique_ptr<PortMap::Backend>> backends, QObject* parent)
    : QObject(parent) {
    // Mapping crosses threads in a queued signal, so its type must be registered.
    qRegisterMetaType<PortMap::Mapping>();
    if (backends.empty()) {
        // NAT-PMP answers in one datagram exchange; UPnP needs a search and HTTP requests.
        backends.push_back(PortMap::MakeNatPmpBackend(1200));
        backends.push_back(PortMap::MakeUpnpBackend(1500));
    }
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("PortMapper"));
    // Created without a parent so that moveToThread accepts it; its timer is a child and moves
    // with it. It is deleted when the thread finishes.
    m_worker = new PortMap::Worker(std::move(backends));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // Queued, so the lambda runs on PortMapper's own thread and not on the worker's.
    connect(
        m_worker, &PortMap::Worker::MappingChanged, this,
        [this](const PortMap::Mapping& mapping) {
            // News that arrives after Shutdown is dropped. The mapping goes into m_tcp or m_udp
            // according to Proto.
            if (m_shutDown) return;
            (mapping.Proto == PortMap::Protocol::Tcp ? m_tcp : m_udp) = mapping;
            emit MappingChanged(mapping);
        },
        Qt::QueuedConnection);
    m_thread->start();
}

PortMapper::~PortMapper() {
    // Waits at most the default 3000 ms for the router.
    Shutdown();
}

void PortMapper::SetLeaseSeconds(int seconds) {
    // With the worker as context, invokeMethod runs the lambda on the worker's thread. Unlike the
    // other setters, it is not skipped after shutdown.
    QMetaObject::invokeMethod(m_worker, [w = m_worker, seconds] { w->SetLeaseSeconds(seconds); });
}

void PortMapper::SetPorts(int tcpPort, int udpPort) {
    if (m_shutDown) return;
    // The mirrors show the local ports as unmapped at once, so AnnouncedTcpPort gives the local
    // port until the worker reports.
    m_tcp = PortMap::Mapping{PortMap::Protocol::Tcp, quint16(qBound(0, tcpPort, 65535))};
    m_udp = PortMap::Mapping{PortMap::Protocol::Udp, quint16(qBound(0, udpPort, 65535))};
    QMetaObject::invokeMethod(m_worker,
                              [w = m_worker, tcpPort, udpPort] { w->SetPorts(tcpPort, udpPort); });
}

void PortMapper::SetEnabled(bool enabled) {
    // Recorded even after shutdown, so that Enabled() reflects the last call.
    m_enabled = enabled;
    if (m_shutDown) return;
    QMetaObject::invokeMethod(m_worker, [w = m_worker, enabled] { w->SetEnabled(enabled); });
}

void PortMapper::Shutdown(int timeoutMs) {
    // m_thread is null after an earlier shutdown timed out.
    if (m_shutDown || !m_thread) return;
    m_shutDown = true;
    // The worker ends its own loop once the mappings are removed: a quit from here would end the
    // loop as soon as a renewal in progress returns, before the removal it waits behind runs.
    QMetaObject::invokeMethod(m_worker, [w = m_worker] {
        w->Shutdown();
        // Quits from inside the worker thread, after Shutdown has returned.
        QThread::currentThread()->quit();
    });
    // A router that does not answer keeps its mappings until their leases run out; the program
    // does not wait for it longer than this.
    if (!m_thread->wait(timeoutMs)) {
        LogError("PortMapper/Shutdown");
        // Still waiting on the router: the thread ends on its own and takes itself away.
        m_thread->setParent(nullptr);
        connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        m_thread = nullptr;
    }
}

QString PortMapper::UdpMovedText(quint16 externalPort) {
    return QStringLiteral("the router gave UDP port %1 instead of 3593 (another computer behind "
                          "it holds 3593): other users' searches will not reach this client")
        .arg(externalPort);
}
