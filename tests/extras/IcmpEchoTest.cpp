/*
 * Tests the ICMP echo helpers: building a request and its checksum, sorting received bytes into
 * reply, unreachable report or unrelated, refusing bad addresses, waiting on a socket, and real
 * echoes over loopback. Helpers in the anonymous namespace build probes, IPv4 headers, replies and
 * error reports byte by byte, so that classification is checked against exact packets.
 * LoopbackInbox queues UDP datagrams, so AwaitEchoReply runs without ICMP permission. Tests
 * needing a real echo skip when IcmpEcho reports Unavailable. The root-only tests fork a child
 * that drops privileges, leaving the test process as it was.
 */
#include "extras/IcmpEcho.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <grp.h>
#include <thread>
#include <vector>

namespace {

// Gives the address in network byte order, the form stored in Target and copied into header bytes.
quint32 Address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Id and sequence show up in the request as bytes 12 34 05 07. Data byte i is i*7 wrapped to a
// char, so no two neighbouring bytes are equal and a change at any offset shows.
TEchoProbe Probe() {
    TEchoProbe p;
    p.Target = Address("10.1.2.3");
    p.Id = 0x1234;
    p.Sequence = 0x0507;
    p.Data = QByteArray(EchoDataSize, '\0');
    for (int i = 0; i < EchoDataSize; ++i)
        p.Data[i] = char(i * 7);
    return p;
}

void SetChecksum(QByteArray& icmp) {
    // The checksum covers its own field, so that field must be zero while summing.
    icmp[2] = icmp[3] = 0;
    const quint16 sum =
        InternetChecksum(reinterpret_cast<const uchar*>(icmp.constData()), icmp.size());
    // Stored high byte first, at offsets 2 and 3 of the ICMP header.
    icmp[2] = char(sum >> 8);
    icmp[3] = char(sum & 0xff);
}

QByteArray IpHeader(quint32 source, quint32 destination, int optionWords = 0) {
    QByteArray h(20 + 4 * optionWords, '\0');
    // Version 4 sits in the high nibble and the header length in 32-bit words in the low one. No
    // options gives 0x45; three option words give 0x48 and a 32-byte header.
    h[0] = char(0x40 | (5 + optionWords));
    h[8] = 64;
    h[9] = 1; // ICMP
    // Source and destination sit at offsets 12 and 16 and are copied in network order as given.
    std::memcpy(h.data() + 12, &source, 4);
    std::memcpy(h.data() + 16, &destination, 4);
    return h;
}

// The ICMP echo reply a well-behaved host sends for the probe.
QByteArray ReplyMessage(const TEchoProbe& p) {
    QByteArray icmp = BuildEchoRequest(p);
    // A reply is the request with type 0 in place of 8, with id, sequence and data unchanged, so
    // only the checksum is redone.
    icmp[0] = 0;
    SetChecksum(icmp);
    return icmp;
}

// An error report (type 3 or 11) quoting the request's IP header and first 8 bytes.
QByteArray ErrorReport(const TEchoProbe& p, int type, quint32 quotedDestination) {
    // The 8-byte ICMP header is followed by the quoted IP header and the first 8 bytes of the
    // request, whose bytes 4 to 7 are its id and sequence.
    QByteArray icmp(8, '\0');
    icmp[0] = char(type);
    icmp[1] = 1;
    // The cases below differ only in the quoted destination or quoted sequence, and those decide
    // whether the report counts as ours.
    icmp += IpHeader(Address("192.168.0.2"), quotedDestination);
    icmp += BuildEchoRequest(p).left(8);
    SetChecksum(icmp);
    return icmp;
}

EchoReplyKind Classify(const QByteArray& bytes, bool withIpHeader, quint32 from,
                       const TEchoProbe& p) {
    return ClassifyEchoReply(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(),
                             withIpHeader, from, p);
}

QByteArray PingGroupRange() {
    QFile f("/proc/sys/net/ipv4/ping_group_range");
    // Empty when the file cannot be read. The parent splits the contents on a tab into low and
    // high group.
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

} // namespace

TEST(IcmpEchoTest, RequestCarriesTypeIdSequenceDataAndAValidChecksum) {
    const TEchoProbe p = Probe();
    const QByteArray r = BuildEchoRequest(p);
    ASSERT_EQ(r.size(), 8 + EchoDataSize);
    EXPECT_EQ(uchar(r[0]), 8);
    EXPECT_EQ(uchar(r[1]), 0);
    EXPECT_EQ(r.mid(4, 4), QByteArray::fromHex("12340507"));
    EXPECT_EQ(r.mid(8), p.Data);
    // Summing a message that already holds its checksum gives 0.
    EXPECT_EQ(InternetChecksum(reinterpret_cast<const uchar*>(r.constData()), r.size()), 0);
    // An odd length is padded with a zero byte.
    const uchar odd[] = {0x01, 0x02, 0x03};
    // The words are 0x0102 and 0x0300, with the lone 0x03 padded by a zero. They sum to 0x0402,
    // and the complement is 0xfbfd.
    EXPECT_EQ(InternetChecksum(odd, 3), quint16(~(0x0102 + 0x0300)));
}

TEST(IcmpEchoTest, RepliesAreMatchedAndEverythingElseIsIgnored) {
    const TEchoProbe p = Probe();
    const quint32 target = p.Target;
    const quint32 other = Address("10.1.2.4");
    const QByteArray reply = ReplyMessage(p);
    const QByteArray header = IpHeader(target, Address("10.0.0.1"));

    // Builds a well-formed, correctly checksummed reply to a changed probe, so only the changed
    // field can make it unrelated.
    auto mutated = [&](const std::function<void(TEchoProbe&)>& change) {
        TEchoProbe q = p;
        change(q);
        return ReplyMessage(q);
    };
    QByteArray badSum = reply;
    // Offset 20 lies in the data, 12 bytes past the 8-byte header. The bit flips but the checksum
    // is not updated.
    badSum[20] = char(badSum[20] ^ 0x40);
    QByteArray ownRequest = BuildEchoRequest(p);
    QByteArray codeOne = reply;
    codeOne[1] = 1;
    SetChecksum(codeOne);
    QByteArray version6 = header + reply;
    // 0x65 is version 6 with a 20-byte header length.
    version6[0] = char(0x65);
    QByteArray shortIhl = header + reply;
    // 0x44 claims a header of 4 words, 16 bytes, below the 20-byte minimum.
    shortIhl[0] = char(0x44);
    QByteArray longIhl = header + reply.left(10);
    // 0x4f claims 15 words, 60 bytes, in a datagram of only 30.
    longIhl[0] = char(0x4f);
    // The report is cut to 8 + 20 + 4 bytes, so the quote lacks the request's id and sequence. The
    // checksum is redone so that only the cut matters.
    QByteArray truncatedQuote = ErrorReport(p, 3, target).left(8 + 20 + 4);
    SetChecksum(truncatedQuote);

    struct Case {
        const char* name;
        QByteArray bytes;
        bool withIpHeader;
        quint32 from;
        bool matchId;
        EchoReplyKind expected;
    };
    // withIpHeader means the bytes start with an IP header, as on a raw socket. matchId false
    // mirrors a datagram socket, where the id in the reply need not be ours.
    const Case cases[] = {
        {"reply on a raw socket", header + reply, true, target, true, EchoReplyKind::Reply},
        {"reply with IP options", IpHeader(target, 0, 3) + reply, true, target, true,
         EchoReplyKind::Reply},
        {"reply on a datagram socket", reply, false, target, false, EchoReplyKind::Reply},
        {"datagram socket: the system's own id", mutated([](TEchoProbe& q) { q.Id = 77; }), false,
         target, false, EchoReplyKind::Reply},
        {"raw socket: another process's id", header + mutated([](TEchoProbe& q) { q.Id = 77; }),
         true, target, true, EchoReplyKind::Unrelated},
        {"another sequence", header + mutated([](TEchoProbe& q) { ++q.Sequence; }), true, target,
         true, EchoReplyKind::Unrelated},
        {"another sender", header + reply, true, other, true, EchoReplyKind::Unrelated},
        {"other data", mutated([](TEchoProbe& q) { q.Data[30] = 'x'; }), false, target, false,
         EchoReplyKind::Unrelated},
        {"data cut short", mutated([](TEchoProbe& q) { q.Data.chop(1); }), false, target, false,
         EchoReplyKind::Unrelated},
        {"data too long", mutated([](TEchoProbe& q) { q.Data += 'x'; }), false, target, false,
         EchoReplyKind::Unrelated},
        {"damaged checksum", badSum, false, target, false, EchoReplyKind::Unrelated},
        {"our own request looped back", header + ownRequest, true, target, true,
         EchoReplyKind::Unrelated},
        {"code other than 0", codeOne, false, target, false, EchoReplyKind::Unrelated},
        {"not IPv4", version6, true, target, true, EchoReplyKind::Unrelated},
        {"header length below 20", shortIhl, true, target, true, EchoReplyKind::Unrelated},
        {"header length beyond the datagram", longIhl, true, target, true,
         EchoReplyKind::Unrelated},
        {"empty", QByteArray(), false, target, false, EchoReplyKind::Unrelated},
        {"seven bytes", reply.left(7), false, target, false, EchoReplyKind::Unrelated},
        {"IP header alone", header, true, target, true, EchoReplyKind::Unrelated},
        {"nineteen bytes with header", (header + reply).left(19), true, target, true,
         EchoReplyKind::Unrelated},
        {"unreachable quoting our request", header + ErrorReport(p, 3, target), true,
         Address("10.0.0.254"), true, EchoReplyKind::Unreachable},
        {"time exceeded quoting our request", header + ErrorReport(p, 11, target), true,
         Address("10.0.0.254"), true, EchoReplyKind::Unreachable},
        {"unreachable for another address", header + ErrorReport(p, 3, other), true,
         Address("10.0.0.254"), true, EchoReplyKind::Unrelated},
        {"unreachable for another sequence",
         header + ErrorReport(
                      [&] {
                          // Quotes a request with the next sequence, so the report belongs to a
                          // different echo.
                          TEchoProbe q = p;
                          ++q.Sequence;
                          return q;
                      }(),
                      3, target),
         true, Address("10.0.0.254"), true, EchoReplyKind::Unrelated},
        {"unreachable with the quote cut short", header + truncatedQuote, true,
         Address("10.0.0.254"), true, EchoReplyKind::Unrelated},
    };
    for (const Case& c : cases) {
        TEchoProbe q = p;
        // Each case runs against a copy of p, so setting MatchId never leaks into later cases.
        q.MatchId = c.matchId;
        EXPECT_EQ(Classify(c.bytes, c.withIpHeader, c.from, q), c.expected) << c.name;
    }
    // A null buffer with a nonzero length must come back Unrelated.
    EXPECT_EQ(ClassifyEchoReply(nullptr, 100, true, target, p), EchoReplyKind::Unrelated);
}

TEST(IcmpEchoTest, RandomBytesNeverPassForAReply) {
    TEchoProbe p = Probe();
    // The fixed seed makes every run draw the same bytes, so a failing index can be replayed.
    QRandomGenerator random(20240611);
    const QByteArray valid = IpHeader(p.Target, 0) + ReplyMessage(p);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 199.
        QByteArray bytes(random.bounded(0, 200), '\0');
        for (char& b : bytes)
            b = char(random.bounded(256));
        // Half of them start like a sound reply and go wrong further in.
        if (i % 2 && bytes.size() > 0)
            bytes.replace(0, qMin(bytes.size(), int(random.bounded(valid.size()))),
                          valid.left(bytes.size()));
        // Bytes equal to the whole valid reply would rightly be a Reply, so that one case is
        // skipped.
        if (bytes == valid.left(bytes.size()) && bytes.size() == valid.size()) continue;
        // MatchId is off every third round and the header flag every fourth, so each combination
        // occurs.
        p.MatchId = i % 3 != 0;
        EXPECT_NE(Classify(bytes, i % 4 != 0, p.Target, p), EchoReplyKind::Reply) << i;
    }
}

