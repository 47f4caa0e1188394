/*
 * Builds and reads the fixed 19-byte reachability datagrams and converts their 16-byte token to
 * and from hex.
 */
#include "net/ReachProbe.h"

namespace ReachProbe {

QByteArray Build(quint8 kind, QByteArrayView token) {
    // A token of any other length yields an empty datagram.
    if (token.size() != TokenBytes) return {};
    QByteArray out;
    out.reserve(DatagramBytes);
    out.append(char(kind));
    out.append(char(DatagramBytes >> 8));
    // Length is big-endian: 19 gives the bytes 0x00 and 0x13.
    out.append(char(DatagramBytes & 0xff));
    out.append(token.data(), token.size());
    return out;
}

QByteArray TokenOf(quint8 kind, QByteArrayView datagram) {
    if (datagram.size() != DatagramBytes) return {};
    const auto* b = reinterpret_cast<const uchar*>(datagram.data());
    // Kind and stated length must both match, so a probe read as EchoKind yields empty.
    if (b[0] != kind || ((int(b[1]) << 8) | b[2]) != DatagramBytes) return {};
    return datagram.sliced(3).toByteArray();
}

QByteArray TokenToHex(const QByteArray& token) {
    return token.toHex();
}

QByteArray TokenFromHex(QByteArrayView hex) {
    if (hex.size() != TokenBytes * 2) return {};
    // Checked first because fromHex skips characters that are not hex; without this check, 32
    // characters with junk would decode to fewer than 16 bytes.
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return {};
    }
    return QByteArray::fromHex(hex.toByteArray());
}

} // namespace ReachProbe
