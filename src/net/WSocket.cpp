/*
 * Implements TWSocket on top of Qt sockets: property setters, TCP connects (direct, through a
 * SOCKS handshake, or after a local name lookup for SOCKS 4), UDP connect and listen, delivery of
 * received bytes, lines or datagrams to OnDataAvailable, and the ways of closing. A TCP connect
 * runs Connect, ConnectTcp, ConnectTcpSocket and WireTcp, then Qt's signals drive OnTcpConnected,
 * SocksFeed and SessionEstablished, then DeliverReceived, and finally HandleEnd or FailConnect.
 * m_session is raised by every connect, close and end, and each queued call or timer captures it,
 * so callbacks from an earlier session do nothing. Every handler runs through Guard, which catches
 * exceptions and reports whether the socket survived; after a false result the caller must not
 * touch any member.
 */
#include "net/WSocket.h"

#include "base/ErrorLog.h"
#include "net/NetConfig.h"
#include "net/Socks.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Qt keeps at most this much unread data per connection; it stops reading from the system
// until the owner has read some.
constexpr qint64 TcpReadBufferSize = 256 * 1024;
// Datagrams handled per notification before the event loop gets a turn.
constexpr int DatagramBatch = 64;
// Deadline for the whole SOCKS negotiation, from the first request to the final reply: 30000 ms is
// 30 s, after which the connect fails with ETIMEDOUT.
constexpr int SocksTimeoutMs = 30000;

// Maps Qt's error to the errno value used in events and LastError; any error not listed becomes
// EIO, and an orderly remote close maps to ECONNRESET.
int ErrnoOf(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return EMFILE;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::DatagramTooLargeError:
        return EMSGSIZE;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EOPNOTSUPP;
    case QAbstractSocket::TemporaryError:
        return EAGAIN;
    default:
        return EIO;
    }
}

// Decimal only, with surrounding blanks ignored: " 8080 " gives 8080, "70000" and "abc" fail, and
// "0" passes only with allowZero (local ports, where the system picks one).
bool ParsePort(const QString& text, quint16* port, bool allowZero) {
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 10);
    if (!ok || value > 65535 || (value == 0 && !allowZero)) return false;
    *port = quint16(value);
    return true;
}

QString DottedText(const QHostAddress& address) {
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
}

// Without a local bind the connect may use either family; with one it is held to the family of the
// bound address.
QAbstractSocket::NetworkLayerProtocol ProtocolOf(const QHostAddress& local) {
    if (local.isNull()) return QAbstractSocket::AnyIPProtocol;
    return local.protocol() == QAbstractSocket::IPv6Protocol ? QAbstractSocket::IPv6Protocol
                                                             : QAbstractSocket::IPv4Protocol;
}

} // namespace

TWSocket::TWSocket(QObject* parent) : QObject(parent) {}

// The lookup is aborted so its callback never runs on a destroyed object; signals are unhooked
// before abort so that no event is raised from the destructor.
TWSocket::~TWSocket() {
    if (m_lookupId >= 0) QHostInfo::abortHostLookup(m_lookupId);
    if (m_tcp) {
        m_tcp->disconnect(this);
        m_tcp->abort();
    }
    if (m_udp) m_udp->disconnect(this);
}

// ---------------------------------------------------------------------------------------------
// Properties

void TWSocket::RefuseWhenOpen(const char* property) const {
    // Every state other than wsClosed refuses, including wsConnecting and wsListening.
    if (m_state != wsClosed)
        throw ESocketException(QString("Cannot change %1 if not closed").arg(property));
}

void TWSocket::SetAddr(const QString& value) {
    RefuseWhenOpen("Addr");
    // Values are only stored here; they are parsed and checked when Connect or Listen runs.
    m_addr = value.trimmed();
}

void TWSocket::SetPort(const QString& value) {
    RefuseWhenOpen("Port");
    m_port = value.trimmed();
}

void TWSocket::SetProto(const QString& value) {
    RefuseWhenOpen("Proto");
    // "UDP " is accepted and stored as "udp"; the error message quotes the value as given.
    const QString proto = value.trimmed().toLower();
    if (proto != "tcp" && proto != "udp")
        throw ESocketException(QString("Unsupported protocol \"%1\"").arg(value));
    m_proto = proto;
}

void TWSocket::SetLocalAddr(const QString& value) {
    RefuseWhenOpen("LocalAddr");
    m_localAddr = value.trimmed();
}

void TWSocket::SetLocalPort(const QString& value) {
    RefuseWhenOpen("LocalPort");
    m_localPort = value.trimmed();
}

