/*
 * Runs a reachability check. Start validates the query and limits the source through Admit and the
 * running cap, then connects by TCP and sends repeated UDP probes to that source alone. Each half
 * ends once, through an end lambda guarded by its done flag, whether by success, error or timer.
 * Finish waits for both halves, then builds the answer, disconnects and schedules the sockets and
 * timers for deletion before calling the reply. Checks stay in m_running until then, and the
 * destructor deletes any left.
 */
#include "ReachCheck.h"

#include "LoginRequest.h"

#include "base/ErrorLog.h"
#include "net/ReachProbe.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace {

// The window over which Admit counts each source's checks.
constexpr qint64 kWindowMs = 60 * 1000;
// Sources remembered for the per-minute limit; beyond this the stale ones are dropped first.
constexpr int kMaxSources = 20000;

// Maps an IPv4-mapped IPv6 address to plain IPv4, so a host is compared and keyed the same
// whichever socket family it arrived on.
QHostAddress Plain(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

// One check in flight; each half has a done flag and a result, and Finish acts only when both
// halves are done.
struct ReachCheck::Check {
    QHostAddress Source;
    quint16 TcpPort = 0;
    QByteArray Token;
    Done Reply;
    QTcpSocket* Tcp = nullptr;
    QUdpSocket* Udp = nullptr;
    QTimer* UdpTimer = nullptr;
    QTimer* TcpTimer = nullptr;
    QElapsedTimer UdpClock;
    bool TcpDone = false;
    bool TcpOk = false;
    bool UdpDone = false;
    bool UdpOk = false;
};

ReachCheck::ReachCheck(QObject* parent) : QObject(parent) {
    m_clock.start();
}

// Checks still running are deleted directly, and their reply is never called.
ReachCheck::~ReachCheck() {
    for (Check* check : std::as_const(m_running)) {
        delete check->Tcp;
        delete check->Udp;
        delete check->UdpTimer;
        delete check->TcpTimer;
        delete check;
    }
}

bool ReachCheck::IsCheckPath(const QUrl& url) {
    return url.path(QUrl::FullyEncoded) == QLatin1String("/cgi-bin/reach");
}

// With the default limit of 4, starts at 0, 10, 20 and 30 s refuse a fifth at 50 s; at 61 s the
// first has left the window and the request is admitted.
bool ReachCheck::Admit(const QHostAddress& source) {
    const qint64 now = m_clock.elapsed();
    // When full, sources whose last check left the window are dropped; if none can be, every
    // request is refused until some age out.
    if (m_recent.size() >= kMaxSources) {
        for (auto it = m_recent.begin(); it != m_recent.end();)
            it = (it->isEmpty() || now - it->last() >= kWindowMs) ? m_recent.erase(it)
                                                                  : std::next(it);
        if (m_recent.size() >= kMaxSources) return false;
    }
    // An IPv6 host holds a whole /64: it counts as one.
    QByteArray key = source.toString().toLatin1();
    if (source.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = source.toIPv6Address();
        key = QByteArray(reinterpret_cast<const char*>(v6.c), 8).toHex() + "/64";
    }
    QList<qint64>& times = m_recent[key];
    // Times are appended in order, so the stale ones are always at the front.
    while (!times.isEmpty() && now - times.first() >= kWindowMs)
        times.removeFirst();
    if (times.size() >= m_limits.checksPerMinute) return false;
    times.append(now);
    return true;
}

void ReachCheck::Start(const QHostAddress& rawSource, const QHostAddress& local,
                       const QByteArray& rawQuery, Done done) {
    const QHostAddress source = Plain(rawSource);
    const LoginRequest::Query query(rawQuery);
    bool ok = false;
    const uint port = query.Value("port").toUInt(&ok);
    if (!ok || port < 1024 || port > 65535) {
        done(400, "port must be 1024-65535");
        return;
    }
    const QByteArray token = ReachProbe::TokenFromHex(query.Value("token"));
    if (token.isEmpty()) {
        done(400, "token must be 32 hex digits");
        return;
    }
    // A null source can be neither counted nor probed, and it is answered like the limit.
    if (source.isNull() || !Admit(source)) {
        done(429, "too many checks, try again in a minute");
        return;
    }
    // Checked after Admit, so a request refused as busy still counts towards its source's limit.
    if (m_running.size() >= m_limits.maxRunning) {
        done(503, "busy, try again later");
        return;
    }

    // The check goes into m_running before any socket starts, so Finish's removeOne finds it even
    // when a half ends at once.
    auto* check = new Check;
    check->Source = source;
    check->TcpPort = quint16(port);
    check->Token = token;
    check->Reply = std::move(done);
    m_running.append(check);

    // TCP: a connection that opens is all the check needs; nothing is read or written.
    check->Tcp = new QTcpSocket;
    check->TcpTimer = new QTimer;
    check->TcpTimer->setSingleShot(true);
    // Setting the done flag first makes a second signal, such as a timeout after an error, do
    // nothing.
    auto tcpEnd = [this, check](bool reached) {
        if (check->TcpDone) return;
        check->TcpDone = true;
        check->TcpOk = reached;
        check->TcpTimer->stop();
        check->Tcp->abort();
        Finish(check);
    };
    connect(check->Tcp, &QTcpSocket::connected, this, [tcpEnd] { tcpEnd(true); });
    connect(check->Tcp, &QTcpSocket::errorOccurred, this, [tcpEnd] { tcpEnd(false); });
    connect(check->TcpTimer, &QTimer::timeout, this, [tcpEnd] { tcpEnd(false); });

    // UDP: the probe goes out from the address the request came in at, again until the echo
    // comes or the time is up.
    check->Udp = new QUdpSocket;
    check->UdpTimer = new QTimer;
    // With no known local address the socket binds to the wildcard of the source's family.
    const QHostAddress from = Plain(local);
    const bool bound = check->Udp->bind(
        from.isNull() ? (source.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6
                                                                            : QHostAddress::AnyIPv4)
                      : from,
        0);
    auto udpEnd = [this, check](bool reached) {
        if (check->UdpDone) return;
        check->UdpDone = true;
        check->UdpOk = reached;
        check->UdpTimer->stop();
        check->Udp->close();
        Finish(check);
    };
    connect(check->Udp, &QUdpSocket::readyRead, this, [check, udpEnd] {
        while (check->Udp->hasPendingDatagrams()) {
            // Reading one byte beyond DatagramBytes keeps an over-long datagram from being cut to
            // exactly the probe size.
            const QNetworkDatagram d = check->Udp->receiveDatagram(ReachProbe::DatagramBytes + 1);
            // Only the probed address's echo of this token counts.
            if (Plain(d.senderAddress()) == check->Source &&
                ReachProbe::TokenOf(ReachProbe::EchoKind, d.data()) == check->Token) {
                udpEnd(true);
                return;
            }
        }
    });
    const QByteArray probe = ReachProbe::Build(ReachProbe::ProbeKind, token);
    // The expiry test runs at each tick, so the UDP half ends at the first tick after
    // udpTimeoutMs; with 2500 and 600 ms probes go out at 0, 600, 1200, 1800 and 2400 ms, and it
    // ends at 3000 ms.
    auto send = [this, check, probe, udpEnd] {
        if (check->UdpClock.hasExpired(m_limits.udpTimeoutMs)) {
            udpEnd(false);
            return;
        }
        check->Udp->writeDatagram(probe, check->Source, m_limits.udpPort);
    };
    connect(check->UdpTimer, &QTimer::timeout, this, send);

    check->TcpTimer->start(m_limits.tcpTimeoutMs);
    check->Tcp->connectToHost(source, check->TcpPort);
    // A bind failure ends only the UDP half, as not reached; the TCP half still runs.
    if (!bound) {
        LogError("ReachCheck/Bind");
        udpEnd(false);
    } else {
        check->UdpClock.start();
        check->UdpTimer->start(qMax(50, m_limits.probeIntervalMs));
        send();
    }
}

void ReachCheck::Finish(Check* check) {
    if (!check->TcpDone || !check->UdpDone) return;
    // removeOne also keeps a check from being answered twice.
    if (!m_running.removeOne(check)) return;
    const QByteArray body = "address=" + check->Source.toString().toLatin1() +
                            "\ntcp=" + (check->TcpOk ? "yes" : "no") +
                            "\nudp=" + (check->UdpOk ? "yes" : "no");
    // Moved out before the check is deleted, so the reply outlives it.
    const Done reply = std::move(check->Reply);
    // Once the check is deleted, no queued signal may reach a lambda that still holds its pointer.
    for (QObject* part :
         {static_cast<QObject*>(check->Tcp), static_cast<QObject*>(check->Udp),
          static_cast<QObject*>(check->UdpTimer), static_cast<QObject*>(check->TcpTimer)})
        QObject::disconnect(part, nullptr, this, nullptr);
    // The sockets may be inside their own signal: they go from the event loop.
    check->Tcp->deleteLater();
    check->Udp->deleteLater();
    check->UdpTimer->deleteLater();
    check->TcpTimer->deleteLater();
    delete check;
    // The reply runs last, after all bookkeeping, so a Start made from inside it finds this check
    // already gone from m_running.
    Guarded("ReachCheck/Finish", [&] { reply(200, body); });
}
