// The two ways of asking a home router for a port: NAT-PMP (libnatpmp) and UPnP IGD
// (miniupnpc). Both block; they run on the port mapper's worker thread only.
#include "net/PortMapper.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>

#include <arpa/inet.h>
// The library has its error texts built in; the header declares them on request.
#define ENABLE_STRNATPMPERR
#include <natpmp.h>
#include <sys/select.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace PortMap {
namespace {

// Description text stored with each UPnP mapping on the router.
const char* const kDescription = "Quaver";

// Keeps one libnatpmp handle open from a successful Discover until Close or the next Discover. Map
// and Unmap refuse to work while m_open is false, and m_address caches the router's public address
// between calls.
class NatPmpBackend : public Backend {
public:
    explicit NatPmpBackend(int timeoutMs) : m_timeoutMs(timeoutMs) {}
    ~NatPmpBackend() override { Close(); }

    QString Method() const override { return QStringLiteral("natpmp"); }

    bool Discover(QString* error) override {
        Close();
        const int opened = initnatpmp(&m_natpmp, 0, 0);
        if (opened < 0) {
            *error = QString::fromLatin1(strnatpmperr(opened));
            return false;
        }
        m_open = true;
        natpmpresp_t response{};
        const int sent = sendpublicaddressrequest(&m_natpmp);
        // The short-circuit skips Await when sending failed, so the error then comes from the send
        // code; otherwise Await's own text stays. Either way the handle is closed, so a later Map
        // reports no router.
        if (sent < 0 || !Await(&response, error)) {
            if (sent < 0) *error = QString::fromLatin1(strnatpmperr(sent));
            Close();
            return false;
        }
        // The library gives the address in network byte order, while QHostAddress takes a
        // host-order number, hence ntohl.
        m_address = QHostAddress(ntohl(response.pnu.publicaddress.addr.s_addr)).toString();
        return true;
    }

    MapResult Map(Protocol protocol, quint16 localPort, quint16 externalPort,
                  int leaseSeconds) override {
        MapResult result;
        if (!m_open) {
            result.Error = QStringLiteral("no NAT-PMP router");
            return result;
        }
        natpmpresp_t response{};
        const int sent = sendnewportmappingrequest(&m_natpmp, NatProtocol(protocol), localPort,
                                                   externalPort, quint32(leaseSeconds));
        if (sent < 0) {
            result.Error = QString::fromLatin1(strnatpmperr(sent));
            return result;
        }
        if (!Await(&response, &result.Error)) return result;
        // A zero port or a zero lifetime in a success answer still counts as a failed mapping.
        if (response.pnu.newportmapping.mappedpublicport == 0 ||
            response.pnu.newportmapping.lifetime == 0) {
            result.Error = QStringLiteral("the router gave no port");
            return result;
        }
        // The outer address is asked again now and then: it may change with a new lease of
        // the router's own.
        natpmpresp_t address{};
        // A failed address refresh is not an error: the mapping stands, and the address from
        // Discover is reported.
        QString ignored;
        if (sendpublicaddressrequest(&m_natpmp) >= 0 && Await(&address, &ignored))
            m_address = QHostAddress(ntohl(address.pnu.publicaddress.addr.s_addr)).toString();
        result.Ok = true;
        result.ExternalAddress = m_address;
        result.ExternalPort = response.pnu.newportmapping.mappedpublicport;
        // The 32-bit lifetime is capped at 2^30 so that it fits an int: an answer of 4294967295
        // seconds becomes 1073741824.
        result.LeaseSeconds = int(qMin<quint32>(response.pnu.newportmapping.lifetime, 1u << 30));
        return result;
    }

    // NAT-PMP identifies a mapping by its protocol and inner port, so the external port is not
    // used here.
    bool Unmap(Protocol protocol, quint16 localPort, quint16) override {
        if (!m_open) return false;
        // A lifetime of 0 deletes the mapping of that inner port.
        natpmpresp_t response{};
        QString error;
        return sendnewportmappingrequest(&m_natpmp, NatProtocol(protocol), localPort, 0, 0) >= 0 &&
               Await(&response, &error);
    }

private:
    static int NatProtocol(Protocol protocol) {
        return protocol == Protocol::Tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    }

    // The library resends on its own schedule (250 ms doubling, for a minute); we give up
    // after our own bound instead.
    bool Await(natpmpresp_t* response, QString* error) {
        // Each round waits on the socket for the shorter of our remaining time and the library's
        // time to its next resend. One millisecond is added so the rounded-down wait does not end
        // just before the resend is due. For example, with 250 ms to the resend and 100 ms left,
        // the wait is 100 ms. The read then either returns an answer or resends, and TRYAGAIN
        // loops.
        QDeadlineTimer deadline(m_timeoutMs);
        for (;;) {
            timeval timeout{};
            if (getnatpmprequesttimeout(&m_natpmp, &timeout) < 0) {
                *error = QStringLiteral("no request pending");
                return false;
            }
            const qint64 left = deadline.remainingTime();
            if (left <= 0) {
                *error = QStringLiteral("no answer");
                return false;
            }
            const qint64 wait =
                qMin<qint64>(left, qint64(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000 + 1);
            timeout.tv_sec = time_t(wait / 1000);
            timeout.tv_usec = suseconds_t((wait % 1000) * 1000);
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(m_natpmp.s, &fds);
            // An interrupted select is not fatal: it falls through to the read, which decides
            // whether to wait again.
            if (select(m_natpmp.s + 1, &fds, nullptr, nullptr, &timeout) < 0 && errno != EINTR) {
                *error = QStringLiteral("select failed");
                return false;
            }
            const int read = readnatpmpresponseorretry(&m_natpmp, response);
            if (read == NATPMP_TRYAGAIN) continue;
            if (read < 0) {
                *error = QString::fromLatin1(strnatpmperr(read));
                return false;
            }
            // A nonzero result code from the router is a refusal, even though an answer arrived.
            if (response->resultcode != 0) {
                *error = QStringLiteral("NAT-PMP result %1").arg(response->resultcode);
                return false;
            }
            return true;
        }
    }

    // Can be called again: the handle is closed only while it is open.
    void Close() {
        if (m_open) closenatpmp(&m_natpmp);
        m_open = false;
    }

    int m_timeoutMs;
    natpmp_t m_natpmp{};
    bool m_open = false;
    QString m_address;
};

// Discover fills m_urls and m_data with the gateway's control URL and service type, and
// m_lanAddress with the local LAN address. Map and Unmap use them until Forget clears them.
class UpnpBackend : public Backend {
public:
    explicit UpnpBackend(int timeoutMs) : m_timeoutMs(timeoutMs) {}
    ~UpnpBackend() override { Forget(); }