TEST(IcmpEchoTest, AnythingButADottedAddressIsRefusedAtOnce) {
    // The cases include an empty string, wrong part counts, out-of-range or signed parts,
    // surrounding spaces, an embedded NUL in a 9-byte array, IPv6, a name and an overlong number.
    const QByteArray cases[] = {"",        "1.2.3",     "1.2.3.4.5", "256.1.1.1",
                                "a.b.c.d", " 1.2.3.4",  "1.2.3.4 ",  QByteArray("1.2.3.4\0x", 9),
                                "::1",     "localhost", "1.2.3.-4",  "1234567890123456789"};
    for (const QByteArray& c : cases)
        EXPECT_EQ(IcmpEcho(c, 100).Status, EchoStatus::BadAddress) << c.toHex().constData();
}

TEST(IcmpEchoTest, LoopbackAnswers) {
    struct Case {
        const char* name;
        EchoSocketKind kind;
    };
    const Case cases[] = {{"automatic", EchoSocketKind::Automatic},
                          {"datagram socket", EchoSocketKind::Datagram},
                          {"raw socket", EchoSocketKind::Raw}};
    int measured = 0;
    for (const Case& c : cases) {
        const EchoResult r = IcmpEcho("127.0.0.1", 2000, c.kind);
        // Unavailable means this socket kind is not permitted for this user. Such kinds are
        // reported and not counted.
        if (r.Status == EchoStatus::Unavailable) {
            std::printf("[   INFO   ] %s: not allowed here (uid %d, ping_group_range %s)\n", c.name,
                        int(getuid()), PingGroupRange().constData());
            continue;
        }
        ++measured;
        EXPECT_EQ(r.Status, EchoStatus::Reply) << c.name;
        // The milliseconds must be the microseconds truncated: 1999 µs gives 1 ms.
        EXPECT_EQ(r.RoundTripMs, quint32(r.RoundTripUs / 1000)) << c.name;
        EXPECT_LT(r.RoundTripMs, 2000u) << c.name;
    }
    // Skips only when no kind could send at all.
    if (measured == 0)
        GTEST_SKIP() << "no ICMP echo possible: not root, no CAP_NET_RAW and ping_group_range "
                     << PingGroupRange().constData() << " excludes this group";
}

