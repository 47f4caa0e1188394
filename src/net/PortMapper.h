#pragma once
// Opens the upload port (TCP) and the peer port (UDP) on the home router, so that other users can
// reach a client behind a router that translates addresses. NAT-PMP is asked first, then UPnP
// IGD. Every exchange with the router blocks for up to a few seconds, so all of it runs on a
// worker thread of its own; the owner on the GUI thread only hands over the ports and hears of
// each mapping that changed.
//
// A mapping is taken with a lease and asked for again at every check (half the lease at the
// most), which renews it and also makes it again when the router has forgotten it (a restart,
// a new NAT-PMP epoch). The mappings are removed at Shutdown.
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QThread;
class QTimer;

namespace PortMap {

enum class Protocol { Tcp, Udp };
QString ProtocolName(Protocol protocol); // "tcp" / "udp"

// What a router's answer to one mapping request says.
struct MapResult {
    bool Ok = false;
    QString ExternalAddress; // the router's outer address, when it told it
    quint16 ExternalPort = 0;
    int LeaseSeconds = 0;
    QString Error; // why it failed, for the person
};

// One way of talking to the router (NAT-PMP, UPnP IGD). Its calls block and run on the worker
// thread only.
class Backend {
public:
    virtual ~Backend() = default;
    // "natpmp", "upnp" (the console's words).
    virtual QString Method() const = 0;
    // Looks for a router that speaks this protocol; false when none answered in time.
    virtual bool Discover(QString* error) = 0;
    // Maps externalPort (a wish: the router may give another) to localPort of this host.
    virtual MapResult Map(Protocol protocol, quint16 localPort, quint16 externalPort,
                          int leaseSeconds) = 0;
    // Removes a mapping this host made; false when the router did not confirm it.
    virtual bool Unmap(Protocol protocol, quint16 localPort, quint16 externalPort) = 0;
};

// The two real backends (libnatpmp, miniupnpc). timeoutMs bounds each discovery.
std::unique_ptr<Backend> MakeNatPmpBackend(int timeoutMs);
std::unique_ptr<Backend> MakeUpnpBackend(int timeoutMs);

// How one port stands, as the console's portmap line shows it.
struct Mapping {
    Protocol Proto = Protocol::Tcp;
    quint16 LocalPort = 0;
    QString ExternalAddress; // empty when not mapped
    quint16 ExternalPort = 0;
    // "upnp", "natpmp", "pcp", "none" (no router answered, or mapping is off), "failed"
    QString Method = QStringLiteral("none");
    QString Text;
    bool Mapped() const { return ExternalPort != 0; }
    bool operator==(const Mapping&) const = default;
};

// The part that runs on the worker thread: finds a router, keeps the wanted mappings and
// removes them. Usable on any thread on its own (the tests drive it with fake backends).
class Worker : public QObject {
    Q_OBJECT
public:
    explicit Worker(std::vector<std::unique_ptr<Backend>> backends, QObject* parent = nullptr);
    ~Worker() override;

    // The lease asked for; each check comes after half of it at the latest, and after
    // MaxCheckMs in any case so that a router that restarted is noticed in minutes.
    void SetLeaseSeconds(int seconds) { m_leaseSeconds = qMax(2, seconds); }
    int LeaseSeconds() const { return m_leaseSeconds; }
    void SetMaxCheckMs(int ms) { m_maxCheckMs = qMax(100, ms); }
    int CheckIntervalMs() const;
    // How soon a search for a router that found none is tried again.
    void SetRetryMs(int ms) { m_retryMs = qMax(100, ms); }

public slots:
    // The ports to keep open (0: none). A changed port's old mapping is removed.
    void SetPorts(int tcpPort, int udpPort);
    void SetEnabled(bool enabled);
    // Asks the router for every wanted mapping now (renews them, or makes them again).
    void Check();
    // Removes every mapping made and stops checking; thread-safe to wait for from the owner.
    void Shutdown();

signals:
    // One port's mapping changed (made, moved, lost, failed, turned off).
    void MappingChanged(const PortMap::Mapping& mapping);

private:
    struct Entry {
        Protocol Proto;
        quint16 LocalPort = 0;
        Mapping Shown;         // what was last announced
        Backend* By = nullptr; // the backend that holds it
    };
    void Ensure(Entry& entry);
    void Announce(Entry& entry, const Mapping& now);
    void Release(Entry& entry);
    bool FindRouter(QString* error);
    void Schedule(int ms);

    std::vector<std::unique_ptr<Backend>> m_backends;
    Backend* m_backend = nullptr; // the one that answered
    Entry m_tcp{Protocol::Tcp};
    Entry m_udp{Protocol::Udp};
    bool m_enabled = true;
    bool m_shutDown = false;
    int m_leaseSeconds = 3600;
    int m_maxCheckMs = 5 * 60 * 1000;
    int m_retryMs = 60 * 1000;
    QTimer* m_timer = nullptr;
};

} // namespace PortMap

Q_DECLARE_METATYPE(PortMap::Mapping)

// The owner's side, on the GUI thread: starts the worker thread, passes ports and settings on,
// and repeats the worker's news as signals of the GUI thread.
class PortMapper : public QObject {
    Q_OBJECT
public:
    // backends: none given makes the real ones (NAT-PMP, then UPnP).
    explicit PortMapper(std::vector<std::unique_ptr<PortMap::Backend>> backends = {},
                        QObject* parent = nullptr);
    ~PortMapper() override;

    void SetLeaseSeconds(int seconds);
    // The ports to open; called whenever the upload server or the UDP listener (re)opens.
    void SetPorts(int tcpPort, int udpPort);
    void SetEnabled(bool enabled);
    bool Enabled() const { return m_enabled; }
    // Removes the mappings, waiting at most timeoutMs for the router's answers.
    void Shutdown(int timeoutMs = 3000);

    // The latest news of each port.
    const PortMap::Mapping& Tcp() const { return m_tcp; }
    const PortMap::Mapping& Udp() const { return m_udp; }
    // The external TCP port others reach the upload server at; the local one when not mapped.
    int AnnouncedTcpPort() const { return m_tcp.Mapped() ? m_tcp.ExternalPort : m_tcp.LocalPort; }

    // The text that tells the person that UDP went to another external port.
    static QString UdpMovedText(quint16 externalPort);

signals:
    void MappingChanged(const PortMap::Mapping& mapping);

private:
    QThread* m_thread = nullptr;
    PortMap::Worker* m_worker = nullptr;
    PortMap::Mapping m_tcp;
    PortMap::Mapping m_udp;
    bool m_enabled = true;
    bool m_shutDown = false;
};