void TWSocket::SetSocksServer(const QString& value) {
    RefuseWhenOpen("SocksServer");
    m_socksServer = value.trimmed();
}

void TWSocket::SetSocksPort(const QString& value) {
    RefuseWhenOpen("SocksPort");
    m_socksPort = value.trimmed();
}

void TWSocket::SetSocksLevel(const QString& value) {
    TSocksHandshake::TLevel level;
    if (!TSocksHandshake::ParseLevel(value, &level))
        throw ESocketException("Invalid socks level. Must be 4, 4A or 5.");
    // Stored trimmed and upper-cased, so "4a" reads back as "4A"; ConnectTcp relies on the stored
    // text being one ParseLevel accepts.
    m_socksLevel = value.trimmed().toUpper();
}

void TWSocket::SetLineMode(bool on) {
    if (on == m_lineMode) return;
    m_lineMode = on;
    // Example: with line "AB\r\n" and one byte read, "B\r\n" goes back in front of m_rx, so the
    // next raw Receive returns it first.
    if (!on && m_lineActive) {
        // The unread rest of the current line goes back in front of the bytes behind it.
        m_rx.Prepend(m_line.mid(m_lineRead));
        m_line.clear();
        m_lineRead = 0;
        m_lineActive = false;
    }
    // Delivery is queued rather than run here, so a switch made inside a handler does not re-enter
    // delivery, and bytes already buffered get an event without waiting for more data.
    ScheduleDelivery();
}

void TWSocket::SetLineEnd(const QByteArray& value) {
    if (value.isEmpty()) throw ESocketException("The line end must not be empty");
    m_lineEnd = value;
    // Buffered bytes may already hold a complete line under the new line end.
    if (m_lineMode) ScheduleDelivery();
}

QString TWSocket::BoundAddr() const {
    // Empty once the socket is closed, because DropSocket has released both Qt sockets.
    if (m_tcp) return DottedText(m_tcp->localAddress());
    if (m_udp) return DottedText(m_udp->localAddress());
    return QString();
}

QString TWSocket::BoundPort() const {
    if (m_tcp) return QString::number(m_tcp->localPort());
    if (m_udp) return QString::number(m_udp->localPort());
    return QString();
}

QString TWSocket::LocalHostName() {
    return QHostInfo::localHostName();
}

// ---------------------------------------------------------------------------------------------
// Handler calls

bool TWSocket::Guard(const std::function<void()>& call) {
    // The QPointer turns null if a handler deletes the socket; from then on nothing of this may be
    // touched, which is why every catch checks it first.
    QPointer<TWSocket> self(this);
    try {
        call();
    } catch (const std::exception& e) {
        if (!self) return false;
        HandleBgException(e);
    } catch (...) {
        if (!self) return false;
        HandleBgException(std::runtime_error("unknown exception"));
    }
    return !self.isNull();
}

void TWSocket::HandleBgException(const std::exception& e) {
    QPointer<TWSocket> self(this);
    // A connected OnBgException handler may clear canClose to keep the socket open.
    bool canClose = true;
    if (Hooked(&TWSocket::OnBgException)) {
        try {
            emit OnBgException(this, e, canClose);
        } catch (...) {
            // An exception from the exception handler itself has nowhere left to go.
        }
        // The exception handler itself may have deleted the socket.
        if (!self) return;
    } else {
        LogError("TWSocket.BgException");
    }
    // A handler that already closed the socket must not get a second close.
    if (canClose && m_state != wsClosed) Close();
}

void TWSocket::TriggerSessionClosed(int error) {
    // Virtual, so a derived class can add to the close notice; the call still goes through the
    // exception guard.
    Guard([&] { emit OnSessionClosed(this, error); });
}

// ---------------------------------------------------------------------------------------------
// Connect, listen, close

