#pragma once
// TWSocket: one TCP connection or one UDP endpoint, event-driven on the Qt event loop of the
// thread that created it (the main thread). Nothing blocks: an operation starts the work and an
// event reports its end.
//
// Events are Qt signals named after the event; a handler is a slot connected to one, and may
// disconnect itself or connect others while it runs. Every handler gets the socket as Sender
// and runs on the creating thread, one at a time, at emit time.
//
//   connect(Socket, &TWSocket::OnDataAvailable, this, [this](TWSocket* Sender, int Error) {...});
//
// An exception escaping a handler is caught and passed to OnBgException, whose CanClose flag
// (true on entry) says whether the socket is then closed. With nothing connected there the
// exception is logged under "TWSocket.BgException" and the socket is closed.
//
// A handler may delete its socket; the socket touches nothing of itself afterwards. Deferred
// disposal (a finished list emptied from a queued call) is still the house rule.
//
// Errors: a request that is refused outright (changing Addr of a socket that is not closed,
// listening through SOCKS, ...) throws ESocketException with the message. Failures that arise
// while working (connection refused, host not found, reset by the peer) come as events whose
// error code is the platform's errno value (ECONNREFUSED, ETIMEDOUT, ...; a host name that does
// not resolve gives EHOSTUNREACH, a line over LineLimit EMSGSIZE); 0 means success.
#include <QByteArray>
#include <QHostAddress>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

#include "net/LineFramer.h"

class QTcpSocket;
class QUdpSocket;
class QTimer;
class TSocksHandshake;