TEST(IcmpEchoTest, SeveralEchoesAtOnceEachGetTheirOwnReply) {
    // A first echo tells whether any echo is permitted, so the test skips instead of failing.
    if (IcmpEcho("127.0.0.1", 1000).Status == EchoStatus::Unavailable)
        GTEST_SKIP() << "no ICMP echo possible here";
    std::vector<std::thread> threads;
    std::atomic<int> replies{0};
    // Eight echoes run at once to the same address. Each must pick out its own reply among the
    // others', or the count falls short of 8.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (IcmpEcho("127.0.0.1", 2000).Status == EchoStatus::Reply) ++replies;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(replies.load(), 8);
}

TEST(IcmpEchoTest, AnAddressThatDoesNotAnswerEndsWithinTheTimeOut) {
    if (IcmpEcho("127.0.0.1", 1000).Status == EchoStatus::Unavailable)
        GTEST_SKIP() << "no ICMP echo possible here";
    // Documentation addresses are never routed to a host; the network either stays silent or
    // reports them unreachable.
    QElapsedTimer clock;
    clock.start();
    const EchoResult r = IcmpEcho("198.51.100.7", 300);
    const qint64 elapsed = clock.elapsed();
    EXPECT_TRUE(r.Status == EchoStatus::TimedOut || r.Status == EchoStatus::Unreachable)
        << int(r.Status);
    // No round trip is reported unless there was a reply.
    EXPECT_EQ(r.RoundTripMs, 0u);
    // Far below the default time-out: the given one was kept.
    EXPECT_LT(elapsed, 3000);
}