void TWSocket::Connect() {
    if (m_state != wsClosed) throw ESocketException("Connect: socket already in use");
    // UDP connect works synchronously: it validates, binds if asked and is connected on return,
    // with no OnSessionConnected.
    if (m_proto == "udp") {
        if (!m_socksServer.isEmpty())
            throw ESocketException("tcp is the only protocol supported thru socks server");
        // A host name gives a null address, so UDP only accepts numeric addresses.
        const QHostAddress target(m_addr);
        quint16 port = 0, localPort = 0;
        if (target.isNull()) throw ESocketException(QString("Invalid address \"%1\"").arg(m_addr));
        if (!ParsePort(m_port, &port, false))
            throw ESocketException(QString("Invalid port \"%1\"").arg(m_port));
        QHostAddress local;
        // An empty LocalPort counts as "0"; a bad local address or a bad local port both throw the
        // same message.
        if (!NetConfig::EffectiveLocalAddress(m_localAddr, &local) ||
            !ParsePort(m_localPort.isEmpty() ? "0" : m_localPort, &localPort, true))
            throw ESocketException(QString("Invalid local address \"%1\"").arg(m_localAddr));
        auto* udp = new QUdpSocket(this);
        udp->setProxy(QNetworkProxy::NoProxy);
        // Only a specific local address or port leads to an explicit bind; a port alone binds on
        // AnyIPv4.
        if (!local.isNull() || localPort != 0) {
            if (!udp->bind(local.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : local,
                           localPort)) {
                // The message and error are taken before the socket is deleted.
                const QString message = udp->errorString();
                m_lastError = ErrnoOf(udp->error());
                delete udp;
                throw ESocketException(message);
            }
        }
        m_udp = udp;
        m_udpTarget = target;
        m_udpTargetPort = port;
        m_peerAddr = DottedText(target);
        m_peerPort = QString::number(port);
        ++m_session;
        m_state = wsConnected;
        return;
    }
    ConnectTcp();
}

void TWSocket::ConnectTcp() {
    // The session is raised before anything else so queued calls and timers from a previous
    // session are ignored.
    ++m_session;
    m_state = wsConnecting;
    m_lastError = 0;
    m_sessionError = 0;
    m_peerClosed = false;
    m_endPending = false;
    m_closeDelayed = false;
    m_rx.Clear();
    m_line.clear();
    m_lineActive = false;
    m_peerAddr.clear();
    m_peerPort.clear();
    m_socks.reset();

    quint16 port = 0;
    // Bad settings are reported from the event loop, keeping the promise that Connect itself
    // raises no event.
    if (m_addr.isEmpty()) return FailConnectLater(EDESTADDRREQ);
    if (!ParsePort(m_port, &port, false)) return FailConnectLater(EINVAL);
    if (m_socksServer.isEmpty()) return ConnectTcpSocket(m_addr, port);

    quint16 socksPort = 0;
    TSocksHandshake::TLevel level = TSocksHandshake::TLevel::Socks5;
    // The result can be ignored: SetSocksLevel admits only levels ParseLevel accepts, and Socks5
    // matches the default "5".
    TSocksHandshake::ParseLevel(m_socksLevel, &level);
    if (!ParsePort(m_socksPort, &socksPort, false)) return FailConnectLater(EINVAL);
    const bool authenticate = m_socksAuthentication == socksAuthenticateUsercode;
    bool isIPv4 = false;
    QHostAddress(m_addr).toIPv4Address(&isIPv4);
    if (level != TSocksHandshake::TLevel::Socks4 || isIPv4) {
        m_socks = std::make_unique<TSocksHandshake>(level, m_addr, port, m_socksUsercode,
                                                    m_socksPassword, authenticate);
        return ConnectTcpSocket(m_socksServer, socksPort);
    }
    // SOCKS 4 carries only an IPv4 address: resolve the name here first.
    const quint64 session = m_session;
    // The callback checks the captured session and state, so a Close or new Connect during the
    // lookup makes it a no-op; m_lookupId lets DropSocket and the destructor abort it.
    m_lookupId = QHostInfo::lookupHost(m_addr, this, [=, this](const QHostInfo& info) {
        m_lookupId = -1;
        if (session != m_session || m_state != wsConnecting) return;
        for (const QHostAddress& a : info.addresses()) {
            // Only the first IPv4 address is used; a failed lookup or one with only IPv6 addresses
            // ends in EHOSTUNREACH.
            if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
            m_socks = std::make_unique<TSocksHandshake>(level, a.toString(), port, m_socksUsercode,
                                                        m_socksPassword, authenticate);
            return ConnectTcpSocket(m_socksServer, socksPort);
        }
        FailConnect(EHOSTUNREACH);
    });
}

// host is either the destination or the SOCKS server, depending on the caller.
void TWSocket::ConnectTcpSocket(const QString& host, quint16 port) {
    QHostAddress local;
    quint16 localPort = 0;
    if (!NetConfig::EffectiveLocalAddress(m_localAddr, &local) ||
        !ParsePort(m_localPort.isEmpty() ? "0" : m_localPort, &localPort, true))
        return FailConnectLater(EADDRNOTAVAIL);
    m_tcp = new QTcpSocket(this);
    // No application-wide Qt proxy may interpose; SOCKS is done by TSocksHandshake itself.
    m_tcp->setProxy(QNetworkProxy::NoProxy);
    m_tcp->setReadBufferSize(TcpReadBufferSize);
    if (!local.isNull() || localPort != 0) {
        if (!m_tcp->bind(local.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : local, localPort)) {
            // The error is taken before DropSocket deletes the Qt socket.
            const int error = ErrnoOf(m_tcp->error());
            DropSocket();
            return FailConnectLater(error);
        }
    }
    WireTcp();
    // Qt resolves a host name itself here; ProtocolOf keeps the chosen address in the family of
    // the local bind.
    m_tcp->connectToHost(host, port, QIODevice::ReadWrite, ProtocolOf(local));
}

