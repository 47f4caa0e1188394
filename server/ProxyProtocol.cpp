/*
 * Recognises and reads a PROXY protocol header at the start of a connection's bytes. Parse tells
 * the two versions apart by comparing whatever prefix has arrived with the binary signature or
 * with "PROXY ". A partial prefix of either answers NeedMore, and anything else is Invalid at
 * once. ParseV1 and ParseV2 check the rest and fill the Header only on Done. BytesToRead lets the
 * caller read in steps that never run past a header's end, and ParseSources and Listed keep the
 * balancer addresses a peer is matched against.
 */
#include "ProxyProtocol.h"

#include <cstring>

namespace ProxyProtocol {

namespace {

// The 12-byte version 2 signature; Parse compares a prefix of it, and ParseV2 reads the version,
// family and length from the bytes just after it.
constexpr char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                   '\n', 'Q',  'U',  'I',  'T',  '\n'};
constexpr qsizetype kV1MaxBytes = 107; // the longest line the format allows, CR LF included

// Big-endian, as the v2 length and both ports are sent in network byte order.
quint16 Read16(const uchar* p) {
    return quint16((p[0] << 8) | p[1]);
}

// A decimal port of 1 to 5 digits, no sign or leading zero.
bool ParsePort(QByteArrayView text, quint16* port) {
    // Five digits can still reach 99999, so the range is checked after the loop: "8080" gives
    // 8080, "08080" fails on its leading zero, and "65536" passes this test but is refused below.
    if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    uint value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint(c - '0');
    }
    if (value > 65535) return false;
    *port = quint16(value);
    return true;
}

// Only digits and dots, plus colons and hex letters for TCP6, reach QHostAddress, and the family
// it parses must be the one the line names, so a TCP4 line carrying an IPv6 address is Invalid.
bool ParseAddress(QByteArrayView text, bool v6, QHostAddress* address) {
    if (text.isEmpty() || text.size() > 45) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || c == '.' ||
                        (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok) return false;
    }
    QHostAddress parsed;
    if (!parsed.setAddress(QString::fromLatin1(text.data(), text.size()))) return false;
    const bool isV6 = parsed.protocol() == QAbstractSocket::IPv6Protocol;
    if (isV6 != v6) return false;
    *address = parsed;
    return true;
}

Result ParseV1(QByteArrayView data, Header* header) {
    const qsizetype end = data.indexOf('\n');
    // Without a line feed, a buffer already as long as the longest allowed line can never become a
    // valid header.
    if (end < 0) return data.size() >= kV1MaxBytes ? Result::Invalid : Result::NeedMore;
    // The line must end in CR LF; for "PROXY UNKNOWN\r\n" end is 14 and the header length is 15.
    if (end + 1 > kV1MaxBytes || end < 1 || data[end - 1] != '\r') return Result::Invalid;
    // Splits on single spaces and keeps empty fields, so a doubled space leaves an empty part that
    // fails the checks below; looping while from <= size appends the last field even when it is
    // empty.
    const QList<QByteArrayView> parts = [&] {
        QList<QByteArrayView> out;
        const QByteArrayView line = data.first(end - 1);
        qsizetype from = 0;
        while (from <= line.size()) {
            qsizetype space = line.indexOf(' ', from);
            if (space < 0) space = line.size();
            out.append(line.sliced(from, space - from));
            from = space + 1;
        }
        return out;
    }();
    if (parts.size() < 2 || parts[0] != "PROXY") return Result::Invalid;
    Header parsed;
    parsed.length = end + 1;
    // The header length still covers the whole line, so the caller skips whatever UNKNOWN is
    // followed by.
    if (parts[1] == "UNKNOWN") {
        // Whatever follows is to be ignored.
        parsed.local = true;
        *header = parsed;
        return Result::Done;
    }
    const bool v6 = parts[1] == "TCP6";
    // Exactly six fields: PROXY, the protocol, source, destination, source port and destination
    // port.
    if ((!v6 && parts[1] != "TCP4") || parts.size() != 6) return Result::Invalid;
    // The destination is checked for form but not kept; only the source reaches the Header.
    QHostAddress destination;
    quint16 destinationPort = 0;
    if (!ParseAddress(parts[2], v6, &parsed.source) || !ParseAddress(parts[3], v6, &destination) ||
        !ParsePort(parts[4], &parsed.sourcePort) || !ParsePort(parts[5], &destinationPort))
        return Result::Invalid;
    *header = parsed;
    return Result::Done;
}