class ESocketException : public std::runtime_error {
public:
    explicit ESocketException(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

enum TSocketState {
    wsClosed,
    wsConnecting,     // TCP connect (or name lookup for SOCKS 4) in progress
    wsSocksConnected, // connected to the SOCKS server, negotiating
    wsConnected,      // TCP session open; UDP: remote address fixed by Connect
    wsListening,      // UDP: bound for receiving
    wsClosing         // graceful close waiting for the queued data to leave
};

enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum TSocketSendFlags { wsSendNormal, wsSendUrgent };

class TWSocket : public QObject {
    Q_OBJECT
public:
    // Longest line line mode accepts, line end included; a longer one closes the connection.
    static constexpr qsizetype DefaultLineLimit = 64 * 1024;

    explicit TWSocket(QObject* parent = nullptr);
    // Drops the connection at once without raising any event.
    ~TWSocket() override;

    // --- Properties. Addr, Port, Proto, LocalAddr, LocalPort, SocksServer and SocksPort can
    // only change while the socket is closed ("Cannot change Port if not closed").

    // Remote host for Connect (dotted address or host name; UDP needs a numeric address), or
    // the local address for Listen ("0.0.0.0" = any, which the process bind address replaces).
    const QString& Addr() const { return m_addr; }
    void SetAddr(const QString& value);
    // Decimal port text: remote for Connect, local for Listen ("0" lets the system choose).
    const QString& Port() const { return m_port; }
    void SetPort(const QString& value);
    // "tcp" (default) or "udp".
    const QString& Proto() const { return m_proto; }
    void SetProto(const QString& value);
    // Local bind of an outgoing socket; "0.0.0.0"/"0" (default) = any, or the bind address.
    const QString& LocalAddr() const { return m_localAddr; }
    void SetLocalAddr(const QString& value);
    const QString& LocalPort() const { return m_localPort; }
    void SetLocalPort(const QString& value);

    // SOCKS proxy for an outgoing TCP connection; an empty server means a direct connection.
    const QString& SocksServer() const { return m_socksServer; }
    void SetSocksServer(const QString& value);
    const QString& SocksPort() const { return m_socksPort; }
    void SetSocksPort(const QString& value);
    // "4", "4A" or "5" (default); anything else throws "Invalid socks level. Must be 4, 4A or 5."
    const QString& SocksLevel() const { return m_socksLevel; }
    void SetSocksLevel(const QString& value);
    TSocksAuthentication SocksAuthentication() const { return m_socksAuthentication; }
    void SetSocksAuthentication(TSocksAuthentication value) { m_socksAuthentication = value; }
    // User name and password for SOCKS 5 authentication; the user name is also the SOCKS 4 id.
    void SetSocksUsercode(const QByteArray& value) { m_socksUsercode = value; }
    void SetSocksPassword(const QByteArray& value) { m_socksPassword = value; }

    // Seconds a graceful close waits for queued data before it drops the connection.
    int FlushTimeout() const { return m_flushTimeout; }
    void SetFlushTimeout(int seconds) { m_flushTimeout = seconds; }

    // Line mode: received bytes are held until the line end arrives, then OnDataAvailable is
    // raised once per complete line; ReceiveStr/Receive read that line (line end included).
    // A line the handler leaves unread is dropped. Switching line mode off keeps the bytes
    // behind the line end: the next Receive delivers them first, and OnDataAvailable is raised
    // for them without waiting for more data. Bytes of a line still unfinished when the peer
    // closes are not delivered as a line.
    bool LineMode() const { return m_lineMode; }
    void SetLineMode(bool on);
    // Any byte sequence (default CR LF; the transfer protocol uses the single byte 0xFF).
    // An empty line end is refused.
    const QByteArray& LineEnd() const { return m_lineEnd; }
    void SetLineEnd(const QByteArray& value);
    qsizetype LineLimit() const { return m_lineLimit; }
    void SetLineLimit(qsizetype bytes) { m_lineLimit = bytes > 0 ? bytes : DefaultLineLimit; }

    // Stored for owners that set them; they change nothing here (events always arrive on the
    // creating thread, data is sent normally, Close drops queued data, echo and edit stay off).
    void SetMultiThreaded(bool value) { m_multiThreaded = value; }
    bool MultiThreaded() const { return m_multiThreaded; }
    void SetLingerOnOff(TSocketLingerOnOff value) { m_lingerOnOff = value; }
    void SetLingerTimeout(int seconds) { m_lingerTimeout = seconds; }
    void SetSendFlags(TSocketSendFlags value) { m_sendFlags = value; }
    void SetLineEcho(bool value) { m_lineEcho = value; }
    void SetLineEdit(bool value) { m_lineEdit = value; }

    TSocketState State() const { return m_state; }
    // Dotted address and port of the other end, kept after the connection has ended.
    const QString& PeerAddr() const { return m_peerAddr; }
    const QString& PeerPort() const { return m_peerPort; }
    // The local address and port the socket is bound to (e.g. the port chosen for "0").
    QString BoundAddr() const;
    QString BoundPort() const;
    // errno value of the last failure, 0 when none.
    int LastError() const { return m_lastError; }
    // TCP: the peer has ended the session (what it sent may still be waiting to be read).
    bool PeerClosed() const { return m_peerClosed; }

    // --- Operations.

    // TCP: starts an asynchronous connect (through SOCKS when SocksServer is set) and returns at
    // once; OnSessionConnected reports the end. A failure (bad address or port, refused, no
    // such host, SOCKS refusal) raises OnSessionConnected with the error code and then
    // OnSessionClosed, always from the event loop, never inside Connect.
    // UDP: fixes the remote address (numeric) so that Send goes there.
    // Throws when the socket is not closed, or for UDP through SOCKS ("tcp is the only protocol
    // supported thru socks server") or a bad UDP address or port.
    void Connect();
    // UDP: binds the local port for receiving datagrams (State wsListening). Throws when the
    // bind fails or SocksServer is set ("listening is not supported thru socks server").
    // Listening TCP sockets are TWSocketServer.
    void Listen();
    // Closes at once; queued and unread data are dropped, and State is wsClosed on return (so
    // the socket can be set up and connected again right away). When a TCP session or connect
    // was open, OnSessionClosed(0) follows from the event loop, unless the socket is connected
    // again or deleted first. Nothing happens on a closed socket.
    void Close();
    // Closes once the queued data has gone, after at most FlushTimeout seconds; OnSessionClosed
    // follows from the event loop.
    void GracefulClose();
    // Closes from the event loop once the running handler has returned. Until then no further
    // OnDataAvailable is raised.
    void CloseDelayed();

    // Queues bytes; returns the count accepted, or -1 when the socket is not connected or the
    // send fails (OnError is raised then). UDP: one datagram to the address fixed by Connect.
    int Send(const char* data, int count);
    int Send(const QByteArray& data) { return Send(data.constData(), int(data.size())); }
    // Queues the bytes of the text; no line end is added.
    int SendStr(const QByteArray& text) { return Send(text); }

    // Copies at most maxCount received bytes (in line mode: of the current line); returns the
    // count, 0 when the peer has closed and nothing is left, -1 when nothing is there.
    // UDP: reads one datagram, like ReceiveFrom.
    int Receive(char* buffer, int maxCount);
    // Line mode: the rest of the current line, line end included. Otherwise: all bytes received
    // so far. UDP: the next datagram.
    QByteArray ReceiveStr();
    // UDP: reads one whole datagram and the sender's dotted address (and port). Returns its
    // length, or -1 when none is waiting or it is longer than maxCount (it is dropped then,
    // never cut short).
    int ReceiveFrom(char* buffer, int maxCount, QString& fromAddr, QString* fromPort = nullptr);

    // The name of the local machine.
    static QString LocalHostName();

signals:
    // --- Events. Connect with this socket or the receiver as context; slots run at emit
    // time (direct connections).
    void OnSessionConnected(TWSocket* Sender, int Error);
    // TCP: data can be read (line mode: once per complete line). UDP: once per datagram; a
    // datagram the slots do not read is dropped.
    void OnDataAvailable(TWSocket* Sender, int Error);
    // TCP: everything queued for sending has been handed to the system.
    void OnDataSent(TWSocket* Sender, int Error);
    // The TCP session ended, from either side (Error 0 for an orderly end).
    void OnSessionClosed(TWSocket* Sender, int Error);
    // An operation failed without throwing (a send, a UDP socket error).
    void OnError(TWSocket* Sender);
    // An exception escaped a slot. CanClose (true on entry) says whether the socket is then
    // closed; it is only meaningful for direct connections.
    void OnBgException(TWSocket* Sender, const std::exception& E, bool& CanClose);

protected:
    // Raises OnSessionClosed; TWSocketClient extends it to tell its server.
    virtual void TriggerSessionClosed(int error);
    // Takes over a connection accepted by a listening server (state wsConnected).
    void AdoptConnection(QTcpSocket* socket);
    // Runs one handler call under the exception guard; false when the socket was deleted.
    bool Guard(const std::function<void()>& call);
    // Whether anything is connected to the signal.
    template <typename Signal> bool Hooked(Signal signal) const {
        return isSignalConnected(QMetaMethod::fromSignal(signal));
    }

private:
    void RefuseWhenOpen(const char* property) const;
    void ConnectTcp();
    void ConnectTcpSocket(const QString& host, quint16 port);
    void WireTcp();
    void OnTcpConnected();
    void OnTcpReadyRead();
    void OnTcpBytesWritten();
    void OnTcpError(int qtError);
    void OnTcpDisconnected();
    void OnUdpReadyRead();
    void FailConnect(int error);
    void FailConnectLater(int error);
    void SessionEstablished();
    void HandleEnd(int error);
    void DropSocket();
    void DeliverReceived();
    void DeliverDatagrams();
    void PullFromSocket();
    void ScheduleDelivery();
    void HandleBgException(const std::exception& e);
    void PostSessionClosed(int error);
    bool SocksFeed(const QByteArray& bytes);

    QString m_addr, m_port, m_proto = "tcp", m_localAddr = "0.0.0.0", m_localPort = "0";
    QString m_socksServer, m_socksPort, m_socksLevel = "5";
    TSocksAuthentication m_socksAuthentication = socksNoAuthentication;
    QByteArray m_socksUsercode, m_socksPassword;
    int m_flushTimeout = 60;
    bool m_lineMode = false;
    QByteArray m_lineEnd = "\r\n";
    qsizetype m_lineLimit = DefaultLineLimit;
    bool m_multiThreaded = false, m_lineEcho = false, m_lineEdit = false;
    TSocketLingerOnOff m_lingerOnOff = wsLingerNoSet;
    int m_lingerTimeout = 0;
    TSocketSendFlags m_sendFlags = wsSendNormal;

    TSocketState m_state = wsClosed;
    QString m_peerAddr, m_peerPort;
    int m_lastError = 0;
    int m_sessionError = 0; // what ended the running session (0: an orderly close)

    QTcpSocket* m_tcp = nullptr;
    QUdpSocket* m_udp = nullptr;
    QHostAddress m_udpTarget;
    quint16 m_udpTargetPort = 0;
    QTimer* m_timer = nullptr; // SOCKS negotiation and graceful close deadlines
    std::unique_ptr<TSocksHandshake> m_socks;
    int m_lookupId = -1;

    quint64 m_session = 0; // bumped by every Connect/Close so late events of old ones are ignored
    TLineFramer m_rx;      // received bytes taken from the socket but not yet read
    QByteArray m_line;     // line mode: the line handed to the running OnDataAvailable
    qsizetype m_lineRead = 0;
    bool m_lineActive = false;
    bool m_datagramTaken = false;
    bool m_quietRead = false; // an empty read that only re-arms the datagram notice
    bool m_peerClosed = false;
    bool m_delivering = false;
    bool m_deliveryScheduled = false;
    bool m_endPending = false; // the connection ended while a handler was still delivering
    int m_endError = 0;
    bool m_closeDelayed = false;
    bool m_postEnd = false; // inside GracefulClose: an immediate end is reported later
};
