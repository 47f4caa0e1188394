/*
 * Sends one ICMP echo request to an IPv4 address and waits for the answer that matches it.
 * IcmpEcho parses the address and opens a non-blocking ICMP socket, either datagram or raw. It
 * fills a probe with a random id, a process-wide sequence number and a random cookie in the data,
 * builds the request with BuildEchoRequest and sends it. AwaitEchoReply then polls until the
 * deadline and hands each datagram to ClassifyEchoReply, which verifies the checksum and matches
 * an echo reply, or the request quoted in an error report, against the probe. Once opened, the
 * socket is closed by the Socket wrapper on every return path.
 */
#include "extras/IcmpEcho.h"

#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr uchar kEchoReply = 0;
constexpr uchar kDestinationUnreachable = 3;
constexpr uchar kEchoRequest = 8;
constexpr uchar kTimeExceeded = 11;
constexpr int kIcmpHeaderSize = 8;

// The raw socket's filter (Linux SOL_RAW / ICMP_FILTER): a set bit drops that ICMP type.
constexpr int kSolRaw = 255;
constexpr int kIcmpFilter = 1;

// Reads a big-endian 16-bit field whatever the host byte order: bytes 0x12 0x34 give 0x1234.
quint16 Read16(const uchar* p) {
    return quint16((p[0] << 8) | p[1]);
}

// memcpy avoids an unaligned load, and no byte swap is done, so the value compares directly with
// in_addr.s_addr, which is also kept in network order.
quint32 Read32Raw(const uchar* p) {
    quint32 v;
    std::memcpy(&v, p, 4);
    return v; // network byte order, as the addresses are compared
}

// The header length of an IPv4 packet at p, or 0 when it is not a sound IPv4 header.
qsizetype IpHeaderLength(const uchar* p, qsizetype size) {
    // The version nibble must be 4, and the low nibble counts 32-bit words: a first byte of 0x45
    // gives 5 * 4 = 20 bytes and 0x4f gives 60. A length below 20 or beyond size yields 0.
    if (size < 20 || (p[0] >> 4) != 4) return 0;
    const qsizetype length = qsizetype(p[0] & 0x0f) * 4;
    return length >= 20 && length <= size ? length : 0;
}

// Sequence numbers run on across all echoes of the process, so two workers never share one.
std::atomic<quint16> g_sequence{quint16(QRandomGenerator::global()->generate())};

// Owns one descriptor and closes it on destruction; copying is deleted so it is closed only once,
// and a negative fd is held without closing.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// socket() errors meaning this kind of socket is not permitted or not supported here; they trigger
// the raw fallback in Automatic mode and map to Unavailable instead of Failed.
bool PermissionError(int error) {
    return error == EACCES || error == EPERM || error == EPROTONOSUPPORT || error == EAFNOSUPPORT ||
           error == ESOCKTNOSUPPORT;
}

// sendto or recvfrom errors that report the destination or network unreachable; callers turn them
// into EchoStatus::Unreachable instead of Failed.
bool UnreachableError(int error) {
    return error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNREFUSED ||
           error == EHOSTDOWN || error == ENETDOWN || error == EPERM;
}

} // namespace

