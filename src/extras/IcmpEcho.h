#pragma once
// One ICMP echo to an IPv4 address, blocking, for the round-trip workers: 56 data bytes, a
// time-to-live of 64, a reply matched to its request. Where the system allows it the echo goes
// through an ICMP datagram socket (no privilege needed when net.ipv4.ping_group_range holds the
// user's group), else through a raw socket (root or CAP_NET_RAW), else no echo is possible.
#include <QByteArray>
#include <QtGlobal>

#include <chrono>

enum class EchoStatus {
    Reply,       // an answer came; RoundTripMs holds the time
    TimedOut,    // no answer within the time-out
    Unreachable, // the network reported the address unreachable (or the send was refused)
    BadAddress,  // not a dotted IPv4 address
    Unavailable, // this process may not send echoes: no measurement at all
    Failed,      // any other local failure (no sockets left, ...)
};

// Which socket to use; Automatic tries the datagram socket, then the raw one.
enum class EchoSocketKind { Automatic, Datagram, Raw };

struct EchoResult {
    EchoStatus Status = EchoStatus::Failed;
    quint32 RoundTripMs = 0; // whole milliseconds, cut down (a loopback answer is 0)
    qint64 RoundTripUs = 0;  // the same in microseconds
    bool Ok() const { return Status == EchoStatus::Reply; }
};

inline constexpr int EchoDataSize = 56;
inline constexpr int EchoTimeToLive = 64;
inline constexpr int EchoTimeoutMs = 4000;

// Sends one echo request and waits for its reply; never blocks much longer than timeoutMs.
// Safe to call from several threads at once.
EchoResult IcmpEcho(const QByteArray& dottedAddress, int timeoutMs = EchoTimeoutMs,
                    EchoSocketKind kind = EchoSocketKind::Automatic);

// What one request looks like, for matching what comes back.
struct TEchoProbe {
    quint32 Target = 0; // the address asked, in network byte order
    quint16 Id = 0;
    bool MatchId = true; // false on a datagram socket, where the system picks the id itself
    quint16 Sequence = 0;
    QByteArray Data; // the data bytes sent
};

enum class EchoReplyKind {
    Unrelated,   // not an answer to this probe (someone else's, garbage, damaged)
    Reply,       // the echo reply to this probe
    Unreachable, // an error report quoting this probe
};

// Classifies one received datagram: with its IPv4 header (raw socket) or the bare ICMP message
// (datagram socket); from is the sender's address in network byte order. Any bytes are safe.
EchoReplyKind ClassifyEchoReply(const uchar* data, qsizetype size, bool withIpHeader, quint32 from,
                                const TEchoProbe& probe);

// Waits on a socket for the answer to a probe sent at `sent`, skipping whatever else arrives,
// until timeoutMs after `sent`; the round trip counts from `sent`. The socket must be
// non-blocking.
EchoResult
AwaitEchoReply(int fd, bool withIpHeader, const TEchoProbe& probe, int timeoutMs,
               std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now());

// The echo request message for a probe: type 8, code 0, checksum, id, sequence, data.
QByteArray BuildEchoRequest(const TEchoProbe& probe);

// The Internet checksum (ones' complement of the ones' complement sum of 16-bit words).
quint16 InternetChecksum(const uchar* data, qsizetype size);
