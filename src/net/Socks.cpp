/*
 * Drives the client side of a SOCKS 4, 4A or 5 CONNECT handshake as a state machine with no socket
 * of its own. Start returns the first request. Each Feed appends the server's bytes, consumes
 * complete replies and may return the next request to send. NeedMore, Done or Failed tells the
 * caller what to do next; on failure an errno-style code is kept. TakeLeftover then returns the
 * bytes that came after the final reply.
 */
#include "net/Socks.h"

#include <QHostAddress>

#include <cerrno>

namespace {
// Big-endian: port 1080 gives the bytes 0x04 and 0x38.
void AppendPort(QByteArray* out, quint16 port) {
    out->append(char(port >> 8));
    out->append(char(port & 0xFF));
}

// Errors of a SOCKS 5 reply, as the closest errno values.
int Socks5ReplyError(quint8 rep) {
    // Codes not listed here, including 1, map to EPROTO.
    switch (rep) {
    case 2:
        return EACCES;
    case 3:
        return ENETUNREACH;
    case 4:
        return EHOSTUNREACH;
    case 5:
        return ECONNREFUSED;
    case 6:
        return ETIMEDOUT;
    default:
        return EPROTO;
    }
}
} // namespace

bool TSocksHandshake::ParseLevel(const QString& text, TLevel* level) {
    // Case-insensitive, so "4a" works; level is left untouched when false is returned.
    const QString t = text.trimmed().toUpper();
    if (t == "4")
        *level = TLevel::Socks4;
    else if (t == "4A")
        *level = TLevel::Socks4A;
    else if (t == "5")
        *level = TLevel::Socks5;
    else
        return false;
    return true;
}

TSocksHandshake::TSocksHandshake(TLevel level, const QString& host, quint16 port,
                                 const QByteArray& user, const QByteArray& password,
                                 bool authenticate)
    : m_level(level), m_host(host.trimmed()), m_port(port), m_user(user), m_password(password),
      m_authenticate(authenticate) {}

TSocksHandshake::TStatus TSocksHandshake::Fail(int error) {
    // Failed is final: Feed returns Failed from then on, and with the buffer cleared TakeLeftover
    // gives nothing.
    m_step = TStep::Failed;
    m_error = error;
    m_buffer.clear();
    return TStatus::Failed;
}

TSocksHandshake::TStatus TSocksHandshake::Start(QByteArray* toSend) {
    toSend->clear();
    if (m_level == TLevel::Socks5) {
        // The user and password lengths each travel in one byte, so anything over 255 cannot be
        // sent.
        if (m_authenticate && (m_user.size() > 255 || m_password.size() > 255)) return Fail(EINVAL);
        const qsizetype nameLength = m_host.toUtf8().size();
        // The name's length also travels in one byte in ConnectRequest5, so it is checked before
        // anything is sent.
        if (nameLength == 0 || nameLength > 255) return Fail(EHOSTUNREACH);
        *toSend =
            m_authenticate ? QByteArray("\x05\x02\x00\x02", 4) : QByteArray("\x05\x01\x00", 3);
        // The greeting offers method 0, and 2 as well when authenticating. Method then expects the
        // server's 2-byte choice.
        m_step = TStep::Method;
        return TStatus::NeedMore;
    }
    // SOCKS 4 and 4A: one request, one 8-byte reply. The user id and host travel as C strings.
    if (m_user.contains('\0')) return Fail(EINVAL);
    QHostAddress address(m_host);
    bool isIPv4 = false;
    // Only an IPv4 literal goes in as an address; anything else, an IPv6 literal included, takes
    // the name path below.
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    QByteArray request("\x04\x01", 2);
    AppendPort(&request, m_port);
    if (isIPv4) {
        for (int shift = 24; shift >= 0; shift -= 8)
            request.append(char((ipv4 >> shift) & 0xFF));
        request.append(m_user).append('\0');
    } else {
        const QByteArray name = m_host.toUtf8();
        // Plain SOCKS 4 cannot carry a name, so it fails here.
        if (m_level == TLevel::Socks4 || name.isEmpty() || name.contains('\0'))
            return Fail(EHOSTUNREACH);
        // In the 4A form the user id is followed by the host name, both NUL-terminated.
        request.append(QByteArray("\x00\x00\x00\x01", 4)).append(m_user).append('\0');
        request.append(name).append('\0');
    }
    *toSend = request;
    m_step = TStep::Socks4Reply;
    return TStatus::NeedMore;
}