// Sums big-endian 16-bit words in 32 bits, pads an odd last byte with a zero low byte, folds
// carries back in and complements. Example: words 0xffff and 0x0002 sum to 0x10001, fold to 0x0002
// and give 0xfffd. Over an intact message that includes its checksum field the result is 0.
quint16 InternetChecksum(const uchar* data, qsizetype size) {
    quint32 sum = 0;
    qsizetype i = 0;
    for (; i + 1 < size; i += 2)
        sum += Read16(data + i);
    if (i < size) sum += quint32(data[i]) << 8;
    // A single fold can carry again: 0x1ffff folds to 0x10000, then to 0x0001, hence a loop.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

QByteArray BuildEchoRequest(const TEchoProbe& probe) {
    // Bytes 2 and 3 stay zero while the sum is computed, as the checksum requires, and are filled
    // in last; id and sequence are written big-endian.
    QByteArray message(kIcmpHeaderSize, '\0');
    message[0] = char(kEchoRequest);
    message[4] = char(probe.Id >> 8);
    message[5] = char(probe.Id & 0xff);
    message[6] = char(probe.Sequence >> 8);
    message[7] = char(probe.Sequence & 0xff);
    message += probe.Data;
    const quint16 sum =
        InternetChecksum(reinterpret_cast<const uchar*>(message.constData()), message.size());
    message[2] = char(sum >> 8);
    message[3] = char(sum & 0xff);
    return message;
}

EchoReplyKind ClassifyEchoReply(const uchar* data, qsizetype size, bool withIpHeader, quint32 from,
                                const TEchoProbe& probe) {
    if (!data || size <= 0) return EchoReplyKind::Unrelated;
    const uchar* icmp = data;
    qsizetype icmpSize = size;
    if (withIpHeader) {
        const qsizetype header = IpHeaderLength(data, size);
        if (header == 0) return EchoReplyKind::Unrelated;
        icmp += header;
        icmpSize -= header;
    }
    if (icmpSize < kIcmpHeaderSize) return EchoReplyKind::Unrelated;
    // Summing a received message together with its checksum field gives 0 only when it is
    // consistent, so damaged or truncated messages are dropped here.
    if (InternetChecksum(icmp, icmpSize) != 0) return EchoReplyKind::Unrelated;

    const uchar type = icmp[0];
    if (type == kEchoReply) {
        // An echo reply must have code 0 and come from the probed address; the sender passed in is
        // 0 when recvfrom gave no IPv4 address.
        if (icmp[1] != 0 || from != probe.Target) return EchoReplyKind::Unrelated;
        if (probe.MatchId && Read16(icmp + 4) != probe.Id) return EchoReplyKind::Unrelated;
        // The sequence is always compared, the id only when MatchId is set.
        if (Read16(icmp + 6) != probe.Sequence) return EchoReplyKind::Unrelated;
        const qsizetype dataSize = icmpSize - kIcmpHeaderSize;
        // The data must equal what was sent byte for byte, so another echo with the same sequence
        // but a different random cookie is rejected.
        if (dataSize != probe.Data.size() ||
            std::memcmp(icmp + kIcmpHeaderSize, probe.Data.constData(), size_t(dataSize)) != 0)
            return EchoReplyKind::Unrelated;
        return EchoReplyKind::Reply;
    }
    if (type == kDestinationUnreachable || type == kTimeExceeded) {
        // The report quotes the IP header of our request and its first eight bytes.
        const uchar* quoted = icmp + kIcmpHeaderSize;
        const qsizetype quotedSize = icmpSize - kIcmpHeaderSize;
        const qsizetype header = IpHeaderLength(quoted, quotedSize);
        // The quoted part must hold a whole IP header plus the request's 8-byte ICMP header: with
        // a 20-byte quoted header, at least 28 bytes after the report's own 8.
        if (header == 0 || quotedSize - header < kIcmpHeaderSize) return EchoReplyKind::Unrelated;
        // Offset 16 of the quoted IPv4 header is its destination address, which must be the probed
        // target.
        if (Read32Raw(quoted + 16) != probe.Target) return EchoReplyKind::Unrelated;
        const uchar* request = quoted + header;
        if (request[0] != kEchoRequest) return EchoReplyKind::Unrelated;
        if (probe.MatchId && Read16(request + 4) != probe.Id) return EchoReplyKind::Unrelated;
        if (Read16(request + 6) != probe.Sequence) return EchoReplyKind::Unrelated;
        return EchoReplyKind::Unreachable;
    }
    return EchoReplyKind::Unrelated;
}

EchoResult AwaitEchoReply(int fd, bool withIpHeader, const TEchoProbe& probe, int timeoutMs,
                          std::chrono::steady_clock::time_point sent) {
    using Clock = std::chrono::steady_clock;
    // The deadline counts from the send, not from this call, so time already spent since sending
    // is part of the timeout; a negative timeout is treated as 0.
    const Clock::time_point deadline = sent + std::chrono::milliseconds(qMax(0, timeoutMs));
    EchoResult result;
    uchar buffer[2048];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remaining time is truncated to whole milliseconds, so under 1 ms left ends the wait
        // as TimedOut rather than calling poll with 0.
        if (left <= 0) {
            result.Status = EchoStatus::TimedOut;
            return result;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR) {
            result.Status = EchoStatus::Failed;
            return result;
        }
        // A poll timeout or EINTR loops back to the deadline check.
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Arrival is stamped before classification, so parsing time is not counted in the round
        // trip.
        const Clock::time_point arrived = Clock::now();
        if (got < 0) {
            const int error = errno;
            // On the non-blocking socket, a wakeup with nothing left to read just loops.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            // A datagram socket reports an error answer to its request this way.
            result.Status = UnreachableError(error) ? EchoStatus::Unreachable : EchoStatus::Failed;
            return result;
        }
        // The sender is used only when recvfrom filled a whole IPv4 address; otherwise 0 is
        // passed.
        const quint32 sender = fromLength >= socklen_t(sizeof from) && from.sin_family == AF_INET
                                   ? from.sin_addr.s_addr
                                   : 0;
        switch (ClassifyEchoReply(buffer, got, withIpHeader, sender, probe)) {
        case EchoReplyKind::Unrelated:
            continue;
        case EchoReplyKind::Unreachable:
            result.Status = EchoStatus::Unreachable;
            return result;
        case EchoReplyKind::Reply: {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent).count();
            result.Status = EchoStatus::Reply;
            // Negative durations clamp to 0, and milliseconds are truncated: 1999 us gives 1 ms.
            result.RoundTripUs = qMax<qint64>(0, us);
            result.RoundTripMs = quint32(result.RoundTripUs / 1000);
            return result;
        }
        }
    }
}