void TWSocket::WireTcp() {
    // Every connection uses this as context, so DropSocket's disconnect(this) removes all of them,
    // the error lambda included.
    connect(m_tcp, &QTcpSocket::connected, this, &TWSocket::OnTcpConnected);
    connect(m_tcp, &QTcpSocket::readyRead, this, &TWSocket::OnTcpReadyRead);
    connect(m_tcp, &QTcpSocket::bytesWritten, this, &TWSocket::OnTcpBytesWritten);
    connect(m_tcp, &QTcpSocket::disconnected, this, &TWSocket::OnTcpDisconnected);
    connect(m_tcp, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { OnTcpError(int(e)); });
}

void TWSocket::AdoptConnection(QTcpSocket* socket) {
    // The accepted socket is already connected, so the state goes straight to wsConnected and no
    // OnSessionConnected is raised.
    ++m_session;
    m_proto = "tcp";
    m_tcp = socket;
    // Reparenting makes the Qt socket die with this object.
    m_tcp->setParent(this);
    m_tcp->setReadBufferSize(TcpReadBufferSize);
    m_sessionError = 0;
    m_peerAddr = DottedText(socket->peerAddress());
    m_peerPort = QString::number(socket->peerPort());
    m_state = wsConnected;
    WireTcp();
    // Bytes that came with the connection may already sit in Qt's buffer.
    ScheduleDelivery();
}

void TWSocket::Listen() {
    if (m_state != wsClosed) throw ESocketException("Listen: socket already in use");
    if (!m_socksServer.isEmpty())
        throw ESocketException("listening is not supported thru socks server");
    // Only UDP listens here; TCP listening belongs to a separate class.
    if (m_proto != "udp")
        throw ESocketException("Listen: a listening tcp socket is a TWSocketServer");
    QHostAddress local;
    quint16 port = 0;
    if (!NetConfig::EffectiveLocalAddress(m_addr, &local))
        throw ESocketException(QString("Invalid address \"%1\"").arg(m_addr));
    // Port 0 is allowed: the system picks one, which BoundPort then reports.
    if (!ParsePort(m_port, &port, true))
        throw ESocketException(QString("Invalid port \"%1\"").arg(m_port));
    auto* udp = new QUdpSocket(this);
    udp->setProxy(QNetworkProxy::NoProxy);
    if (!udp->bind(local.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : local, port)) {
        const QString message = udp->errorString();
        m_lastError = ErrnoOf(udp->error());
        delete udp;
        throw ESocketException(message);
    }
    m_udp = udp;
    connect(m_udp, &QUdpSocket::readyRead, this, &TWSocket::OnUdpReadyRead);
    connect(m_udp, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // Errors caused by the empty re-arming read in OnUdpReadyRead are not reported.
        if (m_quietRead) return;
        m_lastError = ErrnoOf(e);
        Guard([&] { emit OnError(this); });
    });
    ++m_session;
    m_state = wsListening;
}