    QString Method() const override { return QStringLiteral("upnp"); }

    bool Discover(QString* error) override {
        Forget();
        int code = 0;
        UPNPDev* devices =
            upnpDiscover(m_timeoutMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &code);
        if (!devices) {
            *error = QStringLiteral("no UPnP device answered");
            return false;
        }
        char lan[64] = {};
        // Any nonzero result counts as filled URL data. So m_haveUrls is set before results other
        // than 1 are rejected, and Forget then frees that data.
        const int found = UPNP_GetValidIGD(devices, &m_urls, &m_data, lan, sizeof lan);
        freeUPNPDevlist(devices);
        if (found == 0) {
            *error = QStringLiteral("no Internet gateway device");
            return false;
        }
        m_haveUrls = true;
        if (found != 1) {
            *error = found == 2 ? QStringLiteral("the gateway is not connected")
                                : QStringLiteral("the UPnP device is not a gateway");
            Forget();
            return false;
        }
        m_lanAddress = QByteArray(lan);
        return true;
    }

    MapResult Map(Protocol protocol, quint16 localPort, quint16 externalPort,
                  int leaseSeconds) override {
        MapResult result;
        if (!m_haveUrls) {
            result.Error = QStringLiteral("no UPnP gateway");
            return result;
        }
        const QByteArray proto = Proto(protocol);
        const QByteArray inner = QByteArray::number(localPort);
        const QByteArray lease = QByteArray::number(leaseSeconds);
        QByteArray outer = QByteArray::number(externalPort);
        int code = UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, outer, inner,
                                       m_lanAddress, kDescription, proto, nullptr, lease);
        // With 725 the retry asks for lease "0". The reserved buffer receives the port the router
        // chose, which replaces the requested one in outer.
        if (code == 718 || code == 725) {
            // The port is someone else's, or the router takes no leases: let it choose, or
            // take a permanent one (removed at exit).
            char reserved[16] = {};
            code = UPNP_AddAnyPortMapping(m_urls.controlURL, m_data.first.servicetype, outer, inner,
                                          m_lanAddress, kDescription, proto, nullptr,
                                          code == 725 ? "0" : lease.constData(), reserved);
            if (code == 0) outer = QByteArray(reserved);
        }
        if (code != 0) {
            result.Error = QStringLiteral("UPnP error %1 (%2)")
                               .arg(code)
                               .arg(QString::fromLatin1(strupnperror(code)));
            return result;
        }
        char address[40] = {};
        // The external address is optional: if the query fails, the result can still be Ok with an
        // empty ExternalAddress.
        if (UPNP_GetExternalIPAddress(m_urls.controlURL, m_data.first.servicetype, address) == 0)
            result.ExternalAddress = QString::fromLatin1(address);
        bool ok = false;
        // After a plain AddPortMapping, outer still holds the requested port. So a request for
        // port 0 that the router accepted ends here as no port.
        const uint port = outer.toUInt(&ok);
        if (!ok || port == 0 || port > 65535) {
            result.Error = QStringLiteral("the router gave no port");
            return result;
        }
        result.Ok = true;
        result.ExternalPort = quint16(port);
        result.LeaseSeconds = leaseSeconds;
        return result;
    }

    // UPnP deletes by external port and protocol, unlike NAT-PMP, so the inner port is not used.
    bool Unmap(Protocol protocol, quint16, quint16 externalPort) override {
        if (!m_haveUrls) return false;
        return UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype,
                                      QByteArray::number(externalPort), Proto(protocol),
                                      nullptr) == 0;
    }

private:
    static QByteArray Proto(Protocol protocol) {
        return protocol == Protocol::Tcp ? QByteArrayLiteral("TCP") : QByteArrayLiteral("UDP");
    }
    // Frees the URL data only when it was filled, then zeroes both structures, so the destructor
    // and the next Discover can call this again.
    void Forget() {
        if (m_haveUrls) FreeUPNPUrls(&m_urls);
        m_haveUrls = false;
        m_urls = {};
        m_data = {};
    }

    int m_timeoutMs;
    UPNPUrls m_urls{};
    IGDdatas m_data{};
    bool m_haveUrls = false;
    QByteArray m_lanAddress;
};

} // namespace

// Creating a backend contacts no router; that starts with Discover.
std::unique_ptr<Backend> MakeNatPmpBackend(int timeoutMs) {
    return std::make_unique<NatPmpBackend>(timeoutMs);
}

std::unique_ptr<Backend> MakeUpnpBackend(int timeoutMs) {
    return std::make_unique<UpnpBackend>(timeoutMs);
}

} // namespace PortMap