EchoResult IcmpEcho(const QByteArray& dottedAddress, int timeoutMs, EchoSocketKind kind) {
    EchoResult result;
    // inet_pton takes nothing but a plain dotted quad; an embedded NUL would cut the text short.
    in_addr target{};
    if (dottedAddress.isEmpty() || dottedAddress.size() > 15 || dottedAddress.contains('\0') ||
        inet_pton(AF_INET, dottedAddress.constData(), &target) != 1) {
        result.Status = EchoStatus::BadAddress;
        return result;
    }
    timeoutMs = qMax(0, timeoutMs);

    int fd = -1;
    bool raw = false;
    int lastError = 0;
    // Automatic and Datagram try the datagram socket first. The raw socket is tried when Raw is
    // asked for, or in Automatic mode only after a permission-type failure; any other error ends
    // the call.
    if (kind != EchoSocketKind::Raw) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        if (fd < 0) lastError = errno;
    }
    if (fd < 0 && kind != EchoSocketKind::Datagram &&
        (kind == EchoSocketKind::Raw || PermissionError(lastError))) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        // raw decides later whether received data starts with an IP header and whether the id is
        // matched.
        raw = fd >= 0;
        if (fd < 0) lastError = errno;
    }
    if (fd < 0) {
        // lastError comes from the last socket attempt made, so in Automatic mode it is the raw
        // socket's error when that was tried.
        result.Status = PermissionError(lastError) ? EchoStatus::Unavailable : EchoStatus::Failed;
        return result;
    }
    Socket socket(fd);

    const int ttl = EchoTimeToLive;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (raw) {
        // Only echo replies and the two error reports are of interest; the raw socket would
        // otherwise wake for every ICMP message the machine receives.
        const quint32 dropped =
            ~((1u << kEchoReply) | (1u << kDestinationUnreachable) | (1u << kTimeExceeded));
        ::setsockopt(fd, kSolRaw, kIcmpFilter, &dropped, sizeof dropped);
    }

    TEchoProbe probe;
    probe.Target = target.s_addr;
    // A random id is still set on the datagram socket, where it is not matched.
    probe.Id = quint16(QRandomGenerator::global()->generate());
    probe.MatchId = raw;
    // Relaxed ordering suffices: only the uniqueness of each fetched value matters.
    probe.Sequence = g_sequence.fetch_add(1, std::memory_order_relaxed);
    probe.Data.resize(EchoDataSize);
    const quint64 cookie = QRandomGenerator::global()->generate64();
    // The first 8 data bytes are the random cookie, least significant byte first; bytes 8 to 55
    // are 0x10 + index, that is 0x18 to 0x47.
    for (int i = 0; i < EchoDataSize; ++i)
        probe.Data[i] = i < 8 ? char(cookie >> (8 * i)) : char(0x10 + i);
    const QByteArray request = BuildEchoRequest(probe);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target;
    // The clock starts before the send: on loopback the reply is queued before sendto returns.
    const auto sent = std::chrono::steady_clock::now();
    ssize_t n;
    // sendto is retried only on EINTR; any other error returns before any wait.
    do {
        n = ::sendto(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        result.Status = UnreachableError(errno) ? EchoStatus::Unreachable : EchoStatus::Failed;
        return result;
    }

    // A raw socket delivers the IP header with each message, so raw doubles as withIpHeader.
    return AwaitEchoReply(fd, raw, probe, timeoutMs, sent);
}
