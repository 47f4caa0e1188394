#pragma once
// The client side of a SOCKS 4, 4A or 5 CONNECT negotiation as a byte-in, byte-out state
// machine. TWSocket drives it over its connection to the SOCKS server.
#include <QByteArray>
#include <QString>

class TSocksHandshake {
public:
    enum class TLevel { Socks4, Socks4A, Socks5 };
    enum class TStatus { NeedMore, Done, Failed };

    // Parses "4", "4A" or "5" (case-insensitive); false for anything else.
    static bool ParseLevel(const QString& text, TLevel* level);

    // host is the final destination: a numeric address, or a name that the SOCKS server
    // resolves (4A and 5; level 4 needs a numeric IPv4 address). user and password are sent
    // only when authenticate is set (level 5), user also serves as the SOCKS 4 user id.
    TSocksHandshake(TLevel level, const QString& host, quint16 port, const QByteArray& user,
                    const QByteArray& password, bool authenticate);

    // The bytes that open the negotiation; Failed (with ErrorCode) when the request cannot be
    // expressed, e.g. a host name with level 4 or a name longer than 255 bytes.
    TStatus Start(QByteArray* toSend);

    // Feeds bytes read from the SOCKS server. *toSend receives the next request, if any.
    TStatus Feed(const QByteArray& bytes, QByteArray* toSend);

    // The platform error code (errno value) of a failure.
    int ErrorCode() const { return m_error; }
    // Bytes that followed the final reply: they belong to the destination's data stream.
    QByteArray TakeLeftover();

private:
    enum class TStep { Idle, Socks4Reply, Method, Auth, ConnectReply, Done, Failed };
    TStatus Fail(int error);
    QByteArray ConnectRequest5() const;

    TLevel m_level;
    QString m_host;
    quint16 m_port;
    QByteArray m_user, m_password;
    bool m_authenticate;
    TStep m_step = TStep::Idle;
    QByteArray m_buffer;
    int m_error = 0;
};