TEST(IcmpEchoTest, WithoutPrivilegeTheEchoIsUnavailable) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // A child drops to nobody: no raw sockets, and datagram sockets only where the group range
    // takes in nobody's group.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups are dropped before the user, since after setuid they could no longer be changed.
        // 90 and up mark setup failures; EchoStatus values come back below that.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        const EchoResult r = IcmpEcho("127.0.0.1", 1000);
        // The status travels back as the exit code and is read with WEXITSTATUS.
        _exit(int(r.Status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 90) << "could not drop privileges";
    const QList<QByteArray> range = PingGroupRange().split('\t');
    const bool groupAllowed =
        range.size() == 2 && range[0].toLongLong() <= 65534 && 65534 <= range[1].toLongLong();
    EXPECT_EQ(EchoStatus(WEXITSTATUS(status)),
              groupAllowed ? EchoStatus::Reply : EchoStatus::Unavailable);
}

namespace {

// A non-blocking UDP socket on 127.0.0.1 standing in for an echo socket, and a way to put
// datagrams into it.
class LoopbackInbox {
public:
    // m_in is bound to port 0 on loopback, and getsockname reads back the chosen port into
    // m_address. The inbox is non-blocking, so reading it when empty returns at once.
    LoopbackInbox() {
        m_in = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Address("127.0.0.1");
        ::bind(m_in, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof m_address;
        ::getsockname(m_in, reinterpret_cast<sockaddr*>(&m_address), &length);
    }
    ~LoopbackInbox() {
        ::close(m_in);
        ::close(m_out);
    }
    int fd() const { return m_in; }
    // Each call queues one datagram; an empty array still arrives as a zero-length datagram.
    void Put(const QByteArray& bytes) {
        ::sendto(m_out, bytes.constData(), size_t(bytes.size()), 0,
                 reinterpret_cast<sockaddr*>(&m_address), sizeof m_address);
    }

private:
    int m_in = -1;
    int m_out = -1;
    sockaddr_in m_address{};
};

} // namespace

TEST(IcmpEchoTest, WaitingSkipsGarbageAndFindsTheReply) {
    TEchoProbe p = Probe();
    // Target is the inbox's own address, the source of every queued datagram. MatchId is off, as
    // on a datagram socket.
    p.Target = Address("127.0.0.1");
    p.MatchId = false;
    LoopbackInbox inbox;
    QRandomGenerator random(7);
    // Queued in order: empty, one byte, 50 random datagrams, a reply for another sequence and an
    // oversized one. The real reply comes last, so the wait must read past every other datagram.
    inbox.Put(QByteArray());
    inbox.Put("x");
    for (int i = 0; i < 50; ++i) {
        QByteArray junk(random.bounded(1, 1500), '\0');
        for (char& b : junk)
            b = char(random.bounded(256));
        inbox.Put(junk);
    }
    TEchoProbe other = p;
    ++other.Sequence;
    inbox.Put(ReplyMessage(other));
    inbox.Put(QByteArray(4000, '\xff')); // longer than any reply: read cut short
    inbox.Put(ReplyMessage(p));

    // false: the datagrams carry no IP header.
    const EchoResult r = AwaitEchoReply(inbox.fd(), false, p, 2000);
    EXPECT_EQ(r.Status, EchoStatus::Reply);
}

TEST(IcmpEchoTest, WaitingWithoutAReplyEndsAtTheTimeOut) {
    TEchoProbe p = Probe();
    p.Target = Address("127.0.0.1");
    LoopbackInbox inbox;
    // Twenty bytes of the reply, cut short.
    inbox.Put(ReplyMessage(p).left(20));
    inbox.Put(IpHeader(p.Target, 0) + ReplyMessage(p)); // a raw reply where none is expected
    QElapsedTimer clock;
    clock.start();
    const EchoResult r = AwaitEchoReply(inbox.fd(), false, p, 250);
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(r.Status, EchoStatus::TimedOut);
    EXPECT_EQ(r.RoundTripMs, 0u);
    // The lower bound shows the wait lasted the full time-out; the upper bound shows it stopped
    // there.
    EXPECT_GE(elapsed, 240);
    EXPECT_LT(elapsed, 2000);
    // A zero time-out does not wait at all.
    EXPECT_EQ(AwaitEchoReply(inbox.fd(), false, p, 0).Status, EchoStatus::TimedOut);
}

TEST(IcmpEchoTest, DatagramSocketServesAnUnprivilegedUserTheGroupRangeAdmits) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    // The child gets a network namespace of its own, so widening its group range leaves the
    // machine's setting alone, then drops to nobody, for whom only the datagram socket remains.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A failed unshare exits with 90 and a failed range write with 92; the parent reads both
        // as a host without namespaces and skips.
        if (unshare(CLONE_NEWNET) != 0) _exit(90);
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &loopback) != 0) _exit(91);
        loopback.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &loopback) != 0) _exit(91);
        ::close(s);
        const int range = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
        // The range belongs to the new namespace. Writing all 12 bytes admits every group,
        // nobody's included.
        if (range < 0 || ::write(range, "0 2147483647", 12) != 12) _exit(92);
        ::close(range);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(93);
        // Without privilege a raw socket must be refused; otherwise exit 94.
        if (IcmpEcho("127.0.0.1", 1000, EchoSocketKind::Raw).Status != EchoStatus::Unavailable)
            _exit(94);
        // With raw sockets refused, a Reply here shows that Automatic was served by the datagram
        // socket.
        _exit(int(IcmpEcho("127.0.0.1", 1000, EchoSocketKind::Automatic).Status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == 90 || code == 92) GTEST_SKIP() << "no network namespace here (" << code << ")";
    // Exit codes 91, 93 and 94 remain as setup failures and fail the test.
    ASSERT_LT(code, 90) << "setting up the child failed: " << code;
    EXPECT_EQ(EchoStatus(code), EchoStatus::Reply);
}