// Can run any number of times; it leaves m_state alone, which every caller sets itself.
void TWSocket::DropSocket() {
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    // A pending SOCKS or graceful-close deadline must not fire for a socket that is gone.
    if (m_timer) m_timer->stop();
    if (m_tcp) {
        // The Qt socket may be the sender of the signal being handled: unhook it, cut it and let
        // the event loop delete it.
        m_tcp->disconnect(this);
        m_tcp->abort();
        m_tcp->deleteLater();
        m_tcp = nullptr;
    }
    if (m_udp) {
        m_udp->disconnect(this);
        m_udp->close();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    m_socks.reset();
}

void TWSocket::Close() {
    if (m_state == wsClosed) return;
    // Taken before DropSocket clears the pointers; a connect still in its name lookup has no Qt
    // socket yet and counts as TCP, so it also gets OnSessionClosed(0).
    const bool wasTcp = m_udp == nullptr;
    // Raising the session makes queued deliveries, timers and pending connect failures of the old
    // session do nothing.
    ++m_session;
    DropSocket();
    m_state = wsClosed;
    m_rx.Clear();
    m_line.clear();
    m_lineActive = false;
    m_endPending = false;
    m_closeDelayed = false;
    if (wasTcp) PostSessionClosed(0);
}

void TWSocket::PostSessionClosed(int error) {
    // Raised from the event loop so that an owner closing (and maybe reconnecting) from its own
    // code is not re-entered by its close handler; a new session makes it moot.
    const quint64 session = m_session;
    // Queued with a snapshot of the session: if the owner connects again before it runs, the
    // notice is skipped.
    QMetaObject::invokeMethod(
        this,
        [this, session, error] {
            if (session == m_session && m_state == wsClosed) TriggerSessionClosed(error);
        },
        Qt::QueuedConnection);
}

void TWSocket::GracefulClose() {
    // UDP sockets and TCP sockets not yet connected are simply closed.
    if (m_state != wsConnected || !m_tcp) return Close();
    m_state = wsClosing;
    const quint64 session = m_session;
    // With nothing left to send Qt closes at once and reports it from inside this call; the
    // close event must still come from the event loop.
    m_postEnd = true;
    m_tcp->disconnectFromHost();
    m_postEnd = false;
    // The session may have ended inside disconnectFromHost; HandleEnd has then already posted the
    // close notice.
    if (session != m_session || m_state != wsClosing) return;
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
    }
    // The single timer is shared with the SOCKS deadline, so older timeout connections are cut
    // before the new one is made.
    m_timer->disconnect(this);
    connect(m_timer, &QTimer::timeout, this, [this, session] {
        if (session == m_session && m_state == wsClosing) Close();
    });
    // Example: FlushTimeout 60 gives 60000 ms; a negative value counts as 0, so Close runs in a
    // later round of the event loop and drops whatever is still queued.
    m_timer->start(std::max(0, m_flushTimeout) * 1000);
}

void TWSocket::CloseDelayed() {
    if (m_state == wsClosed) return;
    // Stops the DeliverReceived loop at its next check, so no further OnDataAvailable is raised
    // before the queued Close.
    m_closeDelayed = true;
    const quint64 session = m_session;
    QMetaObject::invokeMethod(
        this,
        [this, session] {
            if (session == m_session) Close();
        },
        Qt::QueuedConnection);
}

void TWSocket::FailConnectLater(int error) {
    const quint64 session = m_session;
    QMetaObject::invokeMethod(
        this,
        [this, session, error] {
            // Only the session that scheduled the failure, and only while it is still connecting,
            // is failed.
            if (session == m_session && m_state == wsConnecting) FailConnect(error);
        },
        Qt::QueuedConnection);
}

void TWSocket::FailConnect(int error) {
    // Order matters: the socket is dropped and the state set to closed before the handler runs, so
    // a handler may call Connect again at once.
    DropSocket();
    m_state = wsClosed;
    m_lastError = error;
    // The new session number makes late Qt events of the failed attempt count as stale.
    const quint64 session = ++m_session;
    if (!Guard([&] { emit OnSessionConnected(this, error); })) return;
    // A handler that started a new connect owns the socket now.
    if (session == m_session && m_state == wsClosed) TriggerSessionClosed(error);
}

// ---------------------------------------------------------------------------------------------
// TCP notifications

void TWSocket::OnTcpConnected() {
    // Late notices of an abandoned connect are ignored.
    if (m_state != wsConnecting || !m_tcp) return;
    if (!m_socks) return SessionEstablished();
    m_state = wsSocksConnected;
    QByteArray request;
    if (m_socks->Start(&request) == TSocksHandshake::TStatus::Failed)
        return FailConnect(m_socks->ErrorCode());
    m_tcp->write(request);
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
    }
    m_timer->disconnect(this);
    const quint64 session = m_session;
    // The deadline covers the whole exchange, not each step; it is stopped in SocksFeed when the
    // handshake completes.
    connect(m_timer, &QTimer::timeout, this, [this, session] {
        if (session == m_session && m_state == wsSocksConnected) FailConnect(ETIMEDOUT);
    });
    m_timer->start(SocksTimeoutMs);
    // The reply may already be waiting.
    if (m_tcp->bytesAvailable() > 0) OnTcpReadyRead();
}

// Returns true only when the handshake completed and the session was established.
bool TWSocket::SocksFeed(const QByteArray& bytes) {
    QByteArray reply;
    const TSocksHandshake::TStatus status = m_socks->Feed(bytes, &reply);
    if (status == TSocksHandshake::TStatus::Failed) {
        FailConnect(m_socks->ErrorCode());
        return false;
    }
    // Written before checking NeedMore, because a step can both answer and expect more, as a
    // method reply answered with an authentication request.
    if (!reply.isEmpty()) m_tcp->write(reply);
    if (status == TSocksHandshake::TStatus::NeedMore) return false;
    // m_timer exists here, because OnTcpConnected created it before the first request went out.
    m_timer->stop();
    // What the server sent right behind its reply already belongs to the destination.
    m_rx.Append(m_socks->TakeLeftover());
    m_socks.reset();
    // The handshake object is released first, so a handler started from SessionEstablished finds
    // the socket in plain connected form.
    SessionEstablished();
    return true;
}