// The address type follows m_host: an IPv4 literal in 4 bytes, IPv6 in 16, and otherwise a name
// with a one-byte length, checked in Start.
QByteArray TSocksHandshake::ConnectRequest5() const {
    QByteArray request("\x05\x01\x00", 3);
    QHostAddress address(m_host);
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) {
        request.append('\x01');
        for (int shift = 24; shift >= 0; shift -= 8)
            request.append(char((ipv4 >> shift) & 0xFF));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        request.append('\x04');
        const Q_IPV6ADDR ipv6 = address.toIPv6Address();
        request.append(reinterpret_cast<const char*>(ipv6.c), 16);
    } else {
        const QByteArray name = m_host.toUtf8();
        // "example.org" is sent as 0x03, then 11, then its 11 bytes.
        request.append('\x03').append(char(name.size())).append(name);
    }
    AppendPort(&request, m_port);
    return request;
}

TSocksHandshake::TStatus TSocksHandshake::Feed(const QByteArray& bytes, QByteArray* toSend) {
    toSend->clear();
    if (m_step == TStep::Failed) return TStatus::Failed;
    // Bytes are kept even after Done, so TakeLeftover can hand them back.
    m_buffer.append(bytes);
    if (m_step == TStep::Done) return TStatus::Done;
    // One Feed may hold several replies, such as the method choice and the auth answer. Each step
    // consumes its own reply and loops on.
    for (;;) {
        const auto* b = reinterpret_cast<const quint8*>(m_buffer.constData());
        const qsizetype have = m_buffer.size();
        switch (m_step) {
        case TStep::Idle:
            return Fail(EPROTO); // the server spoke before being asked
        case TStep::Socks4Reply:
            if (have < 8) return TStatus::NeedMore;
            // A reply version of 0 or 4 is accepted; only status 0x5A lets the connection through.
            if (b[0] != 0 && b[0] != 4) return Fail(EPROTO);
            if (b[1] != 0x5A) return Fail(ECONNREFUSED);
            m_buffer.remove(0, 8);
            m_step = TStep::Done;
            return TStatus::Done;
        case TStep::Method:
            if (have < 2) return TStatus::NeedMore;
            if (b[0] != 5) return Fail(EPROTO);
            // Method 2 is taken only if it was offered; any other choice fails with EACCES.
            if (b[1] == 0) {
                m_buffer.remove(0, 2);
                toSend->append(ConnectRequest5());
                m_step = TStep::ConnectReply;
            } else if (b[1] == 2 && m_authenticate) {
                m_buffer.remove(0, 2);
                // The message is a version byte, then the user and password, each prefixed by its
                // length.
                toSend->append('\x01').append(char(m_user.size())).append(m_user);
                toSend->append(char(m_password.size())).append(m_password);
                m_step = TStep::Auth;
            } else {
                return Fail(EACCES); // 0xFF: no acceptable method
            }
            // Bytes left over mean the next reply has already arrived, so the loop handles it
            // under the new step.
            if (m_buffer.isEmpty()) return TStatus::NeedMore;
            break;
        case TStep::Auth:
            if (have < 2) return TStatus::NeedMore;
            // Only the status byte is checked.
            if (b[1] != 0) return Fail(EACCES);
            m_buffer.remove(0, 2);
            toSend->append(ConnectRequest5());
            m_step = TStep::ConnectReply;
            if (m_buffer.isEmpty()) return TStatus::NeedMore;
            break;
        case TStep::ConnectReply: {
            // Five bytes reach the address type (b[3]) and, for a name, its length (b[4]).
            if (have < 5) return TStatus::NeedMore;
            if (b[0] != 5) return Fail(EPROTO);
            if (b[1] != 0) return Fail(Socks5ReplyError(b[1]));
            qsizetype length = 0;
            switch (b[3]) {
            case 1:
                length = 4 + 4 + 2;
                break;
            case 4:
                length = 4 + 16 + 2;
                break;
            case 3:
                // A bound name of 11 bytes gives 4 + 1 + 11 + 2 = 18 bytes in all.
                length = 4 + 1 + b[4] + 2;
                break;
            default:
                return Fail(EPROTO);
            }
            // The whole reply, bound address included, is consumed before Done, so that only
            // application data is left.
            if (have < length) return TStatus::NeedMore;
            m_buffer.remove(0, length);
            m_step = TStep::Done;
            return TStatus::Done;
        }
        case TStep::Done:
            return TStatus::Done;
        case TStep::Failed:
            return TStatus::Failed;
        }
    }
}

QByteArray TSocksHandshake::TakeLeftover() {
    // Meant for after Done: the bytes that came with the final reply belong to the proxied stream.
    QByteArray rest = m_buffer;
    m_buffer.clear();
    return rest;
}
