#include "app/ReachabilityService.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/SettingsRegistry.h"
#include "directory/DirectoryService.h"
#include "directory/HTTPLogin.h"
#include "search/SearchService.h"
#include "search/UdpListen.h"

#include <QHostAddress>
#include <QUrl>

ReachabilityService::ReachabilityService(TIniFile& settings, DirectoryService& directory,
                                         SearchService& search,
                                         std::function<QString()> bindAddress,
                                         std::function<bool()> ending, QObject* parent)
    : QObject(parent), m_settings(settings), m_directory(directory), m_search(search),
      m_bindAddress(std::move(bindAddress)), m_ending(std::move(ending)),
      m_reach(std::make_unique<TReachClient>()) {
    m_reachTimer.setSingleShot(true);
    // Both ports usually change together: one check covers them.
    m_reachTimer.setInterval(300);
    connect(&m_reachTimer, &QTimer::timeout, this, &ReachabilityService::CheckReach);
    connect(m_reach.get(), &TReachClient::TokenChanged, this, [this](const QByteArray& token) {
        if (TUdpListenSocket* listener = m_search.UdpListener()) listener->SetReachToken(token);
    });
    connect(m_reach.get(), &TReachClient::Checked, this, &ReachabilityService::ReachChecked);
    // A login (not a keep-alive) that went through is followed by a check; one that failed
    // asks for a check after the next one that succeeds.
    connect(&m_directory, &DirectoryService::OnlineUsersChanged, this, [this] {
        if (!m_reachAfterLogin || m_directory.StatusTextNumber() != THTTPLogin::OnlineTextNumber)
            return;
        m_reachAfterLogin = false;
        m_reachTimer.start();
    });
    connect(&m_directory, &DirectoryService::LoginApplied, this,
            [this] { m_reachAfterLogin = true; });
}

ReachabilityService::~ReachabilityService() {
    Stop();
}

bool ReachabilityService::LocalNetworkOnly() const {
    // A client bound to a loopback address, or a directory on one, makes a network of this
    // machine alone (how several clients share one machine for tests and demos): nobody outside
    // could reach it whatever the router does, and the router is left alone.
    const QHostAddress bound(m_bindAddress());
    if (!bound.isNull() && bound.isLoopback()) return true;
    const QHostAddress directory(QUrl(m_directory.ServerAddress()).host());
    return !directory.isNull() && directory.isLoopback();
}

void ReachabilityService::CheckReach() {
    Guarded("CheckReach", [&] {
        if (m_ending() || LocalNetworkOnly() || !m_directory.HttpLogin() ||
            m_directory.ServerAddress().isEmpty() || m_directory.AnnouncedPort() <= 0)
            return;
        m_reach->Check(m_directory.ServerAddress(), m_directory.AnnouncedPort());
    });
}

bool ReachabilityService::PortMappingEnabled() const {
    return m_settings.ReadInteger(Setting::PortMapping.Section, Setting::PortMapping.Key, 1) != 0;
}

void ReachabilityService::SetPortMappingEnabled(bool on) {
    Guarded("SetPortMapping", [&] {
        m_settings.WriteInteger(Setting::PortMapping.Section, Setting::PortMapping.Key, on ? 1 : 0);
        if (m_portMapper) {
            m_portMapper->SetEnabled(on);
        } else if (on) {
            StartPortMapping();
        }
    });
}

void ReachabilityService::Start(int uploadPort) {
    m_uploadPort = uploadPort;
    StartPortMapping();
}

void ReachabilityService::StartPortMapping() {
    const int udpPort = m_search.ListeningUdpPort();
    if (m_uploadPort <= 0 && udpPort <= 0) return;
    if (LocalNetworkOnly()) return;
    if (!m_portMapper) {
        if (!PortMappingEnabled()) {
            // Said once, so that the person knows why nobody can reach the client.
            for (auto [proto, port] : {std::pair{PortMap::Protocol::Tcp, m_uploadPort},
                                       std::pair{PortMap::Protocol::Udp, udpPort}}) {
                PortMap::Mapping off{proto, quint16(qBound(0, port, 65535))};
                off.Text = QStringLiteral("port mapping is off");
                OnPortMappingChanged(off);
            }
            return;
        }
        m_portMapper = std::make_unique<PortMapper>();
        m_portMapper->SetLeaseSeconds(
            m_settings.ReadInteger(Setting::kOptions, "PortMapLease", 3600));
        connect(m_portMapper.get(), &PortMapper::MappingChanged, this,
                &ReachabilityService::OnPortMappingChanged);
    }
    m_portMapper->SetPorts(m_uploadPort, udpPort);
}

void ReachabilityService::OnPortMappingChanged(const PortMap::Mapping& mapping) {
    Guarded("PortMappingChanged", [&] {
        (mapping.Proto == PortMap::Protocol::Tcp ? m_tcpMapping : m_udpMapping) = mapping;
        emit PortMappingChanged(mapping);
        if (mapping.Proto == PortMap::Protocol::Tcp) {
            // Others connect to the router's port, which the directory must list.
            const int announced = mapping.Mapped() ? mapping.ExternalPort : 0;
            if (announced != m_directory.AnnouncedPort() || announced == 0) {
                const int before = m_directory.AnnouncedPort();
                m_directory.SetAnnouncedPort(announced);
                if (m_directory.AnnouncedPort() != before) m_directory.RefreshEarly();
            }
        }
        m_reachTimer.start();
    });
}

void ReachabilityService::Stop() {
    m_reachTimer.stop();
    if (m_portMapper) m_portMapper->Shutdown();
}