void TWSocket::SessionEstablished() {
    m_state = wsConnected;
    // Through SOCKS the peer is reported as the requested Addr and Port text, not the proxy's
    // address; directly, it is the actual peer.
    m_peerAddr = m_socksServer.isEmpty() ? DottedText(m_tcp->peerAddress()) : m_addr;
    m_peerPort = m_socksServer.isEmpty() ? QString::number(m_tcp->peerPort()) : m_port;
    const quint64 session = m_session;
    if (!Guard([&] { emit OnSessionConnected(this, 0); })) return;
    // Bytes that arrived with the connect, or behind the SOCKS reply, are handed out at once,
    // unless the handler closed, reconnected or deleted the socket.
    if (session == m_session && m_state == wsConnected) DeliverReceived();
}

void TWSocket::OnTcpReadyRead() {
    if (!m_tcp) return;
    if (m_state == wsSocksConnected) {
        // During negotiation every byte read belongs to the handshake; SocksFeed moves any surplus
        // into m_rx.
        SocksFeed(m_tcp->readAll());
        return;
    }
    if (m_state == wsConnected || m_state == wsClosing) DeliverReceived();
}

void TWSocket::OnTcpBytesWritten() {
    // Raised only when Qt's write buffer is fully drained; a partial drain raises nothing.
    if (!m_tcp || m_state != wsConnected || m_tcp->bytesToWrite() > 0) return;
    Guard([&] { emit OnDataSent(this, 0); });
}

void TWSocket::OnTcpError(int qtError) {
    if (!m_tcp) return;
    const auto error = QAbstractSocket::SocketError(qtError);
    // A failure before the session is up fails the connect rather than ending a session.
    if (m_state == wsConnecting || m_state == wsSocksConnected) return FailConnect(ErrnoOf(error));
    // An orderly close by the peer is not recorded, so OnSessionClosed reports 0 for it.
    if (error != QAbstractSocket::RemoteHostClosedError) {
        m_lastError = ErrnoOf(error);
        m_sessionError = m_lastError;
    }
    // Errors that leave the Qt socket connected only record the code.
    if (m_tcp->state() == QAbstractSocket::UnconnectedState) HandleEnd(m_sessionError);
}

void TWSocket::OnTcpDisconnected() {
    // A disconnect before the session is up counts as a reset connect.
    if (m_state == wsConnecting || m_state == wsSocksConnected) return FailConnect(ECONNRESET);
    // When an error already ended the session, HandleEnd finds it closed and returns, so
    // OnSessionClosed is raised once.
    HandleEnd(m_sessionError);
}

void TWSocket::HandleEnd(int error) {
    if (m_state != wsConnected && m_state != wsClosing) return;
    m_peerClosed = true;
    // The delivering loop will call HandleEnd itself once it has finished, with the error saved
    // here.
    if (m_delivering) {
        // A handler is still running (it spins the event loop): the delivering loop ends the
        // session once it has handed out the rest.
        m_endPending = true;
        m_endError = error;
        return;
    }
    QPointer<TWSocket> self(this);
    const quint64 session = m_session;
    if (m_state == wsConnected) {
        // Data still buffered is offered to the handlers before the close; a handler may close,
        // reconnect or delete the socket meanwhile.
        DeliverReceived();
        if (!self || session != m_session || m_state == wsClosed) return;
    }
    // Keep what nobody read, so that Receive still hands it out after the close.
    PullFromSocket();
    // PullFromSocket must come first: dropping the Qt socket discards its buffer, while m_rx
    // outlives it.
    DropSocket();
    m_state = wsClosed;
    ++m_session;
    m_endPending = false;
    // Inside GracefulClose the notice is posted, since the owner is still in its own call.
    if (m_postEnd)
        PostSessionClosed(error);
    else
        TriggerSessionClosed(error);
}

// ---------------------------------------------------------------------------------------------
// Receiving

void TWSocket::PullFromSocket() {
    // The framer sees only m_rx, so Qt's buffer is moved there before a line is looked for.
    if (m_tcp && m_tcp->bytesAvailable() > 0) m_rx.Append(m_tcp->readAll());
}

