#pragma once
// The network's edge as one service: the ports opened on the home router (the port mapper and
// its worker thread) and the directory's check of whether others can reach this client, with
// their timer and their setting. AppCore creates it after the directory and the search and
// hands it the upload port once the upload server listens.
#include "directory/ReachClient.h"
#include "net/PortMapper.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class DirectoryService;
class SearchService;
class TIniFile;

class ReachabilityService : public QObject {
    Q_OBJECT
public:
    // settings: PortMapping and PortMapLease. bindAddress: the address every socket binds to
    // (empty: all). ending: the program is on its way out, so no check is started.
    ReachabilityService(TIniFile& settings, DirectoryService& directory, SearchService& search,
                        std::function<QString()> bindAddress, std::function<bool()> ending,
                        QObject* parent = nullptr);
    ~ReachabilityService() override;

    // The client's address or the directory's is a loopback one: no mapping, no check.
    bool LocalNetworkOnly() const;
    // The ports opened on the home router (Options PortMapping, 1 by default), and whether the
    // directory could reach this client. Both speak through the signals below.
    bool PortMappingEnabled() const;
    // Stores the setting and opens or closes the ports at once.
    void SetPortMappingEnabled(bool on);
    const PortMap::Mapping& TcpMapping() const { return m_tcpMapping; }
    const PortMap::Mapping& UdpMapping() const { return m_udpMapping; }
    TReachClient& Reach() { return *m_reach; }
    const TReachClient& Reach() const { return *m_reach; }
    // Asks the directory again whether others can reach this client (after a login).
    void CheckReach();
    // Hands the upload port and the search's UDP port to the port mapper (made on first use,
    // with mapping on).
    void Start(int uploadPort);
    // The router's table is left as it was found: the mappings made are removed.
    void Stop();

signals:
    // One port's mapping on the router changed (or mapping was turned off).
    void PortMappingChanged(const PortMap::Mapping& mapping);
    // The directory's reachability check answered (Unknown: a directory without the check).
    void ReachChecked(int tcpPort, TReachClient::Reach tcp, TReachClient::Reach udp);

private:
    void StartPortMapping();
    void OnPortMappingChanged(const PortMap::Mapping& mapping);

    TIniFile& m_settings;
    DirectoryService& m_directory;
    SearchService& m_search;
    std::function<QString()> m_bindAddress;
    std::function<bool()> m_ending;
    int m_uploadPort = 0;
    std::unique_ptr<TReachClient> m_reach;
    // Made when the ports are first handed over, with mapping on; its worker thread talks to the
    // router.
    std::unique_ptr<PortMapper> m_portMapper;
    PortMap::Mapping m_tcpMapping{PortMap::Protocol::Tcp};
    PortMap::Mapping m_udpMapping{PortMap::Protocol::Udp};
    // The next applied directory reply is a login's: the reachability is asked then.
    bool m_reachAfterLogin = true;
    QTimer m_reachTimer;
};