Result ParseV2(QByteArrayView data, Header* header) {
    // 12 signature bytes, then version and command, family, and a 2-byte length make the fixed 16.
    if (data.size() < 16) return Result::NeedMore;
    const auto* bytes = reinterpret_cast<const uchar*>(data.data());
    const uchar versionCommand = bytes[12];
    const uchar family = bytes[13];
    const qsizetype length = Read16(bytes + 14);
    if ((versionCommand >> 4) != 2) return Result::Invalid;
    const uchar command = versionCommand & 0x0f;
    if (command > 1) return Result::Invalid;
    // Checked before waiting for the body, so a declared length of up to 65535 never makes the
    // caller buffer more than kMaxHeaderBytes.
    if (16 + length > kMaxHeaderBytes) return Result::Invalid;
    if (data.size() < 16 + length) return Result::NeedMore;
    Header parsed;
    // The length includes any TLVs after the addresses; they are skipped as part of the header.
    parsed.length = 16 + length;
    const uchar* body = bytes + 16;
    if (command == 0) {
        // LOCAL: the balancer's own connection (a health check); the addresses are ignored.
        parsed.local = true;
        *header = parsed;
        return Result::Done;
    }
    switch (family) {
    case 0x11: // TCP over IPv4
    case 0x12: // UDP over IPv4
        // The IPv4 block holds source 4, destination 4, source port 2 and destination port 2
        // bytes, so the source port sits at offset 8.
        if (length < 12) return Result::Invalid;
        parsed.source =
            QHostAddress(quint32((body[0] << 24) | (body[1] << 16) | (body[2] << 8) | body[3]));
        parsed.sourcePort = Read16(body + 8);
        break;
    case 0x21: // TCP over IPv6
    case 0x22: {
        // 16 + 16 + 2 + 2 bytes; the source port follows both addresses at offset 32.
        if (length < 36) return Result::Invalid;
        Q_IPV6ADDR v6;
        std::memcpy(v6.c, body, 16);
        parsed.source = QHostAddress(v6);
        parsed.sourcePort = Read16(body + 32);
        break;
    }
    case 0x00: // UNSPEC: no address given
        parsed.local = true;
        break;
    default: // UNIX sockets name no network address
        return Result::Invalid;
    }
    *header = parsed;
    return Result::Done;
}

} // namespace

Result Parse(QByteArrayView data, Header* header) {
    // Either signature decides from its first byte: "P" or CR.
    if (data.isEmpty()) return Result::NeedMore;
    // Only the bytes that have arrived are compared, so a lone CR matches the v2 prefix and
    // answers NeedMore.
    const qsizetype v2 = qMin<qsizetype>(data.size(), sizeof kV2Signature);
    if (std::memcmp(data.data(), kV2Signature, size_t(v2)) == 0) {
        if (data.size() < qsizetype(sizeof kV2Signature)) return Result::NeedMore;
        return ParseV2(data, header);
    }
    const qsizetype v1 = qMin<qsizetype>(data.size(), 6);
    // Likewise "PRO" matches the first three bytes of "PROXY " and waits for more.
    if (std::memcmp(data.data(), "PROXY ", size_t(v1)) == 0) {
        if (data.size() < 6) return Result::NeedMore;
        return ParseV1(data, header);
    }
    return Result::Invalid;
}

qsizetype BytesToRead(QByteArrayView have) {
    // No header is shorter than "PROXY UNKNOWN\r\n".
    constexpr qsizetype kShortest = 15;
    // Below 15 bytes, reading up to 15 cannot pass the end of any header.
    if (have.size() < kShortest) return kShortest - have.size();
    // Once all 16 fixed bytes are in, the declared length says exactly how many remain.
    if (std::memcmp(have.data(), kV2Signature, sizeof kV2Signature) == 0) {
        if (have.size() < 16) return 16 - have.size();
        const auto* bytes = reinterpret_cast<const uchar*>(have.data());
        return qMax<qsizetype>(0, 16 + Read16(bytes + 14) - have.size());
    }
    // A version 1 line ends at its first line feed, which may be the next byte.
    return 1;
}

bool ParseSources(const QString& text, QList<QPair<QHostAddress, int>>* sources) {
    QList<QPair<QHostAddress, int>> parsed;
    // Empty parts between commas are skipped, but a part of spaces only trims to empty and fails
    // setAddress.
    for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
        const QString item = part.trimmed();
        QPair<QHostAddress, int> subnet;
        if (item.contains('/')) {
            subnet = QHostAddress::parseSubnet(item);
            // A malformed subnet comes back with a null address or a negative prefix length.
            if (subnet.first.isNull() || subnet.second < 0) return false;
        } else {
            if (!subnet.first.setAddress(item)) return false;
            // A lone address stands for that one host: a prefix of 32 bits, or 128 for IPv6.
            subnet.second = subnet.first.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
        }
        parsed.append(subnet);
    }
    // A text with no usable part, such as "" or ",,", is refused rather than leaving an empty
    // list.
    if (parsed.isEmpty()) return false;
    *sources = parsed;
    return true;
}

bool Listed(const QList<QPair<QHostAddress, int>>& sources, const QHostAddress& address) {
    // An IPv4 peer of a dual-stack socket comes as ::ffff:a.b.c.d.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QHostAddress plain = isV4 ? QHostAddress(v4) : address;
    for (const auto& subnet : sources) {
        if (plain.isInSubnet(subnet)) return true;
    }
    return false;
}

} // namespace ProxyProtocol