void TWSocket::ScheduleDelivery() {
    // At most one delivery is queued at a time; a closed socket gets none.
    if (m_deliveryScheduled || m_state == wsClosed) return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before delivering so that a delivery can queue a further one.
            m_deliveryScheduled = false;
            if (m_udp)
                DeliverDatagrams();
            else if (m_state == wsConnected)
                DeliverReceived();
        },
        Qt::QueuedConnection);
}

void TWSocket::DeliverReceived() {
    // m_delivering blocks re-entry when a handler spins the event loop.
    if (m_delivering || !m_tcp) return;
    m_delivering = true;
    QPointer<TWSocket> self(this);
    const quint64 session = m_session;
    // False when the session changed or the Qt socket was released, as after a Close from the
    // handler.
    auto stillOurs = [&] { return self && session == m_session && m_tcp; };
    for (;;) {
        if (m_state != wsConnected || m_closeDelayed) break;
        if (m_lineMode) {
            PullFromSocket();
            QByteArray line;
            const TLineFramer::TResult result = m_rx.Next(m_lineEnd, m_lineLimit, &line);
            if (result == TLineFramer::TResult::TooLong) {
                // A peer that never ends its line would make us hold its bytes without end.
                m_delivering = false;
                m_lastError = EMSGSIZE;
                m_rx.Clear();
                DropSocket();
                m_state = wsClosed;
                ++m_session;
                TriggerSessionClosed(EMSGSIZE);
                return;
            }
            // An incomplete line waits for more bytes.
            if (result == TLineFramer::TResult::NeedMore) break;
            m_line = line;
            m_lineRead = 0;
            m_lineActive = true;
            if (!Guard([&] { emit OnDataAvailable(this, 0); })) return;
            if (!stillOurs()) break;
            // A handler that switched line mode off has already had the unread rest moved back
            // into m_rx by SetLineMode.
            if (m_lineMode) {
                m_line.clear();
                m_lineActive = false;
            }
        } else {
            const qint64 before = m_rx.Size() + m_tcp->bytesAvailable();
            if (before == 0) break;
            // With no handler the bytes stay buffered for a later Receive.
            if (!Hooked(&TWSocket::OnDataAvailable)) break;
            if (!Guard([&] { emit OnDataAvailable(this, 0); })) return;
            if (!stillOurs()) break;
            // A handler that reads nothing waits for more data to arrive.
            if (m_lineMode) continue;
            // Stops when the handler read nothing, to avoid spinning: with 100 bytes buffered, a
            // read of 40 leaves 60 and loops again, while a read of nothing leaves 100 and ends
            // the loop.
            if (m_rx.Size() + m_tcp->bytesAvailable() >= before) break;
        }
    }
    // Deleted during a handler; no member may be touched.
    if (!self) return;
    m_delivering = false;
    // Runs the end that arrived while handlers were running, for the same session only.
    if (m_endPending && session == m_session) {
        m_endPending = false;
        HandleEnd(m_endError);
    }
}

void TWSocket::OnUdpReadyRead() {
    // Qt announces datagrams once and stays silent until one is read. A notice can come after
    // the datagrams it was about have been taken (by a delivery queued earlier in the same round
    // of the event loop); reading nothing then would leave the socket deaf for good, so such a
    // notice is answered with an empty read. A datagram arriving just then is lost with it, as
    // UDP may lose any.
    if (m_udp && !m_udp->hasPendingDatagrams()) {
        // Marks the read so that an error it raises is not passed to OnError.
        m_quietRead = true;
        m_udp->readDatagram(nullptr, 0);
        m_quietRead = false;
        return;
    }
    DeliverDatagrams();
}

void TWSocket::DeliverDatagrams() {
    if (m_delivering || !m_udp) return;
    m_delivering = true;
    QPointer<TWSocket> self(this);
    const quint64 session = m_session;
    // Example: with 100 datagrams pending, 64 are handled now and the other 36 in a delivery
    // queued for a later round.
    for (int i = 0; i < DatagramBatch; ++i) {
        if (!m_udp || session != m_session || !m_udp->hasPendingDatagrams()) break;
        // ReceiveFrom sets this flag, telling the loop whether the handler consumed the datagram.
        m_datagramTaken = false;
        if (!Guard([&] { emit OnDataAvailable(this, 0); })) return;
        if (session != m_session || !m_udp) break;
        // Qt stays silent about further datagrams until one is read, so an unread one goes.
        if (!m_datagramTaken) m_udp->readDatagram(nullptr, 0);
    }
    m_delivering = false;
    if (m_udp && session == m_session && m_udp->hasPendingDatagrams()) ScheduleDelivery();
}

int TWSocket::ReceiveFrom(char* buffer, int maxCount, QString& fromAddr, QString* fromPort) {
    if (!m_udp) {
        // TCP: reads the stream and reports the connection's peer as the sender.
        const int count = Receive(buffer, maxCount);
        fromAddr = m_peerAddr;
        if (fromPort) *fromPort = m_peerPort;
        return count;
    }
    if (!m_udp->hasPendingDatagrams()) return -1;
    // Set even when the datagram is dropped below, so the delivery loop does not drop a second
    // one.
    m_datagramTaken = true;
    const qint64 size = m_udp->pendingDatagramSize();
    // Example: a 1500-byte datagram with maxCount 1024 is dropped, LastError becomes EMSGSIZE and
    // -1 is returned.
    if (size < 0 || buffer == nullptr || size > maxCount) {
        // A datagram that does not fit is dropped rather than handed out cut short.
        m_udp->readDatagram(nullptr, 0);
        m_lastError = EMSGSIZE;
        return -1;
    }
    QHostAddress sender;
    quint16 senderPort = 0;
    const qint64 count = m_udp->readDatagram(buffer, maxCount, &sender, &senderPort);
    if (count < 0) return -1;
    fromAddr = DottedText(sender);
    if (fromPort) *fromPort = QString::number(senderPort);
    return int(count);
}

int TWSocket::Receive(char* buffer, int maxCount) {
    if (m_udp) {
        QString from;
        return ReceiveFrom(buffer, maxCount, from);
    }
    // Bad arguments return -1 without changing LastError.
    if (buffer == nullptr || maxCount <= 0) return -1;
    // 0 tells the caller that the stream ended; -1 only means nothing is there yet.
    const bool ended = m_peerClosed || m_state == wsClosed;
    if (m_lineMode) {
        const qsizetype left = m_line.size() - m_lineRead;
        if (!m_lineActive || left <= 0) return ended ? 0 : -1;
        // Partial reads advance m_lineRead: a 10-byte line read with maxCount 4 gives 4, 4 and 2,
        // then -1, or 0 once ended.
        const qsizetype count = std::min<qsizetype>(left, maxCount);
        std::memcpy(buffer, m_line.constData() + m_lineRead, size_t(count));
        m_lineRead += count;
        return int(count);
    }
    // m_rx goes first, since it holds bytes older than Qt's buffer (SOCKS surplus, a returned line
    // rest, bytes saved at the end).
    qint64 count = m_rx.Take(buffer, maxCount);
    if (count < maxCount && m_tcp) {
        const qint64 more = m_tcp->read(buffer + count, maxCount - count);
        if (more > 0) count += more;
    }
    if (count > 0) return int(count);
    return ended ? 0 : -1;
}

QByteArray TWSocket::ReceiveStr() {
    if (m_udp) {
        if (!m_udp->hasPendingDatagrams()) return QByteArray();
        // Sized to the pending datagram, so ReceiveFrom never drops it for being too long.
        QByteArray datagram(qMax<qint64>(0, m_udp->pendingDatagramSize()), '\0');
        QString from;
        const int count = ReceiveFrom(datagram.data(), int(datagram.size()), from);
        return count > 0 ? datagram.left(count) : QByteArray();
    }
    if (m_lineMode) {
        if (!m_lineActive) return QByteArray();
        QByteArray rest = m_line.mid(m_lineRead);
        // Marks the whole line read, so a later Receive on the same line returns -1 or 0.
        m_lineRead = m_line.size();
        return rest;
    }
    QByteArray all = m_rx.TakeAll();
    if (m_tcp) all.append(m_tcp->readAll());
    return all;
}

// ---------------------------------------------------------------------------------------------
// Sending

int TWSocket::Send(const char* data, int count) {
    // Invalid arguments return -1 without raising OnError.
    if (count < 0 || (count > 0 && data == nullptr)) return -1;
    qint64 written = -1;
    if (m_udp && m_state == wsConnected) {
        written = m_udp->writeDatagram(data, count, m_udpTarget, m_udpTargetPort);
        if (written < 0) m_lastError = ErrnoOf(m_udp->error());
    } else if (m_tcp && m_state == wsConnected) {
        // A zero count on TCP returns 0 without calling Qt; on UDP it sends an empty datagram.
        written = count == 0 ? 0 : m_tcp->write(data, count);
        if (written < 0) m_lastError = ErrnoOf(m_tcp->error());
    } else {
        // Sockets in wsListening, wsClosing or any state but wsConnected cannot send.
        m_lastError = ENOTCONN;
    }
    if (written < 0) {
        // OnError is raised for every failure that reaches here, ENOTCONN included.
        Guard([&] { emit OnError(this); });
        return -1;
    }
    return int(written);
}
